#pragma once
// One scan of a folder of clips, start to end, on the calling thread: its settings and
// collaborators, and scan_folder itself. The records it hands out (events, per-clip results,
// the summary) are in scan_records.h; its stages in scan_run.h.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/cluster/shard.h"
#include "tovrin/model/inference.h"
#include "tovrin/policy/classification.h"
#include "tovrin/report/reporting.h"
#include "tovrin/scan/scan_records.h"
#include "tovrin/scan/scanner_trigger.h"
#include "tovrin/video/video.h"

namespace tovrin {

// Set once by any thread (the window's Stop button), read by the scan at fixed points. It
// cannot be cleared: every scan gets a fresh one.
class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void set() noexcept { set_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

struct ScanConfig;

// A monotonic clock in seconds (only differences are used).
using ScanClock = std::function<double()>;
// A clip's properties (read_metadata).
using MetadataReader = std::function<VideoMetadata(const std::filesystem::path& video_path)>;
// A clip's frame source as the scan consumes it (_frames_for_video). `cancel` may be null;
// a source that sees it set may end early (the scan then records nothing for the clip).
using FrameSourceOpener = std::function<FrameSource(
    const ScanConfig& config, const std::filesystem::path& video_path, const CancelFlag* cancel)>;

// steady_clock in seconds.
double monotonic_seconds();

struct ScanConfig {
  std::filesystem::path input_folder;
  std::filesystem::path output_folder;
  std::string device = "auto";
  std::string preset = "safe";
  // No value: fixed-rate sampling at samples_per_second, without a frame budget.
  std::optional<std::string> sampling_strategy = std::string(STRATEGY_HYBRID);
  int max_frames = 12;
  int max_frame_size = 896;
  double motion_interval_seconds = 0.5;
  double samples_per_second = 1.0;
  std::string model_name = DEFAULT_MODEL_NAME;

  // The scan's collaborators, replaced by tests (a scripted clock, clips that fail on cue
  // without files). Empty ones fall back to these defaults too.
  ScanClock clock = monotonic_seconds;
  MetadataReader metadata_reader = [](const std::filesystem::path& video_path) {
    return read_metadata(video_path);
  };
  FrameSourceOpener frame_source = nullptr;  // _frames_for_video
  // Keep the rows of unchanged clips from the results folder's earlier scan of the same
  // input folder (scan_ledger.h); error rows and changed or new clips are analysed.
  bool resume = false;
  // Scan only the clips whose file name hashes to this part (shard.h).
  std::optional<Shard> shard;
};

// The benchmark of a scan: `rows` in clip order (error rows included), the model time of
// every analysed frame (also of clips that failed later), the summed unrounded durations of
// the clips decided without error, and the unrounded elapsed seconds. Counts and sums as
// written to "benchmark.json": rounded to 3 or 4 decimals, ties to even; frames per second
// is 0.0 when no time elapsed.
Benchmark scan_benchmark(const std::vector<ClipReportRow>& rows,
                         const std::vector<double>& inference_times, double source_duration_seconds,
                         double elapsed_seconds, const std::string& device_name,
                         const std::string& device_type, const std::string& model_name);

// Calls the handler when there is one.
void _emit(const EventHandler& on_event, const ScanEvent& event);

// Runs one scan. Throws before any event for a missing input folder, a folder without
// clips ("No supported videos found in {input_folder}") or max_frames <= 0 ("Maximum frames
// must be greater than zero."); the results tree errors, ResultsLockedError ("Another Tovrin
// scan is writing to {folder}": the results folder is locked for the whole scan, see
// results_lock.h), any model factory error and CudaOutOfMemoryError pass to the caller. A
// failure inside one clip becomes an error row and the scan goes on; a planned frame that
// fails after others were analysed ends the clip's sampling, the clip is decided on the
// frames analysed and its row keeps the cause as its error. The model is closed on every
// way out.
ScanSummary scan_folder(const ScanConfig& config, const EventHandler& on_event = {},
                        const CancelFlag* cancel_event = nullptr,
                        const ModelFactory& model_factory = default_model_factory());

// The clip's frames as the scan consumes them: fixed-rate sampling without a strategy, else
// read_metadata + select_video_timestamps + frames_at_timestamps. Nothing (not even the
// planning and its motion pass) runs before the first next().
// Planning watches `cancel` (when given): a cancel during the motion pass ends the source
// within one seek and decode, without a frame. `open_capture` replaces the decoder.
FrameSource _frames_for_video(const ScanConfig& config, const std::filesystem::path& video_path,
                              const CancelFlag* cancel = nullptr,
                              const CaptureOpener& open_capture = {});

// The evidence name made unique among `used` (lower-cased names, as a case-insensitive file
// system compares them): "{stem}_{t:.1f}s.jpg", else "{stem}_{t:.1f}s_2.jpg", "_3", ...
// The chosen name is added to `used`.
std::string _unique_evidence_name(const std::filesystem::path& video_path, double timestamp_seconds,
                                  std::set<std::string>& used);

// Copies a clip into place: contents to a temporary sibling, then the source's modification
// and access times and permission bits, then one rename over any file of that name. The
// source is only read. Copying a file onto itself does nothing.
void _copy_clip(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tovrin
