/*
 * Matches the clip list against an earlier state and report once, in the constructor, and
 * afterwards only serves and saves the outcome. A match fills a slot in by_index_, addressed by
 * position in the clip list, and adds that position to reused_; an empty slot means the clip is
 * analysed. Neither changes after construction, while state_ grows by one clip per recorded row.
 * Each save combines the two: recorded clips first, then kept clips not yet reached.
 */
#include "tovrin/scan/scan_ledger.h"

#include <algorithm>
#include <map>
#include <utility>

#include "tovrin/report/report_reader.h"
#include "tovrin/scan/scanner.h"
#include "util/errors.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a filesystem error into false, so an unreadable file counts as
// missing and its clip is analysed again instead of ending the resume.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string describe_shard(const std::optional<Shard>& shard) {
  return shard ? "part " + shard_text(*shard) + " of" : "all of";
}

}  // namespace

ClipState clip_state_for(const fs::path& clip) {
  ClipState state{.file_name = sanitize_utf8(path_text(clip.filename()))};
  try {
    state.fingerprint = clip_fingerprint(clip);
  } catch (const std::exception&) {
    // Two unreadable files would compare equal with this value, which is why the constructor also
    // rejects a negative stored size before it compares fingerprints.
    state.fingerprint = {.size = -1, .modified_ns = 0};
  }
  return state;
}

ScanLedger::ScanLedger(const ScanConfig& config, const OutputDirs& dirs,
                       const std::vector<fs::path>& videos)
    : folder_(dirs.root), clip_count_(videos.size()), by_index_(videos.size()) {
  state_.input_folder = state_folder_text(config.input_folder);
  state_.shard = config.shard;
  state_.settings = ScanSettings{.model_name = config.model_name,
                                 .sampling_strategy = config.sampling_strategy,
                                 .max_frames = config.max_frames,
                                 .max_frame_size = config.max_frame_size,
                                 .motion_interval_seconds = config.motion_interval_seconds,
                                 .samples_per_second = config.samples_per_second};
  // The input folder, shard and settings are filled in before this return because a fresh scan
  // writes them to its state file too.
  if (!config.resume) return;

  const std::string refusal = "Cannot resume: " + path_text(dirs.root) + " ";
  std::optional<ScanState> earlier;
  std::vector<ClipReportRow> rows;
  try {
    earlier = read_scan_state(dirs.root);
    if (!earlier) return;  // nothing to resume from: every clip is analysed
    rows = read_report_csv(dirs.root / REPORT_FILE_NAME);
  } catch (const NotFoundError&) {
    return;  // a state without its report keeps nothing
  } catch (const std::exception& e) {
    throw ValueError(refusal + "cannot be read: " + e.what());
  }
  // These checks stand outside the try block: a ValueError thrown inside it would be caught and
  // reworded as "cannot be read".
  if (earlier->input_folder != state_.input_folder) {
    throw ValueError(refusal + "holds a scan of " + earlier->input_folder + ", not of " +
                     state_.input_folder);
  }
  if (earlier->shard != state_.shard) {
    throw ValueError(refusal + "holds " + describe_shard(earlier->shard) +
                     " its input folder, not " + describe_shard(state_.shard) + " it");
  }
  if (const std::string diff = settings_difference(earlier->settings, state_.settings);
      !diff.empty()) {
    throw ValueError(refusal + "was scanned with " + diff);
  }
  earlier_device_ = earlier->device;
  earlier_device_name_ = earlier->device_name;

  // The report and the state show names as UTF-8 (U+FFFD for other bytes): clips are matched
  // by that form, and a clip whose form another clip of the folder shares is analysed again
  // rather than risk taking over the other's row.
  std::map<std::string, int> shown_names;
  for (const fs::path& video : videos) ++shown_names[sanitize_utf8(path_text(video.filename()))];
  // A row whose state is missing (killed between the two writes) is analysed again.
  const std::size_t known = std::min(rows.size(), earlier->clips.size());
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const std::string name = sanitize_utf8(path_text(videos[i].filename()));
    if (shown_names[name] > 1) continue;
    // The first pair in which both names match settles the clip: it is either kept, or a break
    // leaves its slot empty.
    for (std::size_t j = 0; j < known; ++j) {
      ClipReportRow& row = rows[j];
      const ClipState& clip = earlier->clips[j];
      if (sanitize_utf8(file_name_text(row.video_path)) != name || clip.file_name != name) continue;
      // A row cut short by a cancel rests on part of its plan: it is analysed again.
      if (row.is_error() || clip.cut_short || clip.fingerprint.size < 0) break;
      if (!(clip_state_for(videos[i]).fingerprint == clip.fingerprint)) break;
      // Kept rows must still have their files; a missing one is made again.
      std::string evidence;
      if (!row.evidence_frame.empty()) {
        // Only the file name comes from the earlier row; the folder is this scan's, so a results
        // folder that has been moved still resumes.
        const fs::path file = dirs.evidence / utf8_path(row.evidence_frame).filename();
        if (!is_file(file)) break;
        evidence = path_text(file);
      }
      const std::optional<ClipStatus> status = clip_status_from_text(row.status);
      // A status text that yields no value equals neither status, so such a row needs no copied
      // clip to be kept.
      if (status == ClipStatus::PERSON_DETECTED && !is_file(dirs.flagged / videos[i].filename())) {
        break;
      }
      if (status == ClipStatus::NEEDS_REVIEW && !is_file(dirs.needs_review / videos[i].filename())) {
        break;
      }
      ClipReportRow kept = row;
      kept.video_path = path_text(videos[i]);
      kept.evidence_frame = evidence;
      // Built after both paths are rewritten and before kept is moved from, so the record agrees
      // with the stored row.
      std::string record = report_csv_record(kept);
      by_index_[i] =
          ReusedClip{.row = std::move(kept), .state = clip, .record = std::move(record)};
      reused_.push_back(i);
      reused_elapsed_ += clip.elapsed_seconds;
      break;
    }
  }
}

const ReusedClip* ScanLedger::reused(std::size_t index) const {
  // An index past the end gives nullptr, just like a clip without a kept row.
  return index < by_index_.size() && by_index_[index] ? &*by_index_[index] : nullptr;
}

std::vector<std::string> ScanLedger::kept_clip_names() const {
  std::vector<std::string> names;
  for (const std::size_t i : reused_) names.push_back(file_name_text(by_index_[i]->row.video_path));
  return names;
}

std::set<std::string> ScanLedger::reserved_evidence_names() const {
  std::set<std::string> names;
  for (const std::size_t i : reused_) {
    const std::string& evidence = by_index_[i]->row.evidence_frame;
    if (!evidence.empty()) names.insert(unicode_lower(file_name_text(evidence)));
  }
  return names;
}

void ScanLedger::set_device(std::string device, std::string device_name) {
  state_.device = std::move(device);
  state_.device_name = std::move(device_name);
}

void ScanLedger::record(ClipState clip) { state_.clips.push_back(std::move(clip)); }

void ScanLedger::drop_last() {
  if (!state_.clips.empty()) state_.clips.pop_back();
}

std::string ScanLedger::pending_records(std::size_t next) const {
  std::string records;
  // With 5 clips, rows kept at 1 and 3, and next = 2, only the record of 3 is returned; the row of
  // 1 is already among the report's own rows.
  for (std::size_t i = next; i < by_index_.size(); ++i) {
    if (by_index_[i]) records += by_index_[i]->record;
  }
  return records;
}

void ScanLedger::write(double run_elapsed, bool finished, std::size_t next) {
  // The pending clips go into a copy. Added to state_ itself, they would appear again in the next
  // write and once more when their turn to be recorded comes.
  ScanState state = state_;
  state.finished = finished;
  // The time of all kept clips counts from the first write on: 40 s kept plus 12 s of this run
  // gives 52 s.
  state.elapsed_seconds = reused_elapsed_ + run_elapsed;
  state.reused_clips = reused_count();
  for (std::size_t i = next; i < by_index_.size(); ++i) {
    if (by_index_[i]) state.clips.push_back(by_index_[i]->state);
  }
  write_scan_state(folder_, state);
}

}  // namespace tovrin
