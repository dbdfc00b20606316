// Frame planning ("uniform", "motion", "hybrid") and the extraction of the planned frames.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "tovrin/video/video.h"
#include "tovrin/video/video_internal.h"
#include "util/errors.h"
#include "util/numbers.h"

namespace fs = std::filesystem;

namespace tovrin {

std::vector<double> uniform_timestamps(const VideoMetadata& metadata, int max_frames) {
  if (!(metadata.frame_rate > 0.0) || metadata.frame_count <= 0 ||
      !(metadata.duration_seconds > 0.0)) {
    throw ValueError("Video duration, FPS and frame count must all be positive.");
  }
  if (max_frames <= 0) throw ValueError("max_frames must be greater than zero.");

  const double readable_end =
      std::max(0.0, static_cast<double>(metadata.frame_count - 2) / metadata.frame_rate);
  const std::int64_t count =
      std::min<std::int64_t>(max_frames, std::max<std::int64_t>(1, metadata.frame_count - 1));
  if (count == 1) return {0.0};
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  const double last = static_cast<double>(count - 1);
  for (std::int64_t i = 0; i < count; ++i) {
    times.push_back(readable_end * static_cast<double>(i) / last);
  }
  return times;
}

std::vector<SelectedTimestamp> select_video_timestamps(const fs::path& video_path,
                                                       const VideoMetadata& metadata,
                                                       std::string_view strategy, int max_frames,
                                                       double motion_interval_seconds,
                                                       const CaptureOpener& open_capture,
                                                       const StopRequested& stop) {
  return plan_within_decodable_span(
      metadata, strategy, max_frames, motion_interval_seconds,
      [&](double interval_seconds) {
        return motion_pass(video_path, metadata, interval_seconds, MOTION_ANALYSIS_WIDTH,
                           open_capture, stop);
      },
      [&](double planned_end) {
        return probe_decodable_end(video_path, metadata.frame_rate, planned_end, open_capture,
                                   stop);
      });
}

std::optional<double> probe_decodable_end(const fs::path& video_path, double frame_rate,
                                          double planned_end, const CaptureOpener& open_capture,
                                          const StopRequested& stop) {
  auto capture = video_detail::open_or_throw(video_path, open_capture);
  video_detail::ReleaseOnExit release(*capture);
  const auto decodes = [&](double t) {
    capture->seek_msec(t * 1000.0);
    cv::Mat frame;
    return capture->read(frame) && !frame.empty();
  };
  if (!(planned_end > 0.0) || decodes(planned_end)) return std::nullopt;
  if (!decodes(0.0)) return std::nullopt;
  const double frame_step = frame_rate > 0.0 && std::isfinite(frame_rate) ? 1.0 / frame_rate : 0.0;
  const double resolution = std::max(0.25, frame_step);
  double good = 0.0;
  double bad = planned_end;
  while (bad - good > resolution) {
    if (stop && stop()) break;
    const double middle = good + (bad - good) / 2.0;
    (decodes(middle) ? good : bad) = middle;
  }
  return good;
}

VideoMetadata within_decodable_span(const VideoMetadata& metadata, double decodable_end) {
  const double fps = metadata.frame_rate;
  if (!(fps > 0.0) || !std::isfinite(fps) || !(decodable_end >= 0.0)) return metadata;
  const double last_index = std::floor(decodable_end * fps);
  if (!(last_index + 2.0 < static_cast<double>(metadata.frame_count))) return metadata;
  // Frames 0 .. last_index decode; one frame more makes uniform_timestamps' readable end
  // (the second-to-last frame) the last decodable one.
  const auto frame_count = static_cast<std::int64_t>(last_index) + 2;
  return VideoMetadata{.path = metadata.path,
                       .frame_rate = fps,
                       .frame_count = frame_count,
                       .duration_seconds = static_cast<double>(frame_count) / fps};
}

std::vector<SelectedTimestamp> plan_video_timestamps(const VideoMetadata& metadata,
                                                     std::string_view strategy, int max_frames,
                                                     double motion_interval_seconds,
                                                     const MotionScorer& score_motion) {
  return plan_within_decodable_span(metadata, strategy, max_frames, motion_interval_seconds,
                                    [&](double interval_seconds) {
                                      return MotionPass{.scores = score_motion(interval_seconds)};
                                    });
}

std::optional<SamplingStrategy> sampling_strategy_from_text(std::string_view text) {
  for (SamplingStrategy s :
       {SamplingStrategy::UNIFORM, SamplingStrategy::MOTION, SamplingStrategy::HYBRID}) {
    if (sampling_strategy_text(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view sampling_strategy_text(SamplingStrategy strategy) {
  switch (strategy) {
    case SamplingStrategy::UNIFORM:
      return STRATEGY_UNIFORM;
    case SamplingStrategy::MOTION:
      return STRATEGY_MOTION;
    case SamplingStrategy::HYBRID:
      return STRATEGY_HYBRID;
  }
  return STRATEGY_HYBRID;
}

std::vector<SelectedTimestamp> plan_within_decodable_span(const VideoMetadata& metadata,
                                                          std::string_view strategy,
                                                          int max_frames,
                                                          double motion_interval_seconds,
                                                          const MotionPassRunner& run_motion,
                                                          const EndProbe& probe_end) {
  const std::optional<SamplingStrategy> parsed = sampling_strategy_from_text(strategy);
  if (!parsed) throw ValueError("sampling strategy must be uniform, motion, or hybrid");
  const bool uniform = *parsed == SamplingStrategy::UNIFORM;
  const bool motion = *parsed == SamplingStrategy::MOTION;
  const bool hybrid = *parsed == SamplingStrategy::HYBRID;
  if (max_frames <= 0) throw ValueError("max_frames must be greater than zero");

  const std::int64_t budget = max_frames;
  std::int64_t uniform_count = 0;
  if (uniform) uniform_count = budget;
  if (hybrid) uniform_count = std::min(budget, std::max<std::int64_t>(3, (budget + 1) / 2));

  // The header's times first: they also check the metadata before any motion pass.
  std::vector<double> uniform_times;
  if (uniform_count > 0) {
    uniform_times = uniform_timestamps(metadata, static_cast<int>(uniform_count));
  }
  MotionPass pass;
  if (motion || hybrid) {
    pass = run_motion(motion_interval_seconds);
    if (pass.stopped) return {};
  }

  // A header may promise more than the stream holds (a recording cut short or still being
  // written): plan inside what decodes, so that the budget is not spent on times that fail.
  const auto plan_within = [&](const std::optional<double>& decodable_end) {
    const VideoMetadata span =
        decodable_end ? within_decodable_span(metadata, *decodable_end) : metadata;
    std::vector<double> times = uniform_times;
    if (span.frame_count != metadata.frame_count && uniform_count > 0) {
      times = uniform_timestamps(span, static_cast<int>(uniform_count));
    }
    std::vector<ScoredMoment> scores = pass.scores;
    if (decodable_end) {
      std::erase_if(scores, [&](const ScoredMoment& m) {
        return m.timestamp_seconds > *decodable_end;
      });
    }
    const std::int64_t motion_limit =
        motion ? budget : budget - static_cast<std::int64_t>(times.size());
    const double spacing = std::max(
        1.5, span.duration_seconds / static_cast<double>(std::max<std::int64_t>(2 * budget, 1)));
    std::vector<ScoredMoment> peaks;
    if (!scores.empty() && motion_limit > 0) {
      peaks = select_motion_peaks(scores, static_cast<int>(motion_limit), spacing);
    }
    if (motion && peaks.empty()) times = uniform_timestamps(span, max_frames);

    const double tolerance = std::min(0.25, motion_interval_seconds / 2.0);
    std::vector<SelectedTimestamp> merged;
    const auto add = [&](double time, std::string_view source, std::optional<double> score) {
      for (SelectedTimestamp& entry : merged) {
        if (std::fabs(entry.timestamp_seconds - time) <= tolerance) {
          std::vector<std::string> sources = entry.sources;
          if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
            sources.emplace_back(source);
          }
          entry = SelectedTimestamp{.timestamp_seconds = entry.timestamp_seconds,
                                    .sources = std::move(sources),
                                    .motion_score = score ? score : entry.motion_score};
          return;
        }
      }
      merged.push_back(SelectedTimestamp{
          .timestamp_seconds = time, .sources = {std::string(source)}, .motion_score = score});
    };
    for (const double time : times) add(time, STRATEGY_UNIFORM, std::nullopt);
    for (const ScoredMoment& peak : peaks) {
      add(peak.timestamp_seconds, STRATEGY_MOTION, peak.score);
    }

    std::stable_sort(merged.begin(), merged.end(),
                     [](const SelectedTimestamp& a, const SelectedTimestamp& b) {
                       return a.timestamp_seconds < b.timestamp_seconds;
                     });
    if (merged.size() > static_cast<std::size_t>(budget)) {
      merged.resize(static_cast<std::size_t>(budget));
    }
    return merged;
  };

  std::vector<SelectedTimestamp> plan = plan_within(pass.decodable_end);
  // The motion pass seeks forward on one decoder, while the extraction seeks afresh; what
  // the pass read is no proof that the extraction will (a frame read past a gap in the data,
  // a stale frame after a seek beyond it). The plan's last time is therefore tried as the
  // extraction seeks it, under every strategy, and a plan that reaches past what decodes
  // is made again inside it. A whole clip costs one seek and decode.
  if (probe_end && !plan.empty()) {
    if (const std::optional<double> end = probe_end(plan.back().timestamp_seconds)) {
      const double decodable_end =
          pass.decodable_end ? std::min(*pass.decodable_end, *end) : *end;
      plan = plan_within(decodable_end);
    }
  }
  return plan;
}

namespace {

class PlannedFramesProducer final : public FrameProducer {
 public:
  PlannedFramesProducer(fs::path video_path, std::vector<SelectedTimestamp> selections,
                        int max_size, CaptureOpener open_capture)
      : video_path_(std::move(video_path)),
        selections_(std::move(selections)),
        max_size_(max_size),
        open_capture_(std::move(open_capture)) {}

  ~PlannedFramesProducer() override { finish(); }

  std::optional<SampledFrame> next() override {
    if (finished_) return std::nullopt;
    try {
      if (!capture_) capture_ = video_detail::open_or_throw(video_path_, open_capture_);
      if (position_ >= selections_.size()) {
        finish();
        return std::nullopt;
      }
      const double planned = selections_[position_++].timestamp_seconds;
      capture_->seek_msec(planned * 1000.0);
      cv::Mat frame;
      if (!capture_->read(frame) || frame.empty()) {
        throw ValueError("Could not decode selected frame at " + format_fixed(planned, 3) + "s");
      }
      double position_msec = capture_->position_msec();
      if (position_msec == 0.0) position_msec = planned * 1000.0;
      const double index = (position_msec / 1000.0) * capture_->frame_rate();
      if (!std::isfinite(index)) {
        throw ValueError("Could not determine the frame position at " + format_fixed(planned, 3) +
                         "s in video: " + path_text(video_path_));
      }
      // Clamp before rounding so that no out-of-range value reaches an integer conversion.
      const double bounded = std::clamp(index, 0.0, 4.6e18);
      return SampledFrame{.image = resize_preserving_aspect(frame, max_size_),
                          .timestamp_seconds = planned,
                          .frame_index = std::max<std::int64_t>(0, round_to_int(bounded))};
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  void finish() {
    finished_ = true;
    if (capture_) {
      capture_->release();
      capture_.reset();
    }
  }

  fs::path video_path_;
  std::vector<SelectedTimestamp> selections_;
  int max_size_;
  CaptureOpener open_capture_;
  std::unique_ptr<ClipCapture> capture_;
  bool finished_ = false;
  std::size_t position_ = 0;
};

}  // namespace

FrameSource frames_at_timestamps(const fs::path& video_path,
                                 std::vector<SelectedTimestamp> selections, int max_size,
                                 const CaptureOpener& open_capture) {
  return FrameSource(std::make_unique<PlannedFramesProducer>(video_path, std::move(selections),
                                                             max_size, open_capture));
}

}  // namespace tovrin
