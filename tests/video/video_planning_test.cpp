// Frame planning under the three strategies and the extraction of the planned frames.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "tovrin/video/video.h"
#include "util/errors.h"
#include "video_fixture.h"

namespace fs = std::filesystem;
using namespace tovrin;

namespace {

VideoMetadata clip(std::int64_t frames, double fps) {
  return {.path = "cam.mp4",
          .frame_rate = fps,
          .frame_count = frames,
          .duration_seconds = static_cast<double>(frames) / fps};
}

template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "(no error)";
}

// A motion pass that records whether it ran and returns fixed scores.
struct ScriptedMotion {
  std::vector<ScoredMoment> scores;
  int calls = 0;
  MotionScorer scorer() {
    return [this](double) {
      ++calls;
      return scores;
    };
  }
};

// The grid 0.5 .. 59.5 s at 0.1 except for the given peaks.
std::vector<ScoredMoment> quiet_minute_with(std::vector<ScoredMoment> peaks) {
  std::vector<ScoredMoment> scores;
  for (int i = 1; i < 120; ++i) {
    const double t = 0.5 * i;
    double score = 0.1;
    for (const ScoredMoment& peak : peaks) {
      if (peak.timestamp_seconds == t) score = peak.score;
    }
    scores.push_back({t, score});
  }
  return scores;
}

using Sources = std::vector<std::string>;
const Sources kUniform{"uniform"};
const Sources kMotion{"motion"};
const Sources kBoth{"uniform", "motion"};

}  // namespace

TEST(UniformTimestamps, SpreadsTheBudgetUpToTheSecondToLastFrame) {
  const std::vector<double> twelve = uniform_timestamps(clip(1800, 30.0), 12);
  ASSERT_EQ(twelve.size(), 12u);
  const double want[] = {0.0,      5.44848,  10.89697, 16.34545, 21.79394, 27.24242,
                         32.69091, 38.13939, 43.58788, 49.03636, 54.48485, 59.93333};
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(twelve[i], want[i], 5e-6) << i;
    EXPECT_EQ(twelve[i], (1798.0 / 30.0) * i / 11.0) << "product first, then the division";
  }
  EXPECT_EQ(twelve.front(), 0.0);
  EXPECT_EQ(twelve.back(), 1798.0 / 30.0);
  EXPECT_NEAR(uniform_timestamps(clip(1800, 30.0), 6)[3], 35.96, 1e-9);
  EXPECT_EQ(uniform_timestamps(clip(1, 30.0), 12), std::vector<double>{0.0});
  EXPECT_EQ(uniform_timestamps(clip(2, 30.0), 12), std::vector<double>{0.0});
  EXPECT_EQ(uniform_timestamps(clip(3, 30.0), 12), (std::vector<double>{0.0, 1.0 / 30.0}));
  EXPECT_EQ(uniform_timestamps(clip(1800, 30.0), 1), std::vector<double>{0.0});
}

TEST(UniformTimestamps, RefusesUnusableMetadataAndBudgets) {
  const std::string bad = "Video duration, FPS and frame count must all be positive.";
  EXPECT_EQ(error_of([] { uniform_timestamps(clip(0, 30.0), 5); }), bad);
  EXPECT_EQ(error_of([] {
              uniform_timestamps({.frame_rate = 0.0, .frame_count = 10, .duration_seconds = 1.0},
                                 5);
            }),
            bad);
  EXPECT_EQ(error_of([] {
              uniform_timestamps({.frame_rate = 10.0, .frame_count = 10, .duration_seconds = 0.0},
                                 5);
            }),
            bad);
  EXPECT_EQ(error_of([] { uniform_timestamps(clip(0, 30.0), 0); }), bad) << "metadata first";
  EXPECT_EQ(error_of([] { uniform_timestamps(clip(10, 30.0), 0); }),
            "max_frames must be greater than zero.");
}

TEST(SelectVideoTimestamps, ValidatesStrategyThenBudget) {
  ScriptedMotion motion;
  for (const char* strategy : {"Hybrid", "UNIFORM", "", "uniform "}) {
    EXPECT_EQ(error_of([&] {
                plan_video_timestamps(clip(300, 30.0), strategy, 0, 0.5, motion.scorer());
              }),
              "sampling strategy must be uniform, motion, or hybrid");
  }
  EXPECT_EQ(
      error_of([&] { plan_video_timestamps(clip(300, 30.0), "hybrid", 0, 0.5, motion.scorer()); }),
      "max_frames must be greater than zero");
  // "hybrid" checks the metadata before it pays for a motion pass; "motion" only on fallback.
  EXPECT_EQ(
      error_of([&] { plan_video_timestamps(clip(0, 30.0), "hybrid", 4, 0.5, motion.scorer()); }),
      "Video duration, FPS and frame count must all be positive.");
  EXPECT_EQ(motion.calls, 0);
  EXPECT_EQ(
      error_of([&] { plan_video_timestamps(clip(0, 30.0), "motion", 4, 0.5, motion.scorer()); }),
      "Video duration, FPS and frame count must all be positive.");
  EXPECT_EQ(motion.calls, 1);
}

TEST(SelectVideoTimestamps, HybridBudgetSplit) {
  // Every grid point is an equally strong peak, so the motion planner always fills its share.
  std::vector<ScoredMoment> busy;
  for (int i = 1; i < 1200; ++i) busy.push_back({0.5 * i, 7.0});
  const int budgets[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16};
  const std::size_t uniform_counts[] = {1, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 8};
  const std::size_t motion_limits[] = {0, 0, 0, 1, 2, 3, 3, 4, 4, 5, 5, 6, 8};
  for (int k = 0; k < 13; ++k) {
    ScriptedMotion motion{busy};
    const auto plan =
        plan_video_timestamps(clip(18000, 30.0), "hybrid", budgets[k], 0.5, motion.scorer());
    std::size_t uniform = 0, moving = 0;
    for (const SelectedTimestamp& entry : plan) {
      for (const std::string& source : entry.sources) (source == "uniform" ? uniform : moving) += 1;
    }
    EXPECT_EQ(uniform, uniform_counts[k]) << "max_frames " << budgets[k];
    EXPECT_EQ(moving, motion_limits[k]) << "max_frames " << budgets[k];
    EXPECT_LE(plan.size(), static_cast<std::size_t>(budgets[k]));
  }
}

TEST(SelectVideoTimestamps, WorkedExamplesOfAOneMinuteClip) {
  const VideoMetadata minute = clip(1800, 30.0);
  ScriptedMotion motion{
      quiet_minute_with({{12.0, 9.0}, {12.5, 8.0}, {30.5, 6.0}, {36.0, 4.2}, {48.0, 3.1}})};

  const auto uniform = plan_video_timestamps(minute, "uniform", 12, 0.5, motion.scorer());
  EXPECT_EQ(motion.calls, 0) << "no motion pass for the uniform plan";
  ASSERT_EQ(uniform.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(uniform[i].timestamp_seconds, uniform_timestamps(minute, 12)[i]);
    EXPECT_EQ(uniform[i].sources, kUniform);
    EXPECT_FALSE(uniform[i].motion_score.has_value());
  }

  const auto hybrid = plan_video_timestamps(minute, "hybrid", 12, 0.5, motion.scorer());
  const std::vector<double> six = uniform_timestamps(minute, 6);
  const std::vector<std::tuple<double, Sources, std::optional<double>>> want = {
      {six[0], kUniform, std::nullopt},
      {six[1], kBoth, 9.0},
      {six[2], kUniform, std::nullopt},
      {30.5, kMotion, 6.0},
      {six[3], kBoth, 4.2},
      {six[4], kBoth, 3.1},
      {six[5], kUniform, std::nullopt}};
  ASSERT_EQ(hybrid.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hybrid[i].timestamp_seconds, std::get<0>(want[i])) << i;
    EXPECT_EQ(hybrid[i].sources, std::get<1>(want[i])) << i;
    EXPECT_EQ(hybrid[i].motion_score, std::get<2>(want[i])) << i;
  }

  const auto moving = plan_video_timestamps(minute, "motion", 12, 0.5, motion.scorer());
  const std::vector<std::pair<double, double>> peaks = {
      {12.0, 9.0}, {30.5, 6.0}, {36.0, 4.2}, {48.0, 3.1}};
  ASSERT_EQ(moving.size(), peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    EXPECT_EQ(moving[i].timestamp_seconds, peaks[i].first);
    EXPECT_EQ(moving[i].sources, kMotion);
    EXPECT_EQ(moving[i].motion_score, peaks[i].second);
  }

  ScriptedMotion still{quiet_minute_with({})};
  const auto fallback = plan_video_timestamps(minute, "motion", 12, 0.5, still.scorer());
  ASSERT_EQ(fallback.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(fallback[i].timestamp_seconds, uniform[i].timestamp_seconds);
    EXPECT_EQ(fallback[i].sources, kUniform);
  }
}

TEST(SelectVideoTimestamps, ShortClipsCollapseWithinTheTolerance) {
  ScriptedMotion none;
  const auto second = plan_video_timestamps(clip(30, 30.0), "uniform", 12, 0.5, none.scorer());
  std::vector<double> times;
  for (const auto& entry : second) times.push_back(entry.timestamp_seconds);
  ASSERT_EQ(times.size(), 4u);
  const double want[] = {0.0, 0.25455, 0.50909, 0.76364};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(times[i], want[i], 5e-6);

  const auto tiny = plan_video_timestamps(clip(4, 30.0), "hybrid", 12, 0.5, none.scorer());
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0].timestamp_seconds, 0.0);

  // Under "uniform" the interval only sets the tolerance: 0 merges nothing but equal times.
  EXPECT_EQ(plan_video_timestamps(clip(30, 30.0), "uniform", 12, 0.0, none.scorer()).size(), 12u);
}

TEST(SelectVideoTimestamps, RunsTheMotionPassOnTheClip) {
  tovrin::testing::TempFolder dir;
  const fs::path path = dir.path() / "moving.avi";
  ASSERT_TRUE(test::write_clip(path, "MJPG", 10.0, 96, 72, 100, [](int i) {
    cv::Mat frame = test::solid(96, 72, 40);
    if (i >= 62) cv::circle(frame, {48, 36}, 20, {255, 255, 255}, cv::FILLED);
    return frame;
  }));
  const auto plan = select_video_timestamps(path, read_metadata(path), "hybrid", 6);
  // Uniform 0.0, 4.9, 9.8; the block appears between 6.0 s and 6.5 s.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[2].timestamp_seconds, 6.5);
  EXPECT_EQ(plan[2].sources, kMotion);
}

TEST(FramesAtTimestamps, DecodesPlannedFramesInTheGivenOrder) {
  tovrin::testing::TempFolder dir;
  const fs::path path = dir.path() / "clip.avi";
  ASSERT_TRUE(test::write_clip(path, "MJPG", 25.0, 64, 48, 50,
                               [](int i) { return test::solid(64, 48, i * 5); }));
  std::vector<SelectedTimestamp> plan;
  for (const double t : {0.4, 1.2, 0.0})
    plan.push_back({.timestamp_seconds = t, .sources = kUniform});
  FrameSource frames = frames_at_timestamps(path, plan, 32);
  std::vector<std::int64_t> indices;
  std::vector<int> greys;
  while (auto frame = frames.next()) {
    EXPECT_EQ(frame->timestamp_seconds, plan[indices.size()].timestamp_seconds);
    EXPECT_EQ(frame->image.size(), cv::Size(32, 24));
    indices.push_back(frame->frame_index);
    greys.push_back(frame->image.at<cv::Vec3b>(12, 16)[0]);
  }
  EXPECT_EQ(indices, (std::vector<std::int64_t>{10, 30, 0}));
  ASSERT_EQ(greys.size(), 3u);
  EXPECT_NEAR(greys[0], 50, 3);
  EXPECT_NEAR(greys[1], 150, 3);
  EXPECT_NEAR(greys[2], 0, 3);
}

TEST(FramesAtTimestamps, FailsAtTheFirstUndecodablePlannedFrame) {
  auto log = std::make_shared<test::CaptureLog>();
  const test::CaptureScript script{.frame_at = [](double t) -> std::optional<cv::Mat> {
    if (t == 12.5) return std::nullopt;
    return test::solid(16, 16, 0);
  }};
  std::vector<SelectedTimestamp> plan;
  for (const double t : {1.0, 4.0, 12.5, 20.0, 30.0}) plan.push_back({t, kUniform, std::nullopt});
  FrameSource frames =
      frames_at_timestamps("cam.mp4", plan, 896, test::scripted_opener(script, log));
  EXPECT_EQ(log->opens, 0);
  ASSERT_TRUE(frames.next());
  ASSERT_TRUE(frames.next());
  EXPECT_EQ(error_of([&] { frames.next(); }), "Could not decode selected frame at 12.500s");
  EXPECT_FALSE(frames.next());
  EXPECT_EQ(log->releases, 1);
  EXPECT_EQ(log->reads, 3);
}

TEST(FramesAtTimestamps, FrameIndexFromTheReportedPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fps, position_msec;
    std::int64_t index;
  };
  // Planned at 2.0 s; a reading of 0 falls back to the planned time.
  for (const Case& c : {Case{25.0, 2040.0, 51},
                        {25.0, 0.0, 50},
                        {4.0, 2125.0, 8},
                        {4.0, 2375.0, 10},
                        {0.0, 2000.0, 0},
                        {25.0, -500.0, 0}}) {
    auto log = std::make_shared<test::CaptureLog>();
    const test::CaptureScript script{.frame_rate = c.fps,
                                     .frame_at = [](double) { return test::solid(8, 8, 0); },
                                     .position_msec = [&](double) { return c.position_msec; }};
    FrameSource frames = frames_at_timestamps("cam.mp4", {{2.0, kMotion, 3.0}}, 896,
                                              test::scripted_opener(script, log));
    const auto frame = frames.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_index, c.index) << c.fps << " fps at " << c.position_msec << " ms";
    EXPECT_EQ(frame->timestamp_seconds, 2.0);
  }
  auto log = std::make_shared<test::CaptureLog>();
  const test::CaptureScript odd{.frame_rate = nan,
                                .frame_at = [](double) { return test::solid(8, 8, 0); }};
  FrameSource frames =
      frames_at_timestamps("cam.mp4", {{2.0, kMotion, 3.0}}, 896, test::scripted_opener(odd, log));
  EXPECT_EQ(error_of([&] { frames.next(); }),
            "Could not determine the frame position at 2.000s in video: cam.mp4");
  EXPECT_EQ(log->releases, 1);
}

TEST(FramesAtTimestamps, EmptyPlanStillOpensTheClip) {
  auto log = std::make_shared<test::CaptureLog>();
  FrameSource empty = frames_at_timestamps("cam.mp4", {}, 896, test::scripted_opener({}, log));
  EXPECT_FALSE(empty.next());
  EXPECT_EQ(log->opens, 1);
  EXPECT_EQ(log->releases, 1);
  FrameSource missing =
      frames_at_timestamps("gone.mp4", {}, 896, test::scripted_opener({.opens = false}, log));
  EXPECT_EQ(error_of([&] { missing.next(); }), "Could not open video: gone.mp4");

  // Abandoning a plan part-way releases the clip without decoding the rest.
  auto partial = std::make_shared<test::CaptureLog>();
  {
    FrameSource frames = frames_at_timestamps(
        "cam.mp4", {{0.0, kUniform, {}}, {1.0, kUniform, {}}}, 896,
        test::scripted_opener({.frame_at = [](double) { return test::solid(8, 8, 0); }}, partial));
    ASSERT_TRUE(frames.next());
  }
  EXPECT_EQ(partial->reads, 1);
  EXPECT_EQ(partial->releases, 1);
}
