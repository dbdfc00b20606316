#include "tovrin/cluster/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "tovrin/report/report_reader.h"
#include "tovrin/report/reporting.h"
#include "tovrin/review/contact_sheet.h"
#include "tovrin/review/review_marks.h"
#include "tovrin/scan/results_lock.h"
#include "tovrin/scan/scan_state.h"
#include "tovrin/scan/scanner.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

// The lock a running scan holds on its results folder, taken without waiting and marked as
// a merge's. `busy_message` says why the folder cannot be had from the kind of run that
// holds it.
ResultsLock lock_folder(const fs::path& folder,
                        const std::function<std::string(const std::string& holder)>& busy_message) {
  std::optional<ResultsLock> lock = ResultsLock::try_lock(folder, ResultsWriter::MERGE);
  if (!lock) {
    const bool merge = ResultsLock::holder(folder) == ResultsWriter::MERGE;
    throw ValueError(busy_message(merge ? "merge" : "scan"));
  }
  return std::move(*lock);
}

// The file in `folder` that a report row names `shown`. Reports show names as UTF-8 (U+FFFD
// for other bytes) while a clip's copy keeps its real name: the entry whose name shows as
// `shown` is taken when it is the only one.
fs::path shown_file(const fs::path& folder, const fs::path& shown) {
  const fs::path direct = folder / shown;
  std::error_code ec;
  const std::string text = path_text(shown);
  if (text.find("\xEF\xBF\xBD") == std::string::npos || fs::exists(direct, ec)) return direct;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (sanitize_utf8(path_text(it->path().filename())) != text) continue;
    if (found) return direct;  // two real names show alike: neither is taken
    found = it->path();
  }
  return found.value_or(direct);
}

struct Part {
  fs::path folder;
  std::string text;  // as the user named it
  ScanState state;
  std::vector<ClipReportRow> rows;
};

struct Entry {
  const Part* part;
  std::size_t index;  // row and clip state
  std::string name;   // the clip's file name
  std::string order_key;
};

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Puts `source` at `target` without touching the source: a hard link made under a hidden
// name and renamed over the target in one step, or a copy where the file system cannot
// link (another device, no link support). Returns true when it had to copy.
bool link_into_place(const fs::path& source, const fs::path& target) {
  if (same_file(source, target)) return false;  // a rerun after a failure
  const fs::path folder = target.parent_path();
  // The atomic writer's temporary pattern, so that a link left by a killed merge is cleared
  // like any stale temporary when a scan next starts in the folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path temporary = folder / atomic_temporary_name();
    if (::link(source.c_str(), temporary.c_str()) == 0) {
      if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_os_error(error, "Cannot write " + path_text(target) + ": ");
      }
      return false;
    }
    if (errno == EEXIST) continue;
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP ||
        errno == EOPNOTSUPP) {
      _copy_clip(source, target);
      return true;
    }
    throw_os_error(errno, "Cannot link " + path_text(source) + " into " + path_text(folder) + ": ");
  }
  throw_os_error(EEXIST, "Cannot write " + path_text(target) + ": ");
}

Part read_part(const fs::path& folder) {
  Part part{.folder = folder, .text = path_text(folder), .state = {}, .rows = {}};
  std::optional<ScanState> state = read_scan_state(folder);
  if (!state) {
    throw ValueError(part.text + " holds no Tovrin scan state (" +
                     std::string(SCAN_STATE_FILE_NAME) +
                     "): only results folders written by tovrin-scan can be merged");
  }
  if (!state->finished) {
    throw ValueError(part.text +
                     " holds an unfinished scan: complete it with tovrin-scan --resume first");
  }
  part.rows = read_report_csv(folder / REPORT_FILE_NAME);
  if (part.rows.size() != state->clips.size()) {
    throw ValueError(part.text + ": its report has " + std::to_string(part.rows.size()) +
                     " rows but its scan state " + std::to_string(state->clips.size()) +
                     " clips; scan it again with --resume");
  }
  part.state = std::move(*state);
  return part;
}

std::string joined_distinct(const std::vector<std::string>& values) {
  std::vector<std::string> seen;
  for (const std::string& v : values) {
    if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
  }
  std::string out;
  for (const std::string& v : seen) out += (out.empty() ? "" : ", ") + v;
  return out.empty() ? "unknown" : out;
}

// Shards of one N that do not make up the whole set are merged, with a warning.
std::optional<std::string> missing_shards(const std::vector<Part>& parts) {
  std::set<int> present;
  int count = 0;
  for (const Part& part : parts) {
    if (!part.state.shard) return std::nullopt;
    if (count != 0 && part.state.shard->count != count) return std::nullopt;
    count = part.state.shard->count;
    present.insert(part.state.shard->index);
  }
  std::string missing;
  for (int k = 1; k <= count; ++k) {
    if (!present.contains(k)) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
  }
  if (missing.empty()) return std::nullopt;
  return "parts " + missing + " of " + std::to_string(count) +
         " were not given: their clips are not in the merged report";
}

// The parts as named: none of them the output folder, none named twice, each a folder.
void check_part_names(const fs::path& output_folder, const std::vector<fs::path>& parts) {
  if (parts.empty()) throw ValueError("Name at least one results folder to merge.");
  const std::string output_key = state_folder_text(output_folder);
  std::map<std::string, std::string> seen_folders;
  for (const fs::path& folder : parts) {
    const std::string key = state_folder_text(folder);
    if (key == output_key) {
      throw ValueError("The merged results folder cannot be one of its parts: " +
                       path_text(folder));
    }
    if (!seen_folders.emplace(key, path_text(folder)).second) {
      throw ValueError(path_text(folder) + " is named twice");
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      throw_os_error(fs::exists(folder, ec) ? ENOTDIR : ENOENT,
                     "Cannot merge " + path_text(folder) + ": ");
    }
  }
}

// Each part locked (into `locks`, held by the caller to the end: no scan may start writing
// into a part while it is read) and read.
std::vector<Part> lock_and_read_parts(const std::vector<fs::path>& folders,
                                      std::vector<ResultsLock>& locks) {
  std::vector<Part> parts;
  for (const fs::path& folder : folders) {
    locks.push_back(lock_folder(folder, [&folder](const std::string& holder) {
      return path_text(folder) + " is still locked by a running " + holder +
             "; merge it when that " + holder + " has ended";
    }));
    parts.push_back(read_part(folder));
  }
  return parts;
}

// The parts are shards of one scan: the same input folder and settings.
void check_parts_agree(const std::vector<Part>& parts) {
  const Part& first = parts.front();
  for (const Part& part : parts) {
    if (part.state.input_folder != first.state.input_folder) {
      throw ValueError("The parts come from different input folders: " + first.text + " scanned " +
                       first.state.input_folder + ", " + part.text + " scanned " +
                       part.state.input_folder);
    }
    if (const std::string diff = settings_difference(first.state.settings, part.state.settings);
        !diff.empty()) {
      throw ValueError("The parts were scanned with different settings: " + first.text + " with " +
                       diff + " (" + part.text + ")");
    }
  }
}

// Every clip of every part, each in one part only, in the order one scan lists the folder
// in: lower-cased names by code point (UTF-8 bytes compare the same way); names equal but
// for case by their bytes.
std::vector<Entry> clips_in_scan_order(const std::vector<Part>& parts) {
  std::vector<Entry> entries;
  std::map<std::string, const Part*> owner;
  for (const Part& part : parts) {
    for (std::size_t i = 0; i < part.rows.size(); ++i) {
      std::string name = file_name_text(part.rows[i].video_path);
      const auto [it, fresh] = owner.emplace(name, &part);
      if (!fresh) {
        throw ValueError("The parts overlap: " + name + " is in both " + it->second->text +
                         " and " + part.text);
      }
      std::string key = unicode_lower(name);
      entries.push_back(
          {.part = &part, .index = i, .name = std::move(name), .order_key = std::move(key)});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.order_key != b.order_key ? a.order_key < b.order_key : a.name < b.name;
  });
  return entries;
}

fs::path evidence_source(const Entry& e) {
  return e.part->folder / EVIDENCE_FOLDER_NAME /
         utf8_path(e.part->rows[e.index].evidence_frame).filename();
}

// Every evidence file the rows name must be there before anything is written.
void check_evidence_present(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.part->rows[e.index].evidence_frame.empty()) continue;
    const fs::path file = evidence_source(e);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      throw ValueError(e.part->text + ": the evidence of " + e.name + " is missing: " +
                       path_text(file));
    }
  }
}

// The merged folder, locked for the rest of the merge and cleared of what a merge (or scan)
// killed part-way left behind: a report temporary, hard links not yet renamed, copies cut
// short. Nothing else writes here while the lock is held, and nothing else would ever
// clear them from a folder that only merges write.
ResultsLock lock_output(const OutputDirs& dirs) {
  ResultsLock lock = lock_folder(dirs.root, [&dirs](const std::string& holder) {
    return path_text(dirs.root) + " is locked by a running " + holder +
           "; merge when it has ended";
  });
  for (const fs::path* folder : {&dirs.root, &dirs.flagged, &dirs.needs_review, &dirs.evidence}) {
    remove_stale_temporaries(*folder);
  }
  return lock;
}

// The merged results as they grow clip by clip.
struct Merged {
  ScanState state;
  std::vector<ClipReportRow> rows;
  std::set<std::string> evidence_names;
  std::vector<double> inference_times;
  double source_duration = 0.0;
};

// The merged state before its clips: the parts' input folder and settings, their summed
// time and the devices they ran on.
ScanState merged_state(const std::vector<Part>& parts) {
  const Part& first = parts.front();
  ScanState merged{.input_folder = first.state.input_folder,
                   .shard = std::nullopt,
                   .settings = first.state.settings,
                   .device = "unknown",
                   .device_name = "unknown",
                   .finished = true};
  std::vector<std::string> devices;
  std::vector<std::string> device_names;
  for (const Part& part : parts) {
    merged.elapsed_seconds += part.state.elapsed_seconds;
    if (part.state.device == "unknown") continue;  // a shard without clips loads no model
    devices.push_back(part.state.device);
    device_names.push_back(part.state.device_name);
  }
  merged.device = joined_distinct(devices);
  merged.device_name = joined_distinct(device_names);
  return merged;
}

// One clip into the merged folder: its evidence and copy linked into place, its row and
// state added.
void merge_clip(const Entry& e, const OutputDirs& dirs, Merged& merged, MergeSummary& summary) {
  ClipReportRow row = e.part->rows[e.index];
  const ClipState& clip = e.part->state.clips[e.index];
  const fs::path video = utf8_path(row.video_path);
  if (!row.evidence_frame.empty()) {
    const fs::path source = evidence_source(e);
    // The part's own name may carry its own "_2": the name is chosen again over the whole
    // folder, from the trigger time, as one scan chooses it.
    const std::string name =
        clip.trigger_timestamp
            ? _unique_evidence_name(video, *clip.trigger_timestamp, merged.evidence_names)
            : path_text(source.filename());
    merged.evidence_names.insert(unicode_lower(name));
    const fs::path target = dirs.evidence / utf8_path(name);
    if (link_into_place(source, target)) ++summary.copied_files;
    row.evidence_frame = path_text(target);
  }
  const std::optional<ClipStatus> status = clip_status_from_text(row.status);
  const std::string_view folder = status == ClipStatus::PERSON_DETECTED ? FLAGGED_FOLDER_NAME
                                  : status == ClipStatus::NEEDS_REVIEW  ? NEEDS_REVIEW_FOLDER_NAME
                                                                        : std::string_view();
  if (!folder.empty()) {
    const fs::path source = shown_file(e.part->folder / folder, video.filename());
    std::error_code ec;
    if (fs::is_regular_file(source, ec)) {
      if (link_into_place(source, dirs.root / folder / source.filename())) ++summary.copied_files;
    } else if (!row.is_error()) {
      throw ValueError(e.part->text + ": the copy of " + e.name + " is missing: " +
                       path_text(source));
    }
  }
  if (!row.is_error()) merged.source_duration += clip.duration_seconds;
  merged.inference_times.insert(merged.inference_times.end(), clip.inference_seconds.begin(),
                                clip.inference_seconds.end());
  merged.state.clips.push_back(clip);
  merged.rows.push_back(std::move(row));
}

// The operator's marks of the merged clips, read (and a damaged file refused) before anything
// is written.
ReviewMarks merged_marks(const fs::path& output_folder, const std::vector<fs::path>& parts_in,
                         const std::vector<Entry>& entries) {
  std::vector<std::string> clip_names;
  for (const Entry& e : entries) clip_names.push_back(e.name);
  return merged_review_marks(output_folder, parts_in, clip_names);
}

// The report, benchmark and state, each replaced in one step, last; then the marks and the
// contact sheet that shows them.
void write_merged_files(const OutputDirs& dirs, const Merged& merged, const ReviewMarks& marks) {
  write_report_csv(dirs.root / REPORT_FILE_NAME, merged.rows);
  write_benchmark_json(dirs.root / BENCHMARK_FILE_NAME,
                       scan_benchmark(merged.rows, merged.inference_times, merged.source_duration,
                                      merged.state.elapsed_seconds, merged.state.device_name,
                                      merged.state.device, merged.state.settings.model_name));
  write_scan_state(dirs.root, merged.state);
  marks.save(dirs.root);
  write_contact_sheet(dirs.root, merged.rows, marks);
}

}  // namespace

MergeSummary merge_results(const fs::path& output_folder, const std::vector<fs::path>& parts_in) {
  check_part_names(output_folder, parts_in);
  std::vector<ResultsLock> locks;
  const std::vector<Part> parts = lock_and_read_parts(parts_in, locks);
  check_parts_agree(parts);
  const std::vector<Entry> entries = clips_in_scan_order(parts);
  check_evidence_present(entries);
  const ReviewMarks marks = merged_marks(output_folder, parts_in, entries);

  const OutputDirs dirs = create_output_dirs(output_folder);
  const ResultsLock output_lock = lock_output(dirs);
  MergeSummary summary{.parts = static_cast<int>(parts.size()),
                       .clips = static_cast<int>(entries.size())};
  Merged merged{.state = merged_state(parts)};
  for (const Entry& e : entries) merge_clip(e, dirs, merged, summary);
  write_merged_files(dirs, merged, marks);
  if (auto warning = missing_shards(parts)) summary.warnings.push_back(std::move(*warning));
  return summary;
}

}  // namespace tovrin
