// The motion pass and its peak selection.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "tovrin/video/video.h"
#include "tovrin/video/video_internal.h"
#include "util/errors.h"
#include "util/numbers.h"

namespace fs = std::filesystem;

namespace tovrin {

namespace {

// Median of 32-bit values; the mean of the middle pair is formed in 32-bit arithmetic.
float median32(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const float sum = values[n / 2 - 1] + values[n / 2];
  return sum / 2.0f;
}

}  // namespace

int motion_analysis_height(int height, int width, int analysis_width) {
  const double exact = static_cast<double>(height) * static_cast<double>(analysis_width) /
                       static_cast<double>(width);
  // Frame sides and the width are ints, so a finite quotient stays far inside int64.
  if (!std::isfinite(exact)) throw ValueError("Frame width must be greater than zero.");
  return static_cast<int>(std::clamp<std::int64_t>(round_to_int(exact), 1, 1 << 30));
}

std::vector<ScoredMoment> motion_scores(const fs::path& video_path, const VideoMetadata& metadata,
                                        double interval_seconds, int analysis_width,
                                        const CaptureOpener& open_capture) {
  return motion_pass(video_path, metadata, interval_seconds, analysis_width, open_capture).scores;
}

MotionPass motion_pass(const fs::path& video_path, const VideoMetadata& metadata,
                       double interval_seconds, int analysis_width,
                       const CaptureOpener& open_capture, const StopRequested& stop) {
  if (!(interval_seconds > 0.0)) throw ValueError("motion interval must be greater than zero.");
  if (analysis_width <= 0) throw ValueError("analysis width must be greater than zero.");
  auto capture = video_detail::open_or_throw(video_path, open_capture);
  video_detail::ReleaseOnExit release(*capture);

  MotionPass pass;
  const double grid_length = std::ceil(metadata.duration_seconds / interval_seconds);
  if (!(grid_length > 0.0)) return pass;

  cv::Mat comparison;
  cv::Mat small;
  cv::Mat grey;
  cv::Mat blurred;
  cv::Mat difference;
  int consecutive_misses = 0;
  std::optional<double> last_readable;
  // The index stays a whole double-exact number; a grid longer than 2^53 points is never
  // walked to its end (the miss bound stops a clip that cannot be read that far).
  for (std::int64_t i = 0; static_cast<double>(i) < grid_length && i < (std::int64_t{1} << 53);
       ++i) {
    if (stop && stop()) {
      pass.stopped = true;
      return pass;
    }
    const double t = static_cast<double>(i) * interval_seconds;
    capture->seek_msec(t * 1000.0);
    cv::Mat frame;
    if (!capture->read(frame)) {
      if (++consecutive_misses >= MOTION_MAX_CONSECUTIVE_MISSES) break;
      continue;
    }
    consecutive_misses = 0;
    last_readable = t;
    if (frame.cols <= 0 || frame.rows <= 0) {
      throw ValueError("Could not analyse an empty frame at " + format_fixed(t, 3) +
                       "s in video: " + path_text(video_path));
    }
    cv::resize(
        frame, small,
        cv::Size(analysis_width, motion_analysis_height(frame.rows, frame.cols, analysis_width)),
        0.0, 0.0, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0.0);
    if (!comparison.empty()) {
      if (comparison.size() != blurred.size()) {
        // Comparing images of two sizes is meaningless; say so in one line rather than
        // passing on the library's multi-line assertion text.
        throw ValueError("Video changes its frame size at " + format_fixed(t, 3) +
                         "s: " + path_text(video_path));
      }
      cv::absdiff(blurred, comparison, difference);
      pass.scores.push_back({.timestamp_seconds = t, .score = cv::mean(difference)[0]});
    }
    std::swap(comparison, blurred);
  }
  // Unreadable from some time on, to the end of the grid or the miss bound: decoding ends
  // after the last time that read.
  if (consecutive_misses > 0) pass.decodable_end = last_readable;
  return pass;
}

std::vector<ScoredMoment> select_motion_peaks(const std::vector<ScoredMoment>& scored,
                                              int max_frames, double minimum_spacing_seconds) {
  std::vector<ScoredMoment> accepted;
  if (max_frames <= 0 || scored.empty()) return accepted;

  std::vector<float> values;
  values.reserve(scored.size());
  for (const ScoredMoment& moment : scored) values.push_back(static_cast<float>(moment.score));
  const float median = median32(values);
  std::vector<float> deviations;
  deviations.reserve(values.size());
  for (const float value : values) deviations.push_back(std::fabs(value - median));
  const float mad = median32(std::move(deviations));
  const double threshold =
      std::max(MOTION_THRESHOLD_FLOOR,
               static_cast<double>(median) + MOTION_DEVIATION_FACTOR * static_cast<double>(mad));

  std::vector<ScoredMoment> candidates;
  for (const ScoredMoment& moment : scored) {
    if (moment.score >= threshold) candidates.push_back(moment);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredMoment& a, const ScoredMoment& b) { return a.score > b.score; });

  for (const ScoredMoment& candidate : candidates) {
    if (accepted.size() >= static_cast<std::size_t>(max_frames)) break;
    const bool well_spaced =
        std::all_of(accepted.begin(), accepted.end(), [&](const ScoredMoment& other) {
          return std::fabs(candidate.timestamp_seconds - other.timestamp_seconds) >=
                 minimum_spacing_seconds;
        });
    if (well_spaced) accepted.push_back(candidate);
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const ScoredMoment& a, const ScoredMoment& b) {
                     if (a.timestamp_seconds != b.timestamp_seconds) {
                       return a.timestamp_seconds < b.timestamp_seconds;
                     }
                     return a.score < b.score;
                   });
  return accepted;
}

}  // namespace tovrin
