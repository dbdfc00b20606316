#include "tovrin/scanner.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "tovrin/model_download.h"
#include "tovrin/results_lock.h"
#include "tovrin/review/contact_sheet.h"
#include "tovrin/review/review_marks.h"
#include "tovrin/scan_ledger.h"
#include "util/atomic_file.h"
#include "util/cancelled.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

// A failure of the event handler: it ends the scan with the handler's own error and is
// never mistaken for a failure of the clip being scanned.
struct HandlerFailed {
  std::exception_ptr error;
};

// Closes the model on every way out that has not closed it already. On a failure path the
// close must not replace the error that is on its way to the caller.
class ModelCloser {
 public:
  explicit ModelCloser(std::unique_ptr<VisionModel>& model) : model_(model) {}
  ModelCloser(const ModelCloser&) = delete;
  ModelCloser& operator=(const ModelCloser&) = delete;
  ~ModelCloser() {
    if (!model_ || closed_) return;
    try {
      model_->close();
    } catch (...) {
    }
  }
  void close_now() {
    if (!model_ || closed_) return;
    closed_ = true;
    model_->close();
  }

 private:
  std::unique_ptr<VisionModel>& model_;
  bool closed_ = false;
};

bool confident_sighting(const FrameAssessment& assessment) {
  return assessment.person_status == "present" && (assessment.assessment_confidence == "medium" ||
                                                   assessment.assessment_confidence == "high");
}

// File systems take names of up to 255 bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;

// `stem` + `tail`, the stem shortened (at a character boundary) when the whole would pass
// the name limit: a clip whose own name is near the limit still gets its evidence file.
std::string fitted_name(const std::string& stem, const std::string& tail) {
  if (stem.size() + tail.size() <= NAME_MAX_BYTES) return stem + tail;
  std::size_t keep = NAME_MAX_BYTES > tail.size() ? NAME_MAX_BYTES - tail.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + tail;
}

std::string failure_message(const std::exception& error) {
  std::string message = error.what();
  // An empty message would make the row look like a decided clip.
  if (message.empty()) message = error_kind(error);
  return message;
}

// The text of a row whose clip was decided on fewer frames than planned because a planned
// frame failed to decode: the decision stands on what was seen, the cause stays visible.
std::string partial_sampling_message(std::size_t frames, const std::string& cause) {
  return "Decided on " + std::to_string(frames) + " analysed frame(s); sampling stopped: " + cause;
}

}  // namespace

// The evidence name of a clip, made unique within this scan: cam.mp4 and cam.avi with
// trigger frames at 4.0 s would otherwise share cam_4.0s.jpg, and the earlier row would point
// at the later clip's image. Names are compared lower-cased, as a case-insensitive file
// system would.
std::string _unique_evidence_name(const fs::path& video_path, double timestamp_seconds,
                                  std::set<std::string>& used) {
  // The evidence name is Tovrin's own: made from the clip's name as the report shows it
  // (bytes that are not UTF-8 as U+FFFD), so that the report's evidence path names the file.
  const std::string stem = sanitize_utf8(path_text(video_path.stem()));
  const std::string time = "_" + format_fixed(timestamp_seconds, 1) + "s";
  const std::string name = fitted_name(stem, time + ".jpg");
  if (used.insert(unicode_lower(name)).second) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fitted_name(stem, time + "_" + std::to_string(n) + ".jpg");
    if (used.insert(unicode_lower(candidate)).second) return candidate;
  }
}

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
  const ScanClock clock = config.clock ? config.clock : ScanClock(monotonic_seconds);
  const auto seconds_since = [&clock](double start) { return clock() - start; };
  ScanLedger ledger(config, dirs, videos);
  // The operator's marks go with the rows they were made on: kept rows keep theirs.
  const ReviewMarks kept_marks = review_marks_of_kept_clips(dirs.root, ledger.kept_clip_names());
  const fs::path report_path = dirs.root / REPORT_FILE_NAME;
  const int total = static_cast<int>(videos.size());

  std::vector<ClipReportRow> rows;
  ReportText report;  // "report.csv" as text, rewritten whole after every clip
  std::vector<double> inference_times;
  double source_duration = 0.0;
  std::unique_ptr<VisionModel> model;
  ModelCloser closer(model);
  std::string device = "unknown";
  std::string device_name = "unknown";
  std::set<std::string> evidence_names = ledger.reserved_evidence_names();
  const double scan_start = clock();

  // Scan-level events: a throwing handler simply ends the scan.
  auto post = [&](ScanEvent event) {
    event.total = total;
    _emit(on_event, event);
  };

  post({.kind = std::string(EVENT_SCAN_STARTED),
        .message = "Found " + std::to_string(total) + " video(s)."});

  // A cancel before the first clip: no report is written.
  auto cancelled_before_any_clip = [&] {
    post({.kind = std::string(EVENT_CANCELLED), .message = "Scan cancelled.", .progress = 0.0});
    return ScanSummary{.rows = {},
                       .cancelled = true,
                       .device = device,
                       .device_name = device_name,
                       .elapsed_seconds = seconds_since(scan_start)};
  };
  if (cancel.is_set()) return cancelled_before_any_clip();

  if (ledger.needs_model()) {
    post({.kind = std::string(EVENT_OPERATION), .message = "Loading Gemma model"});
    try {
      // A model that must be fetched first reports the download as operation lines and
      // stops when the scan is cancelled.
      const ModelLoadScope load_hooks(
          {.progress = [&](const std::string& line) {
             post({.kind = std::string(EVENT_OPERATION), .message = line});
           },
           .cancelled = [&cancel] { return cancel.is_set(); }});
      model = model_factory(config.model_name, config.device, config.preset);
    } catch (const CancelledError&) {
      if (!cancel.is_set()) throw;
      return cancelled_before_any_clip();
    }
    if (!model) throw ModelLoadError("The model factory returned no model.");
    device = model->device_info().device;
    device_name = model->device_info().device_name;
    post({.kind = std::string(EVENT_MODEL_LOADED), .message = model_loaded_message(*model)});
  } else {
    // Every clip keeps its earlier row (or a shard holds none): loading the model would
    // only cost time.
    device = ledger.earlier_device();
    device_name = ledger.earlier_device_name();
  }
  ledger.set_device(device, device_name);

  // Every rewrite of the report, and of the state beside it, during the loop. The first one
  // also removes the folder's earlier benchmark: from then on the report holds this scan's
  // rows, and a benchmark of the earlier scan beside them (after a second signal or a kill)
  // would describe rows that are no longer there. `next` is the list index of the first
  // clip not yet done; the kept rows from there on are written too.
  bool benchmark_cleared = false;
  auto save_progress = [&](std::size_t next) {
    if (!benchmark_cleared) {
      std::error_code ignored;
      fs::remove(dirs.root / BENCHMARK_FILE_NAME, ignored);
      kept_marks.save(dirs.root);
      benchmark_cleared = true;
    }
    report.write(report_path, ledger.pending_records(next));
    ledger.write(seconds_since(scan_start), false, next);
  };

  // Once cancelled, no clip is analysed any more, but the earlier scan's kept rows are still
  // taken over: they cost nothing, and leaving them out would drop finished work from the
  // report and the state (the next resume would analyse those clips again).
  bool stopping = false;
  for (int i = 1; i <= total; ++i) {
    stopping = stopping || cancel.is_set();
    if (stopping && ledger.reused(static_cast<std::size_t>(i - 1)) == nullptr) continue;
    const fs::path& video_path = videos[static_cast<std::size_t>(i - 1)];
    const std::string filename = path_text(video_path.filename());
    const double progress_before = static_cast<double>(i - 1) / total;
    const double progress_after = static_cast<double>(i) / total;

    // Per-clip events; inside the guarded block a handler failure is carried past the
    // clip's error handling.
    auto post_clip = [&](std::string_view kind, std::string message, double progress,
                         std::optional<VideoScanResult> result = std::nullopt) {
      ScanEvent event{.kind = std::string(kind),
                      .message = std::move(message),
                      .filename = filename,
                      .current = i,
                      .total = total,
                      .progress = progress,
                      .result = std::move(result)};
      try {
        _emit(on_event, event);
      } catch (...) {
        throw HandlerFailed{std::current_exception()};
      }
    };

    const double clip_start = clock();
    double duration = 0.0;
    if (const ReusedClip* kept = ledger.reused(static_cast<std::size_t>(i - 1))) {
      try {
        post_clip(EVENT_VIDEO_STARTED, "Unchanged since the earlier scan", progress_before);
        rows.push_back(kept->row);
        report.append(kept->row);
        source_duration += kept->state.duration_seconds;
        inference_times.insert(inference_times.end(), kept->state.inference_seconds.begin(),
                               kept->state.inference_seconds.end());
        ledger.record(kept->state);
        // Nothing to write: every rewrite already carries the kept rows ahead of it, so the
        // files on disk do not change here (a thousand-clip resume writes once per analysed
        // clip, not once per kept one).
        post_clip(EVENT_VIDEO_COMPLETED, kept->row.status, progress_after,
                  VideoScanResult{.row = kept->row,
                                  .trigger_timestamp = kept->state.trigger_timestamp,
                                  .trigger_confidence = kept->state.trigger_confidence,
                                  .elapsed_seconds = kept->state.elapsed_seconds});
      } catch (const HandlerFailed& failed) {
        std::rethrow_exception(failed.error);
      }
      continue;
    }
    post_clip(EVENT_VIDEO_STARTED, "Selecting frames", progress_before);
    ClipState clip_state = clip_state_for(video_path);
    const std::size_t first_inference = inference_times.size();
    // The cancel stopped the clip with planned frames left.
    bool cut_short = false;
    auto finish_clip_state = [&](double elapsed, std::optional<double> trigger_time,
                                 std::string trigger_confidence) {
      clip_state.duration_seconds = duration;
      clip_state.elapsed_seconds = elapsed;
      clip_state.inference_seconds.assign(
          inference_times.begin() + static_cast<std::ptrdiff_t>(first_inference),
          inference_times.end());
      clip_state.trigger_timestamp = trigger_time;
      clip_state.trigger_confidence = std::move(trigger_confidence);
      clip_state.cut_short = cut_short;
      ledger.record(clip_state);
    };
    std::vector<FrameAssessment> assessments;
    // Only a trigger frame's image is ever saved: the first "present" frame or the first one
    // that requires review. Other images are dropped at once, so fixed-rate sampling of a
    // long clip does not hold every frame in memory.
    std::map<double, cv::Mat> images;
    bool have_first_present = false;
    bool have_first_review = false;
    bool leave_loop = false;

    try {
      try {
        const VideoMetadata metadata = config.metadata_reader
                                           ? config.metadata_reader(video_path)
                                           : read_metadata(video_path);
        duration = metadata.duration_seconds;
        if (!(metadata.frame_rate > 0.0) || metadata.frame_count <= 0 || !(duration > 0.0)) {
          throw ValueError("Invalid duration/FPS metadata for video: " + path_text(video_path));
        }

        // Set when a planned frame failed after others were analysed.
        std::string sampling_error;
        {
          FrameSource frames = config.frame_source
                                   ? config.frame_source(config, video_path, &cancel)
                                   : _frames_for_video(config, video_path, &cancel);
          for (;;) {
            std::optional<SampledFrame> frame;
            try {
              frame = frames.next();
            } catch (const CudaOutOfMemoryError&) {
              throw;
            } catch (const std::exception& error) {
              // Truncated and still-growing recordings decode only so far: what was seen
              // decides the clip. Without any frame the clip fails as before.
              if (assessments.empty()) throw;
              sampling_error = partial_sampling_message(assessments.size(), failure_message(error));
              break;
            }
            if (!frame) break;
            if (cancel.is_set()) {
              cut_short = true;
              break;
            }
            post_clip(EVENT_OPERATION,
                      "Analysing frame at " + format_fixed(frame->timestamp_seconds, 1) + "s",
                      progress_before);
            const InferenceResult answer = model->analyse_frame(frame->image);
            FrameAssessment assessment =
                parse_model_response(answer.raw_response, frame->timestamp_seconds);
            inference_times.push_back(answer.inference_seconds);
            const bool first_present = !have_first_present && assessment.person_visible();
            const bool first_review = !have_first_review && assessment.review_required();
            have_first_present = have_first_present || first_present;
            have_first_review = have_first_review || first_review;
            if (first_present || first_review) {
              images[frame->timestamp_seconds] = std::move(frame->image);
            }
            const bool stop_clip = confident_sighting(assessment);
            std::string message =
                assessment.person_status + ", " + assessment.assessment_confidence;
            assessments.push_back(std::move(assessment));
            post_clip(EVENT_FRAME, std::move(message), progress_before);
            if (stop_clip) break;
          }
        }  // the decoder is released here, before any file work

        if (cancel.is_set() && assessments.empty()) {
          leave_loop = true;
        } else {
          const ClipDecision decision = decide_clip(assessments);
          const std::optional<FrameAssessment> trigger =
              resolve_trigger_assessment(assessments, decision.status);

          std::optional<fs::path> evidence_path;
          if (trigger) {
            const std::string name =
                _unique_evidence_name(video_path, trigger->timestamp_seconds, evidence_names);
            const fs::path target =
                dirs.evidence / fs::path(std::u8string(name.begin(), name.end()));
            save_frame(target, images.at(trigger->timestamp_seconds));
            evidence_path = target;
          }
          if (decision.status == ClipStatus::PERSON_DETECTED) {
            _copy_clip(video_path, dirs.flagged / video_path.filename());
          } else if (decision.status == ClipStatus::NEEDS_REVIEW) {
            _copy_clip(video_path, dirs.needs_review / video_path.filename());
          }

          const ClipReportRow row =
              row_from_decision(video_path, duration, decision, evidence_path, sampling_error);
          auto [trigger_time, trigger_confidence] =
              resolve_trigger_metadata(assessments, decision.status);
          VideoScanResult result{.row = row,
                                 .trigger_timestamp = trigger_time,
                                 .trigger_confidence = std::move(trigger_confidence),
                                 .elapsed_seconds = seconds_since(clip_start)};

          rows.push_back(row);
          report.append(row);
          finish_clip_state(result.elapsed_seconds, result.trigger_timestamp,
                            result.trigger_confidence);
          try {
            save_progress(static_cast<std::size_t>(i));
          } catch (...) {
            // The clip becomes an error row instead; it must not also keep this row.
            rows.pop_back();
            report.drop_last();
            ledger.drop_last();
            throw;
          }
          // Decided, also when sampling stopped early: the row's error text says why, and
          // the benchmark's source duration counts only clips without one.
          if (!row.is_error()) source_duration += duration;
          post_clip(EVENT_VIDEO_COMPLETED, row.status, progress_after, std::move(result));
        }
      } catch (const CudaOutOfMemoryError&) {
        throw;
      } catch (const HandlerFailed&) {
        throw;
      } catch (const std::exception& error) {
        const std::string message = failure_message(error);
        const ClipReportRow row =
            row_from_decision(video_path, duration, decide_clip({}), std::nullopt, message);
        rows.push_back(row);
        report.append(row);
        VideoScanResult result{.row = row,
                               .trigger_timestamp = std::nullopt,
                               .trigger_confidence = {},
                               .elapsed_seconds = seconds_since(clip_start)};
        finish_clip_state(result.elapsed_seconds, std::nullopt, {});
        save_progress(static_cast<std::size_t>(i));
        post_clip(EVENT_VIDEO_ERROR, message, progress_after, std::move(result));
      }
    } catch (const HandlerFailed& failed) {
      std::rethrow_exception(failed.error);
    }
    if (leave_loop) stopping = true;
  }

  // A resumed scan accounts for the kept clips' time as one scan would have.
  const double run_elapsed = seconds_since(scan_start);
  const double elapsed = run_elapsed + ledger.reused_elapsed_seconds();
  report.write(report_path);
  write_benchmark_json(dirs.root / BENCHMARK_FILE_NAME,
                       scan_benchmark(rows, inference_times, source_duration, elapsed, device_name,
                                      device, config.model_name));

  const bool cancelled = cancel.is_set();
  ledger.write(run_elapsed, !cancelled, static_cast<std::size_t>(total));
  write_contact_sheet(dirs.root, rows, ReviewMarks::load(dirs.root));
  if (cancelled) {
    post({.kind = std::string(EVENT_CANCELLED),
          .message = "Scan cancelled.",
          .progress = total > 0 ? static_cast<double>(rows.size()) / total : 0.0});
  } else {
    post({.kind = std::string(EVENT_COMPLETED), .message = "Scan complete.", .progress = 1.0});
  }
  closer.close_now();
  return ScanSummary{.rows = std::move(rows),
                     .cancelled = cancelled,
                     .device = device,
                     .device_name = device_name,
                     .elapsed_seconds = run_elapsed,
                     .reused_clips = ledger.reused_count()};
}

}  // namespace tovrin
