#include "tovrin/scan/scanner.h"

#include <chrono>
#include <optional>
#include <utility>

#include "tovrin/scan/results_lock.h"
#include "tovrin/scan/scan_run.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/numbers.h"

namespace tovrin {

namespace fs = std::filesystem;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Benchmark scan_benchmark(const std::vector<ClipReportRow>& rows,
                         const std::vector<double>& inference_times, double source_duration_seconds,
                         double elapsed_seconds, const std::string& device_name,
                         const std::string& device_type, const std::string& model_name) {
  double inference_sum = 0.0;
  for (const double seconds : inference_times) inference_sum += seconds;
  const double mean_inference =
      inference_times.empty() ? 0.0 : inference_sum / static_cast<double>(inference_times.size());
  std::int64_t videos_processed = 0;
  std::int64_t frames_analysed = 0;
  for (const ClipReportRow& row : rows) {
    if (!row.is_error()) ++videos_processed;
    frames_analysed += row.frames_analysed;
  }
  return Benchmark{
      .device_name = device_name,
      .device_type = device_type,
      .model_name = model_name,
      .videos_processed = videos_processed,
      .video_minutes_processed = round_half_even(source_duration_seconds / 60.0, 3),
      .frames_analysed = frames_analysed,
      .total_processing_time_seconds = round_half_even(elapsed_seconds, 3),
      .average_inference_time_seconds = round_half_even(mean_inference, 4),
      .approximate_frames_per_second =
          elapsed_seconds > 0.0
              ? round_half_even(static_cast<double>(frames_analysed) / elapsed_seconds, 4)
              : 0.0,
      .note = BENCHMARK_NOTE};
}

void _emit(const EventHandler& on_event, const ScanEvent& event) {
  if (on_event) on_event(event);
}

ScanSummary scan_folder(const ScanConfig& config, const EventHandler& on_event,
                        const CancelFlag* cancel_event, const ModelFactory& model_factory) {
  const CancelFlag never_set;
  const CancelFlag& cancel = cancel_event != nullptr ? *cancel_event : never_set;

  std::vector<fs::path> videos = find_videos(config.input_folder);
  if (videos.empty()) {
    throw ValueError("No supported videos found in " + path_text(config.input_folder));
  }
  if (config.max_frames <= 0) throw ValueError("Maximum frames must be greater than zero.");
  if (config.shard) {
    std::erase_if(videos, [&](const fs::path& video) { return !in_shard(video, *config.shard); });
  }
  const OutputDirs dirs = create_output_dirs(config.output_folder);
  // Held to the end of the scan; a second scan into this folder stops here, before it
  // writes anything.
  const ResultsLock results_lock = ResultsLock::acquire(dirs.root);
  // Temporaries of a writer that was killed (a copy cut short by kill -9, say); no other
  // writer uses these folders while the lock is held.
  for (const fs::path* folder : {&dirs.root, &dirs.flagged, &dirs.needs_review, &dirs.evidence}) {
    remove_stale_temporaries(*folder);
  }

  ScanRun run(config, dirs, videos, on_event, cancel);
  run.post_started();
  if (cancel.is_set()) return run.cancelled_before_any_clip();
  if (!run.load_model(model_factory)) return run.cancelled_before_any_clip();

  // Once cancelled, no clip is analysed any more, but the earlier scan's kept rows are still
  // taken over: they cost nothing, and leaving them out would drop finished work from the
  // report and the state (the next resume would analyse those clips again). A clip that
  // the cancel stops before its first frame gets no row.
  bool stopping = false;
  for (std::size_t index = 0; index < run.clip_count(); ++index) {
    stopping = stopping || cancel.is_set();
    const ReusedClip* kept = run.kept(index);
    if (stopping && kept == nullptr) continue;
    const ClipSlot clip = run.start_clip(index);
    if (kept != nullptr) {
      run.replay_kept(clip, *kept);
      continue;
    }
    std::optional<ClipAnalysis> analysis = run.analyse_clip(clip);
    if (!analysis) {
      stopping = true;
      continue;
    }
    run.settle_clip(clip, std::move(*analysis));
  }
  return run.finish();
}

}  // namespace tovrin
