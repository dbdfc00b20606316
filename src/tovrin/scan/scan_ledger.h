#pragma once
// The scan's side of the state file: on --resume it decides, before anything is written,
// which clips keep their earlier rows; during the scan it records every row's clip and
// rewrites the state beside each report rewrite, so that a scan killed at any point can be
// resumed from what its report holds.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovrin/report/reporting.h"
#include "tovrin/scan/scan_state.h"

namespace tovrin {

struct ScanConfig;  // scanner.h

// An earlier row kept as it is, with what the scan needs to account for it.
struct ReusedClip {
  ClipReportRow row;  // paths rewritten to this scan's input and results folder
  ClipState state;
  std::string record;  // the row as a report.csv record
};

class ScanLedger {
 public:
  // With config.resume, reads the folder's earlier state and report and throws ValueError
  // ("Cannot resume: ...") when they belong to another input folder, shard or settings, or
  // cannot be read. `videos` is the scan's clip list, in order.
  ScanLedger(const ScanConfig& config, const OutputDirs& dirs,
             const std::vector<std::filesystem::path>& videos);

  // The kept row of the clip at `index` of the list, or nullptr when it is to be analysed.
  const ReusedClip* reused(std::size_t index) const;
  int reused_count() const { return static_cast<int>(reused_.size()); }
  // The file names of the clips whose rows are kept, as the report shows them.
  std::vector<std::string> kept_clip_names() const;
  // False when every clip keeps its earlier row: no model needs to be loaded.
  bool needs_model() const { return reused_.size() < clip_count_; }
  // Lower-cased evidence names the kept rows use: new evidence must not replace them.
  std::set<std::string> reserved_evidence_names() const;
  // Wall-clock time of the kept clips, added to this run's for the benchmark.
  double reused_elapsed_seconds() const { return reused_elapsed_; }
  // The device of the earlier run, when this one loads no model.
  const std::string& earlier_device() const { return earlier_device_; }
  const std::string& earlier_device_name() const { return earlier_device_name_; }

  void set_device(std::string device, std::string device_name);
  // A row has been appended to the report (kept, decided or error).
  void record(ClipState clip);
  void drop_last();
  // The kept rows of the clips from list index `next` on, as report records. Every rewrite
  // of the report carries them after the rows made so far, so that an interrupted resume
  // (a cancel, a second signal, kill -9) never loses a kept row, however early it stops.
  std::string pending_records(std::size_t next) const;
  // Rewrites the state file: the recorded clips, then the kept clips from list index
  // `next` on (the same rows as the report written beside it); `run_elapsed` is this run's
  // time so far.
  void write(double run_elapsed, bool finished, std::size_t next);

 private:
  std::filesystem::path folder_;
  ScanState state_;
  std::size_t clip_count_ = 0;
  std::vector<std::optional<ReusedClip>> by_index_;
  std::vector<std::size_t> reused_;
  double reused_elapsed_ = 0.0;
  std::string earlier_device_ = "unknown";
  std::string earlier_device_name_ = "unknown";
};

// A fresh record of the clip's file; when it cannot be read the size is -1, which no file
// matches, so the clip is analysed again on resume.
ClipState clip_state_for(const std::filesystem::path& clip);

}  // namespace tovrin
