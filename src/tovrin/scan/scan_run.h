#pragma once
// The stages of one scan, each with a name, that scan_folder (scanner.cpp) runs in order:
// loading the model, replaying a kept row, analysing one clip (its frame loop), settling one
// clip (evidence, copies and its row) and the final files. The run holds what the stages
// share: the rows so far, the report text, the ledger, the model and the benchmark sums.
//
// A clip's own failures (its decoder, the model's answer, its files) become its error row;
// they are caught only around the clip's own work, never around an event post, so a
// handler that throws always ends the scan with its own error.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/review/review_marks.h"
#include "tovrin/scan/scan_ledger.h"
#include "tovrin/scan/scanner.h"

namespace tovrin {

// One clip's place in the scan, as its events and its row need it.
struct ClipSlot {
  std::size_t index = 0;  // in the scan's clip list
  const std::filesystem::path* video_path = nullptr;
  std::string filename;
  double start = 0.0;  // on the scan's clock
};

// Only a trigger frame's image is ever kept: the first "present" frame and the first one
// that requires review. Other images are dropped at once, so fixed-rate sampling of a long
// clip does not hold every frame in memory.
class TriggerImages {
 public:
  void offer(const FrameAssessment& assessment, SampledFrame& frame);
  const cv::Mat& at(double timestamp_seconds) const { return images_.at(timestamp_seconds); }

 private:
  std::map<double, cv::Mat> images_;
  bool have_present_ = false;
  bool have_review_ = false;
};

// What analysing one clip found.
struct ClipAnalysis {
  ClipState state;  // the clip's file, recorded before its first frame
  std::size_t first_inference = 0;  // its first entry in the scan's inference times
  double duration = 0.0;            // from its metadata (also when that was invalid)
  std::vector<FrameAssessment> assessments;
  TriggerImages images;
  // A planned frame failed after others were analysed: the clip is decided on those.
  std::string sampling_error;
  // The clip itself failed: the text of its error row.
  std::optional<std::string> failure;
  bool cut_short = false;  // a cancel stopped it with planned frames left
};

class ScanRun {
 public:
  ScanRun(const ScanConfig& config, const OutputDirs& dirs,
          const std::vector<std::filesystem::path>& videos, const EventHandler& on_event,
          const CancelFlag& cancel);
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;
  // Closes the model when finish() has not; a failure to close does not replace the error
  // on its way to the caller.
  ~ScanRun();

  std::size_t clip_count() const { return videos_.size(); }
  const ReusedClip* kept(std::size_t index) const { return ledger_.reused(index); }
  // Starts the clip at `index` on the scan's clock.
  ClipSlot start_clip(std::size_t index) const;

  void post_started() const;
  // A cancel before the first clip: no report is written.
  ScanSummary cancelled_before_any_clip() const;

  // Loading the model, when any clip is to be analysed (else the earlier run's device is
  // taken over). Returns false when a cancel stopped the load (or the download before it).
  bool load_model(const ModelFactory& model_factory);

  // Kept-row replay: the earlier row is taken over as it is.
  void replay_kept(const ClipSlot& clip, const ReusedClip& kept);

  // Analysing one clip: its metadata, then frames until the plan ends, a confident sighting
  // ends it early, a cancel stops it or a frame fails. No value: cancelled before its first
  // frame, the clip gets no row.
  std::optional<ClipAnalysis> analyse_clip(const ClipSlot& clip);

  // Settling one clip: its decision, evidence, copies and row, or its error row when the
  // clip failed or any of these fails.
  void settle_clip(const ClipSlot& clip, ClipAnalysis analysis);

  // The final files (the report, the benchmark and the state, finished unless cancelled),
  // the last event, and the model closed.
  ScanSummary finish();

 private:
  void post(ScanEvent event) const;
  void post_clip(const ClipSlot& clip, std::string_view kind, std::string message,
                 double progress, std::optional<VideoScanResult> result = std::nullopt,
                 bool kept_row = false) const;
  double progress_before(const ClipSlot& clip) const;
  double progress_after(const ClipSlot& clip) const;
  double seconds_since(double start) const { return clock_() - start; }

  VideoMetadata read_clip_metadata(const std::filesystem::path& video_path) const;
  FrameSource open_frames(const std::filesystem::path& video_path) const;
  FrameAssessment assess_frame(const SampledFrame& frame);
  VideoScanResult settle_decided(const ClipSlot& clip, ClipAnalysis& analysis);
  VideoScanResult settle_failed(const ClipSlot& clip, ClipAnalysis& analysis);
  ClipState finished_state(const ClipAnalysis& analysis, const VideoScanResult& result) const;
  void record_row(const ClipSlot& clip, const ClipReportRow& row, ClipState state,
                  bool rewrite_files);
  void save_progress(std::size_t next);
  void close_model();

  const ScanConfig& config_;
  const OutputDirs& dirs_;
  const std::vector<std::filesystem::path>& videos_;
  const EventHandler& on_event_;
  const CancelFlag& cancel_;
  const ScanClock clock_;
  ScanLedger ledger_;
  // The operator's marks go with the rows they were made on: kept rows keep theirs.
  const ReviewMarks kept_marks_;
  const std::filesystem::path report_path_;
  const int total_;

  std::vector<ClipReportRow> rows_;
  ReportText report_;  // "report.csv" as text, rewritten whole after every analysed clip
  std::vector<double> inference_times_;
  double source_duration_ = 0.0;
  std::unique_ptr<VisionModel> model_;
  bool model_closed_ = false;
  std::string device_ = "unknown";
  std::string device_name_ = "unknown";
  std::set<std::string> evidence_names_;
  bool benchmark_cleared_ = false;
  const double scan_start_;
};

}  // namespace tovrin
