#include "tovrin/review/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "tovrin/policy/classification.h"
#include "tovrin/review/contact_sheet.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/path_text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path full_path(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) full = fs::absolute(path, ec).lexically_normal();
  return full;
}

// `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing "" of "a/b/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Removes the half-made export on every way out but the one that renamed it into place.
class Staging {
 public:
  explicit Staging(const fs::path& parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = parent / atomic_temporary_name();
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
      if (ec && ec != std::errc::file_exists) {
        throw_os_error(ec.value(), "Cannot create a folder in " + path_text(parent) + ": ");
      }
    }
    throw_os_error(EEXIST, "Cannot create a folder in " + path_text(parent) + ": ");
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void move_to(const fs::path& destination) {
    // rename() replaces an empty folder in one step, and a missing one is simply made.
    if (std::rename(path_.c_str(), destination.c_str()) != 0) {
      throw_os_error(errno, "Cannot export into " + path_text(destination) + ": ");
    }
    path_.clear();
  }

 private:
  fs::path path_;
};

}  // namespace

std::vector<ClipReportRow> select_rows(const std::vector<ClipReportRow>& rows,
                                       const ReviewMarks& marks, const RowSelection& selection) {
  for (const std::string& status : selection.statuses) {
    if (!clip_status_from_text(status)) {
      throw ValueError("Unknown class \"" + status +
                       "\": use \"Person Detected\", \"Needs Review\" or \"No Person Detected\"");
    }
  }
  std::set<std::string> known;
  for (const ClipReportRow& row : rows) known.insert(review_clip_key(row));
  for (const std::string& clip : selection.clips) {
    if (!known.contains(clip)) throw ValueError("The report has no clip named " + clip);
  }
  const auto listed = [](const std::vector<std::string>& list, const std::string& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  std::vector<ClipReportRow> chosen;
  for (const ClipReportRow& row : rows) {
    if (!listed(selection.statuses, row.status)) continue;
    if (!listed(selection.clips, review_clip_key(row))) continue;
    if (selection.unreviewed_only && marks.reviewed(row)) continue;
    chosen.push_back(row);
  }
  return chosen;
}

ExportSummary export_results(const fs::path& results_folder, const fs::path& destination,
                             const std::vector<ClipReportRow>& selected) {
  if (selected.empty()) throw ValueError("No clips to export: the selection is empty.");
  std::error_code ec;
  if (!fs::is_directory(results_folder, ec)) {
    throw_os_error(fs::exists(results_folder, ec) ? ENOTDIR : ENOENT,
                   "Cannot export from " + path_text(results_folder) + ": ");
  }
  const fs::path results = full_path(results_folder);
  const fs::path target = full_path(destination);
  if (is_within(target, results)) {
    throw ValueError("The export folder must not be inside the results folder: " +
                     path_text(destination));
  }
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (!fs::is_directory(fs::symlink_status(target, ec))) {
      throw ValueError("The export folder is not a folder: " + path_text(destination));
    }
    if (!fs::is_empty(target, ec) || ec) {
      throw ValueError("The export folder is not empty: " + path_text(destination) +
                       " (choose a new or empty folder)");
    }
  }
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) throw_os_error(ec.value(), "Cannot create " + path_text(parent) + ": ");

  const ReviewMarks all_marks = ReviewMarks::load(results_folder);
  Staging staging(parent);
  ExportSummary summary;
  std::vector<std::string> keys;
  std::set<std::string> seen;
  std::vector<ClipReportRow> rows;
  for (const ClipReportRow& row : selected) {
    const std::string key = review_clip_key(row);
    if (!seen.insert(key).second) continue;  // one clip selected twice is exported once
    keys.push_back(key);
    rows.push_back(row);
    if (!row.evidence_frame.empty()) {
      const std::string name = file_name_text(row.evidence_frame);
      const fs::path source = results_folder / EVIDENCE_FOLDER_NAME / utf8_path(name);
      if (!is_file(source)) {
        throw ValueError("The evidence frame of " + key + " is missing: " + path_text(source));
      }
      fs::create_directories(staging.path() / EVIDENCE_FOLDER_NAME);
      copy_file_atomically(source, staging.path() / EVIDENCE_FOLDER_NAME / utf8_path(name));
      ++summary.evidence_frames;
    }
    bool copied = false;
    for (const std::string_view copies : {FLAGGED_FOLDER_NAME, NEEDS_REVIEW_FOLDER_NAME}) {
      const fs::path source = results_folder / copies / utf8_path(key);
      if (copied || !is_file(source)) continue;
      fs::create_directories(staging.path() / copies);
      copy_file_atomically(source, staging.path() / copies / utf8_path(key));
      ++summary.clip_copies;
      copied = true;
    }
    if (!copied) {
      const fs::path original = utf8_path(row.video_path);
      if (!is_file(original)) {
        throw ValueError("Cannot export " + key + ": the results hold no copy of it and its original " +
                         row.video_path + " is missing");
      }
      fs::create_directories(staging.path() / ORIGINAL_CLIPS_FOLDER_NAME);
      copy_file_atomically(original, staging.path() / ORIGINAL_CLIPS_FOLDER_NAME / utf8_path(key));
      ++summary.originals;
    }
  }
  summary.clips = static_cast<int>(rows.size());
  write_file_atomically(staging.path() / REPORT_FILE_NAME, report_csv_text(rows));
  const ReviewMarks marks = all_marks.only(keys);
  marks.save(staging.path());
  write_contact_sheet(staging.path(), rows, marks);
  staging.move_to(target);
  return summary;
}

}  // namespace tovrin
