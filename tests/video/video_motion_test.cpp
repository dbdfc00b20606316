// The motion pass over the half-second grid and the selection of peaks.

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tovrin/video/video.h"
#include "util/errors.h"
#include "video_fixture.h"

namespace fs = std::filesystem;
using namespace tovrin;

namespace {

VideoMetadata lasting(double seconds) {
  return {.path = "clip.avi", .frame_rate = 25.0, .frame_count = 0, .duration_seconds = seconds};
}

// Uniform grey frames make exact scores: the blurred difference is the grey difference.
test::CaptureScript grey_by_time(std::function<std::optional<int>(double)> grey_at) {
  return {.frame_at = [grey_at](double seconds) -> std::optional<cv::Mat> {
    const std::optional<int> grey = grey_at(seconds);
    if (!grey) return std::nullopt;
    return test::solid(32, 18, *grey);
  }};
}

std::vector<ScoredMoment> moments(std::initializer_list<std::pair<double, double>> pairs) {
  std::vector<ScoredMoment> out;
  for (const auto& [t, s] : pairs) out.push_back({t, s});
  return out;
}

void expect_moments(const std::vector<ScoredMoment>& got, const std::vector<ScoredMoment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp_seconds, want[i].timestamp_seconds) << i;
    EXPECT_EQ(got[i].score, want[i].score) << i;
  }
}

}  // namespace

TEST(MotionAnalysisHeight, KeepsAspectWithTiesToEven) {
  struct Case {
    int w, h, want;
  };
  for (const Case& c : {Case{1920, 1080, 90},
                        {1280, 720, 90},
                        {640, 480, 120},
                        {720, 576, 128},
                        {704, 576, 131},
                        {720, 480, 107},
                        {1080, 1920, 284},
                        {64, 1, 2},
                        {320, 5, 2},
                        {1000, 1, 1}}) {
    EXPECT_EQ(motion_analysis_height(c.h, c.w), c.want) << c.w << "x" << c.h;
  }
}

TEST(MotionScores, GridIsBuiltByMultiplicationAndScoresCarryGridTimes) {
  for (const auto& [duration, interval, points] :
       {std::tuple{10.0, 0.5, 20}, {10.2, 0.5, 21}, {60.0, 0.5, 120}, {0.7, 0.1, 7}}) {
    auto log = std::make_shared<test::CaptureLog>();
    const auto scores =
        motion_scores("clip.avi", lasting(duration), interval, MOTION_ANALYSIS_WIDTH,
                      test::scripted_opener(grey_by_time([](double) { return 40; }), log));
    ASSERT_EQ(log->seeks_msec.size(), static_cast<std::size_t>(points)) << duration;
    for (int i = 0; i < points; ++i) {
      EXPECT_EQ(log->seeks_msec[i], static_cast<double>(i) * interval * 1000.0);
    }
    ASSERT_EQ(scores.size(), static_cast<std::size_t>(points - 1));
    EXPECT_EQ(scores.front().timestamp_seconds, interval);
    EXPECT_EQ(scores.back().timestamp_seconds, (points - 1) * interval);
    for (const ScoredMoment& moment : scores) EXPECT_EQ(moment.score, 0.0);
    EXPECT_EQ(log->releases, 1);
  }
}

TEST(MotionScores, UnreadableTimesAreSkippedAndCompareWithTheLastReadFrame) {
  auto log = std::make_shared<test::CaptureLog>();
  // Grey 20 per half second; the reads at 1.0 s and 1.5 s fail. The decoder reports odd
  // positions, which must not leak into the scores.
  test::CaptureScript script = grey_by_time([](double t) -> std::optional<int> {
    if (t == 1.0 || t == 1.5) return std::nullopt;
    return static_cast<int>(t * 40.0);
  });
  script.position_msec = [](double) { return 12345.0; };
  const auto scores =
      motion_scores("clip.avi", lasting(3.0), 0.5, 160, test::scripted_opener(script, log));
  expect_moments(scores, moments({{0.5, 20.0}, {2.0, 60.0}, {2.5, 20.0}}));
}

TEST(MotionScores, EmptyGridsAndErrors) {
  auto log = std::make_shared<test::CaptureLog>();
  const auto opener = test::scripted_opener(grey_by_time([](double) { return 1; }), log);
  EXPECT_TRUE(motion_scores("clip.avi", lasting(0.0), 0.5, 160, opener).empty());
  EXPECT_TRUE(motion_scores("clip.avi", lasting(-3.0), 0.5, 160, opener).empty());
  EXPECT_TRUE(motion_scores("clip.avi", lasting(0.5), 0.5, 160, opener).empty()) << "one time";
  EXPECT_EQ(log->reads, 1);

  for (const double interval : {0.0, -0.5, std::nan("")}) {
    try {
      motion_scores("clip.avi", lasting(5.0), interval, 160, opener);
      ADD_FAILURE();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "motion interval must be greater than zero.");
    }
  }
  EXPECT_EQ(log->opens, 3) << "the interval is checked before the clip is opened";
  try {
    motion_scores("gone.avi", lasting(0.0), 0.5, 160, test::scripted_opener({.opens = false}, log));
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Could not open video: gone.avi");
  }
}

TEST(MotionScores, ReportedDurationBeyondTheStreamIsBounded) {
  auto log = std::make_shared<test::CaptureLog>();
  // Readable up to 5 s with a 4 s hole in the middle; the clip claims eleven days.
  const auto script = grey_by_time([](double t) -> std::optional<int> {
    if (t >= 5.0 || (t > 1.0 && t < 3.0)) return std::nullopt;
    return static_cast<int>(t * 10.0);
  });
  const auto scores =
      motion_scores("clip.avi", lasting(1e6), 0.5, 160, test::scripted_opener(script, log));
  EXPECT_EQ(scores.size(), 6u) << "the hole is bridged, the scores after it are kept";
  EXPECT_EQ(scores.back().timestamp_seconds, 4.5);
  EXPECT_EQ(log->seeks_msec.size(), 10u + MOTION_MAX_CONSECUTIVE_MISSES);
}

TEST(MotionScores, FrameSizeChangeIsAnError) {
  auto log = std::make_shared<test::CaptureLog>();
  test::CaptureScript script{.frame_at = [](double t) -> std::optional<cv::Mat> {
    return t < 1.0 ? test::solid(64, 48, 10) : test::solid(64, 36, 10);
  }};
  try {
    motion_scores("cam.avi", lasting(2.0), 0.5, 160, test::scripted_opener(script, log));
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Video changes its frame size at 1.000s: cam.avi");
  }
  EXPECT_EQ(log->releases, 1);

  tovrin::testing::TempFolder dir;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 30; ++i)
    frames.push_back(i < 15 ? test::solid(64, 48, 50) : test::solid(96, 48, 50));
  const fs::path clip = dir.path() / "resized.avi";
  test::write_mjpeg_avi(clip, 10.0, frames);
  // OpenCV's FFmpeg reader keeps the first size (its converter refuses the new one), so
  // a real file either scores to the end or fails with the one-line error; never worse.
  try {
    EXPECT_LE(motion_scores(clip, read_metadata(clip)).size(), 5u);
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("changes its frame size"), std::string::npos);
  }
}

TEST(MotionScores, FindsTheMomentABlockAppearsInARealClip) {
  tovrin::testing::TempFolder dir;
  const auto scene = [](bool block) {
    cv::Mat frame = test::solid(160, 120, 60);
    cv::rectangle(frame, {10, 10, 30, 20}, {200, 30, 30}, cv::FILLED);
    if (block) cv::rectangle(frame, {80, 50, 40, 40}, {255, 255, 255}, cv::FILLED);
    return frame;
  };
  const fs::path moving = dir.path() / "moving.avi";
  ASSERT_TRUE(
      test::write_clip(moving, "MJPG", 10.0, 160, 120, 60, [&](int i) { return scene(i >= 30); }));
  const auto scores = motion_scores(moving, read_metadata(moving));
  ASSERT_EQ(scores.size(), 11u);
  const auto peaks = select_motion_peaks(scores, 3);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].timestamp_seconds, 3.0);
  EXPECT_GT(peaks[0].score, 5.0);

  const fs::path still = dir.path() / "still.avi";
  ASSERT_TRUE(
      test::write_clip(still, "MJPG", 10.0, 160, 120, 60, [&](int) { return scene(false); }));
  const auto calm = motion_scores(still, read_metadata(still));
  ASSERT_EQ(calm.size(), 11u);
  for (const ScoredMoment& moment : calm) EXPECT_EQ(moment.score, 0.0);
  EXPECT_TRUE(select_motion_peaks(calm, 3).empty());

  const fs::path mp4 = dir.path() / "moving.mp4";
  if (test::write_clip(mp4, "mp4v", 10.0, 160, 120, 60, [&](int i) { return scene(i >= 30); })) {
    const auto mp4_peaks = select_motion_peaks(motion_scores(mp4, read_metadata(mp4)), 3);
    ASSERT_FALSE(mp4_peaks.empty());
    EXPECT_EQ(mp4_peaks.front().timestamp_seconds, 3.0);
  }
}

TEST(SelectMotionPeaks, WorkedExamples) {
  const auto scored = moments({{0.5, 0.30},
                               {1.0, 0.32},
                               {1.5, 2.40},
                               {2.0, 2.10},
                               {2.5, 2.40},
                               {3.0, 0.31},
                               {3.5, 1.90},
                               {4.0, 0.33},
                               {4.5, 0.34}});
  expect_moments(select_motion_peaks(scored, 3, 1.5), moments({{1.5, 2.40}, {3.5, 1.90}}));
  expect_moments(select_motion_peaks(scored, 1, 1.5), moments({{1.5, 2.40}}));
  // Equal scores: the earlier moment ranks first.
  expect_moments(select_motion_peaks(scored, 3, 0.5),
                 moments({{1.5, 2.40}, {2.0, 2.10}, {2.5, 2.40}}));

  const auto even = moments({{0.5, 0.2}, {1.0, 0.4}, {1.5, 3.0}, {2.0, 0.6}});
  expect_moments(select_motion_peaks(even, 5, 0.1), moments({{1.5, 3.0}}));
}

TEST(SelectMotionPeaks, ThresholdTiesAndDegenerateInputs) {
  const auto flat = [](double score) {
    std::vector<ScoredMoment> out;
    for (int i = 1; i <= 8; ++i) out.push_back({0.5 * i, score});
    return out;
  };
  expect_moments(select_motion_peaks(flat(0.5), 3, 1.5),
                 moments({{0.5, 0.5}, {2.0, 0.5}, {3.5, 0.5}}));
  EXPECT_TRUE(select_motion_peaks(flat(0.3), 3, 1.5).empty()) << "float32 0.3 lies above 0.3";
  EXPECT_TRUE(select_motion_peaks(flat(0.2), 3, 1.5).empty()) << "below the floor";
  EXPECT_TRUE(select_motion_peaks(flat(5.0), 0, 1.5).empty());
  EXPECT_TRUE(select_motion_peaks(flat(5.0), -2, 1.5).empty());
  EXPECT_TRUE(select_motion_peaks({}, 3, 1.5).empty());
  // Spacing is inclusive: exactly 1.5 s apart is far enough.
  expect_moments(
      select_motion_peaks(
          moments(
              {{0.5, 0.1}, {1.0, 9.0}, {1.5, 0.1}, {2.0, 0.1}, {2.5, 8.0}, {3.0, 0.1}, {3.5, 0.1}}),
          3, 1.5),
      moments({{1.0, 9.0}, {2.5, 8.0}}));
}
