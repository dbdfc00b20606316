#include "tovrin/scan/scan_run.h"

#include <exception>
#include <utility>

#include "tovrin/model/model_download.h"
#include "tovrin/review/contact_sheet.h"
#include "util/atomic_file.h"
#include "util/cancelled.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

bool confident_sighting(const FrameAssessment& assessment) {
  return assessment.person_status == PersonStatus::PRESENT &&
         assessment.assessment_confidence >= Confidence::MEDIUM;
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

// Runs a piece of a clip's own work and returns its failure as the text of the clip's error
// row. CUDA running out of memory is no failure of the clip: it ends the scan.
template <typename Work>
std::optional<std::string> clip_failure(Work&& work) {
  try {
    work();
    return std::nullopt;
  } catch (const CudaOutOfMemoryError&) {
    throw;
  } catch (const std::exception& error) {
    return failure_message(error);
  }
}

void check_metadata(const VideoMetadata& metadata, const fs::path& video_path) {
  if (!(metadata.frame_rate > 0.0) || metadata.frame_count <= 0 ||
      !(metadata.duration_seconds > 0.0)) {
    throw ValueError("Invalid duration/FPS metadata for video: " + path_text(video_path));
  }
}

}  // namespace

void TriggerImages::offer(const FrameAssessment& assessment, SampledFrame& frame) {
  const bool first_present = !have_present_ && assessment.person_visible();
  const bool first_review = !have_review_ && assessment.review_required();
  have_present_ = have_present_ || first_present;
  have_review_ = have_review_ || first_review;
  if (first_present || first_review) images_[frame.timestamp_seconds] = std::move(frame.image);
}

ScanRun::ScanRun(const ScanConfig& config, const OutputDirs& dirs,
                 const std::vector<fs::path>& videos, const EventHandler& on_event,
                 const CancelFlag& cancel)
    : config_(config),
      dirs_(dirs),
      videos_(videos),
      on_event_(on_event),
      cancel_(cancel),
      clock_(config.clock ? config.clock : ScanClock(monotonic_seconds)),
      ledger_(config, dirs, videos),
      kept_marks_(review_marks_of_kept_clips(dirs.root, ledger_.kept_clip_names())),
      report_path_(dirs.root / REPORT_FILE_NAME),
      total_(static_cast<int>(videos.size())),
      evidence_names_(ledger_.reserved_evidence_names()),
      scan_start_(clock_()) {}

ScanRun::~ScanRun() {
  try {
    close_model();
  } catch (...) {
  }
}

void ScanRun::close_model() {
  if (!model_ || model_closed_) return;
  model_closed_ = true;
  model_->close();
}

// ---------------------------------------------------------------------------------------
// Events.

void ScanRun::post(ScanEvent event) const {
  event.total = total_;
  _emit(on_event_, event);
}

void ScanRun::post_clip(const ClipSlot& clip, std::string_view kind, std::string message,
                        double progress, std::optional<VideoScanResult> result,
                        bool kept_row) const {
  _emit(on_event_, ScanEvent{.kind = std::string(kind),
                             .message = std::move(message),
                             .filename = clip.filename,
                             .current = static_cast<int>(clip.index) + 1,
                             .total = total_,
                             .progress = progress,
                             .result = std::move(result),
                             .download = std::nullopt,
                             .kept_row = kept_row});
}

double ScanRun::progress_before(const ClipSlot& clip) const {
  return static_cast<double>(clip.index) / total_;
}

double ScanRun::progress_after(const ClipSlot& clip) const {
  return static_cast<double>(clip.index + 1) / total_;
}

void ScanRun::post_started() const {
  post({.kind = std::string(EVENT_SCAN_STARTED),
        .message = "Found " + std::to_string(total_) + " video(s)."});
}

ScanSummary ScanRun::cancelled_before_any_clip() const {
  post({.kind = std::string(EVENT_CANCELLED), .message = "Scan cancelled.", .progress = 0.0});
  return ScanSummary{.rows = {},
                     .cancelled = true,
                     .device = device_,
                     .device_name = device_name_,
                     .elapsed_seconds = seconds_since(scan_start_)};
}

ClipSlot ScanRun::start_clip(std::size_t index) const {
  return ClipSlot{.index = index,
                  .video_path = &videos_[index],
                  .filename = path_text(videos_[index].filename()),
                  .start = clock_()};
}

// ---------------------------------------------------------------------------------------
// Loading the model.

bool ScanRun::load_model(const ModelFactory& model_factory) {
  if (!ledger_.needs_model()) {
    // Every clip keeps its earlier row (or a shard holds none): loading the model would
    // only cost time.
    device_ = ledger_.earlier_device();
    device_name_ = ledger_.earlier_device_name();
    ledger_.set_device(device_, device_name_);
    return true;
  }
  post({.kind = std::string(EVENT_OPERATION), .message = "Loading Gemma model"});
  try {
    // A model that must be fetched first reports the download as operation lines and
    // stops when the scan is cancelled.
    const ModelLoadScope load_hooks(
        {.progress = [this](const ModelDownloadProgress& progress) {
           post({.kind = std::string(EVENT_OPERATION),
                 .message = progress.line,
                 .download = progress});
         },
         .cancelled = [this] { return cancel_.is_set(); }});
    model_ = model_factory(config_.model_name, config_.device, config_.preset);
  } catch (const CancelledError&) {
    if (!cancel_.is_set()) throw;
    return false;
  }
  if (!model_) throw ModelLoadError("The model factory returned no model.");
  device_ = model_->device_info().device;
  device_name_ = model_->device_info().device_name;
  post({.kind = std::string(EVENT_MODEL_LOADED), .message = model_loaded_message(*model_)});
  ledger_.set_device(device_, device_name_);
  return true;
}

// ---------------------------------------------------------------------------------------
// Kept-row replay.

void ScanRun::replay_kept(const ClipSlot& clip, const ReusedClip& kept) {
  post_clip(clip, EVENT_VIDEO_STARTED, std::string(KEPT_CLIP_MESSAGE), progress_before(clip),
            std::nullopt, /*kept_row=*/true);
  inference_times_.insert(inference_times_.end(), kept.state.inference_seconds.begin(),
                          kept.state.inference_seconds.end());
  // Nothing to write: every rewrite already carries the kept rows ahead of it, so the files
  // on disk do not change here (a thousand-clip resume writes once per analysed clip, not
  // once per kept one).
  record_row(clip, kept.row, kept.state, /*rewrite_files=*/false);
  post_clip(clip, EVENT_VIDEO_COMPLETED, kept.row.status, progress_after(clip),
            VideoScanResult{.row = kept.row,
                            .trigger_timestamp = kept.state.trigger_timestamp,
                            .trigger_confidence = kept.state.trigger_confidence,
                            .elapsed_seconds = kept.state.elapsed_seconds},
            /*kept_row=*/true);
}

// ---------------------------------------------------------------------------------------
// Analysing one clip.

VideoMetadata ScanRun::read_clip_metadata(const fs::path& video_path) const {
  return config_.metadata_reader ? config_.metadata_reader(video_path) : read_metadata(video_path);
}

FrameSource ScanRun::open_frames(const fs::path& video_path) const {
  return config_.frame_source ? config_.frame_source(config_, video_path, &cancel_)
                              : _frames_for_video(config_, video_path, &cancel_);
}

FrameAssessment ScanRun::assess_frame(const SampledFrame& frame) {
  const InferenceResult answer = model_->analyse_frame(frame.image);
  FrameAssessment assessment = parse_model_response(answer.raw_response, frame.timestamp_seconds);
  inference_times_.push_back(answer.inference_seconds);
  return assessment;
}

std::optional<ClipAnalysis> ScanRun::analyse_clip(const ClipSlot& clip) {
  post_clip(clip, EVENT_VIDEO_STARTED, "Selecting frames", progress_before(clip));
  ClipAnalysis analysis{.state = clip_state_for(*clip.video_path),
                        .first_inference = inference_times_.size()};
  {
    std::optional<FrameSource> frames;
    analysis.failure = clip_failure([&] {
      const VideoMetadata metadata = read_clip_metadata(*clip.video_path);
      // The row of a clip with unusable metadata still shows the duration it claims.
      analysis.duration = metadata.duration_seconds;
      check_metadata(metadata, *clip.video_path);
      frames.emplace(open_frames(*clip.video_path));
    });
    while (!analysis.failure) {
      std::optional<SampledFrame> frame;
      if (std::optional<std::string> failed = clip_failure([&] { frame = frames->next(); })) {
        // Truncated and still-growing recordings decode only so far: what was seen decides
        // the clip. Without any frame the clip fails as before.
        if (analysis.assessments.empty()) {
          analysis.failure = std::move(failed);
        } else {
          analysis.sampling_error = partial_sampling_message(analysis.assessments.size(), *failed);
        }
        break;
      }
      if (!frame) break;
      if (cancel_.is_set()) {
        analysis.cut_short = true;
        break;
      }
      post_clip(clip, EVENT_OPERATION,
                "Analysing frame at " + format_fixed(frame->timestamp_seconds, 1) + "s",
                progress_before(clip));
      std::optional<FrameAssessment> assessment;
      analysis.failure = clip_failure([&] { assessment = assess_frame(*frame); });
      if (analysis.failure) break;
      analysis.images.offer(*assessment, *frame);
      const bool stop_clip = confident_sighting(*assessment);
      std::string message = std::string(person_status_text(assessment->person_status)) + ", " +
                            std::string(confidence_text(assessment->assessment_confidence));
      analysis.assessments.push_back(std::move(*assessment));
      post_clip(clip, EVENT_FRAME, std::move(message), progress_before(clip));
      if (stop_clip) break;
    }
  }  // the decoder is released here, before any file work
  if (!analysis.failure && cancel_.is_set() && analysis.assessments.empty()) return std::nullopt;
  return analysis;
}

// ---------------------------------------------------------------------------------------
// Settling one clip.

void ScanRun::settle_clip(const ClipSlot& clip, ClipAnalysis analysis) {
  if (!analysis.failure) {
    std::optional<VideoScanResult> decided;
    analysis.failure = clip_failure([&] { decided = settle_decided(clip, analysis); });
    if (decided) {
      std::string status = decided->row.status;
      post_clip(clip, EVENT_VIDEO_COMPLETED, std::move(status), progress_after(clip),
                std::move(decided));
      return;
    }
  }
  VideoScanResult failed = settle_failed(clip, analysis);
  post_clip(clip, EVENT_VIDEO_ERROR, *analysis.failure, progress_after(clip), std::move(failed));
}

VideoScanResult ScanRun::settle_decided(const ClipSlot& clip, ClipAnalysis& analysis) {
  const fs::path& video_path = *clip.video_path;
  const ClipDecision decision = decide_clip(analysis.assessments);
  const std::optional<FrameAssessment> trigger =
      resolve_trigger_assessment(analysis.assessments, decision.status);

  std::optional<fs::path> evidence_path;
  if (trigger) {
    const std::string name =
        _unique_evidence_name(video_path, trigger->timestamp_seconds, evidence_names_);
    const fs::path target = dirs_.evidence / utf8_path(name);
    save_frame(target, analysis.images.at(trigger->timestamp_seconds));
    evidence_path = target;
  }
  if (decision.status == ClipStatus::PERSON_DETECTED) {
    _copy_clip(video_path, dirs_.flagged / video_path.filename());
  } else if (decision.status == ClipStatus::NEEDS_REVIEW) {
    _copy_clip(video_path, dirs_.needs_review / video_path.filename());
  }

  auto [trigger_time, trigger_confidence] =
      resolve_trigger_metadata(analysis.assessments, decision.status);
  VideoScanResult result{.row = row_from_decision(video_path, analysis.duration, decision,
                                                  evidence_path, analysis.sampling_error),
                         .trigger_timestamp = trigger_time,
                         .trigger_confidence = std::move(trigger_confidence),
                         .elapsed_seconds = seconds_since(clip.start)};
  record_row(clip, result.row, finished_state(analysis, result), /*rewrite_files=*/true);
  return result;
}

VideoScanResult ScanRun::settle_failed(const ClipSlot& clip, ClipAnalysis& analysis) {
  VideoScanResult result{.row = row_from_decision(*clip.video_path, analysis.duration,
                                                  decide_clip({}), std::nullopt,
                                                  *analysis.failure),
                         .trigger_timestamp = std::nullopt,
                         .trigger_confidence = {},
                         .elapsed_seconds = seconds_since(clip.start)};
  // A failure to write the error row ends the scan.
  record_row(clip, result.row, finished_state(analysis, result), /*rewrite_files=*/true);
  return result;
}

ClipState ScanRun::finished_state(const ClipAnalysis& analysis,
                                  const VideoScanResult& result) const {
  ClipState state = analysis.state;
  state.duration_seconds = analysis.duration;
  state.elapsed_seconds = result.elapsed_seconds;
  state.inference_seconds.assign(
      inference_times_.begin() + static_cast<std::ptrdiff_t>(analysis.first_inference),
      inference_times_.end());
  state.trigger_timestamp = result.trigger_timestamp;
  state.trigger_confidence = result.trigger_confidence;
  state.cut_short = analysis.cut_short;
  return state;
}

// Where every clip's row is written: into the rows, the report text and the ledger, then,
// for an analysed clip, the report and the state rewritten on disk. A rewrite that fails
// takes the row out of all three again before its error goes on, so the clip can be
// recorded as an error row instead.
void ScanRun::record_row(const ClipSlot& clip, const ClipReportRow& row, ClipState state,
                         bool rewrite_files) {
  const double duration = state.duration_seconds;
  rows_.push_back(row);
  report_.append(row);
  ledger_.record(std::move(state));
  if (rewrite_files) {
    try {
      save_progress(clip.index + 1);
    } catch (...) {
      rows_.pop_back();
      report_.drop_last();
      ledger_.drop_last();
      throw;
    }
  }
  // Decided, also when sampling stopped early: the row's error text says why, and the
  // benchmark's source duration counts only clips without one.
  if (!row.is_error()) source_duration_ += duration;
}

// Every rewrite of the report, and of the state beside it, during the clips. The first one
// also removes the folder's earlier benchmark: from then on the report holds this scan's
// rows, and a benchmark of the earlier scan beside them (after a second signal or a kill)
// would describe rows that are no longer there. `next` is the list index of the first clip
// not yet done; the kept rows from there on are written too.
void ScanRun::save_progress(std::size_t next) {
  if (!benchmark_cleared_) {
    std::error_code ignored;
    fs::remove(dirs_.root / BENCHMARK_FILE_NAME, ignored);
    kept_marks_.save(dirs_.root);
    benchmark_cleared_ = true;
  }
  report_.write(report_path_, ledger_.pending_records(next));
  ledger_.write(seconds_since(scan_start_), false, next);
}

// ---------------------------------------------------------------------------------------
// The final files.

ScanSummary ScanRun::finish() {
  // A resumed scan accounts for the kept clips' time as one scan would have.
  const double run_elapsed = seconds_since(scan_start_);
  const double elapsed = run_elapsed + ledger_.reused_elapsed_seconds();
  report_.write(report_path_);
  write_benchmark_json(dirs_.root / BENCHMARK_FILE_NAME,
                       scan_benchmark(rows_, inference_times_, source_duration_, elapsed,
                                      device_name_, device_, config_.model_name));

  const bool cancelled = cancel_.is_set();
  ledger_.write(run_elapsed, !cancelled, videos_.size());
  // The page shows the kept rows' marks, which the file holds from the first rewrite on
  // (without a rewrite every row is a kept one): no need to read the file back.
  write_contact_sheet(dirs_.root, rows_, kept_marks_);
  if (cancelled) {
    post({.kind = std::string(EVENT_CANCELLED),
          .message = "Scan cancelled.",
          .progress = total_ > 0 ? static_cast<double>(rows_.size()) / total_ : 0.0});
  } else {
    post({.kind = std::string(EVENT_COMPLETED), .message = "Scan complete.", .progress = 1.0});
  }
  close_model();
  return ScanSummary{.rows = std::move(rows_),
                     .cancelled = cancelled,
                     .device = device_,
                     .device_name = device_name_,
                     .elapsed_seconds = run_elapsed,
                     .reused_clips = ledger_.reused_count()};
}

}  // namespace tovrin
