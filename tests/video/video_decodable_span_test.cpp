// Clips whose header claims more than the stream holds (recordings cut short or still being
// written): the motion pass and the end probe find where decoding ends, and the plan stays
// inside it.

#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_folder.h"
#include "tovrin/video/video.h"
#include "util/errors.h"
#include "video_fixture.h"

namespace fs = std::filesystem;
using namespace tovrin;

namespace {

VideoMetadata claimed(std::int64_t frames, double fps) {
  return {.path = "cam.avi",
          .frame_rate = fps,
          .frame_count = frames,
          .duration_seconds = static_cast<double>(frames) / fps};
}

// A capture whose frames decode before `end` seconds and fail from there on.
test::CaptureScript decodes_until(double end, double fps = 15.0, double frames = 444.0) {
  return {.frame_rate = fps,
          .frame_count = frames,
          .frame_at = [end](double t) -> std::optional<cv::Mat> {
            if (t >= end) return std::nullopt;
            return test::solid(32, 24, static_cast<int>(t * 10.0) % 256);
          }};
}

TEST(MotionPass, ReportsWhereDecodingEnds) {
  const struct {
    const char* name;
    double end;  // decodes before this time
    std::optional<double> decodable_end;
  } cases[] = {
      {"whole clip", 1e9, std::nullopt},
      {"cut at 4.6 s", 4.6, 4.5},
      {"only the first frame", 0.1, 0.0},
      {"nothing decodes", 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<test::CaptureLog>();
    const MotionPass pass = motion_pass("cam.avi", claimed(444, 15.0), 0.5, 160,
                                        test::scripted_opener(decodes_until(c.end), log));
    EXPECT_EQ(pass.decodable_end, c.decodable_end);
    EXPECT_FALSE(pass.stopped);
  }
}

TEST(MotionPass, StopsAtTheNextGridTimeWhenAsked) {
  auto log = std::make_shared<test::CaptureLog>();
  int asked = 0;
  const MotionPass pass =
      motion_pass("cam.avi", claimed(54000, 15.0), 0.5, 160,
                  test::scripted_opener(decodes_until(1e9), log), [&] { return ++asked > 5; });
  EXPECT_TRUE(pass.stopped);
  EXPECT_EQ(log->reads, 5);
  EXPECT_EQ(log->releases, 1);
}

TEST(ProbeDecodableEnd, FindsTheEndWithAFewSeeks) {
  const struct {
    const char* name;
    double end;
    std::optional<double> low, high;  // the answer lies in [low, high)
  } cases[] = {
      {"whole clip", 1e9, std::nullopt, std::nullopt},
      {"cut at 4.5 s", 4.5, 4.25, 4.5},
      {"cut at 0.1 s", 0.1, 0.0, 0.1},
      {"nothing decodes", 0.0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<test::CaptureLog>();
    const std::optional<double> end = probe_decodable_end(
        "cam.avi", 15.0, 29.4, test::scripted_opener(decodes_until(c.end), log));
    ASSERT_EQ(end.has_value(), c.low.has_value());
    if (end) {
      EXPECT_GE(*end, *c.low);
      EXPECT_LT(*end, *c.high);
    }
    EXPECT_LE(log->reads, 10) << "a bisection, not a walk";
    EXPECT_EQ(log->releases, 1);
  }
}

TEST(WithinDecodableSpan, ShrinksOnlyWhatTheHeaderOverclaims) {
  const struct {
    VideoMetadata metadata;
    double end;
    std::int64_t frame_count;
  } cases[] = {
      {claimed(444, 15.0), 4.5, 69},    // frames 0..67 decode; 68 is the "last" frame
      {claimed(444, 15.0), 0.0, 2},     // only frame 0
      {claimed(444, 15.0), 100.0, 444}, // the header is honest
      {claimed(60, 15.0), 3.9, 60},     // 58 + 2 frames: no shorter than claimed
      {claimed(444, 0.0), 4.5, 444},    // no usable rate
  };
  for (const auto& c : cases) {
    const VideoMetadata span = within_decodable_span(c.metadata, c.end);
    EXPECT_EQ(span.frame_count, c.frame_count) << c.end;
    if (c.metadata.frame_rate > 0.0) {
      EXPECT_EQ(span.duration_seconds, static_cast<double>(span.frame_count) / 15.0);
    }
  }
  // The last uniform time is the last frame that decodes.
  const auto times = uniform_timestamps(within_decodable_span(claimed(444, 15.0), 4.5), 12);
  ASSERT_EQ(times.size(), 12u);
  EXPECT_EQ(times.back(), 67.0 / 15.0);
}

TEST(SelectVideoTimestamps, EveryStrategyPlansInsideWhatDecodes) {
  for (const char* strategy : {"uniform", "hybrid", "motion"}) {
    SCOPED_TRACE(strategy);
    auto log = std::make_shared<test::CaptureLog>();
    const auto opener = test::scripted_opener(decodes_until(4.6), log);
    const auto plan = select_video_timestamps("cam.avi", claimed(444, 15.0), strategy, 12, 0.5,
                                              opener);
    ASSERT_FALSE(plan.empty());
    EXPECT_LT(plan.back().timestamp_seconds, 4.6);
    // Every planned frame decodes.
    FrameSource frames = frames_at_timestamps("cam.avi", plan, 896, opener);
    std::size_t decoded = 0;
    while (frames.next()) ++decoded;
    EXPECT_EQ(decoded, plan.size());
  }
  // A whole clip keeps the header's plan exactly (the probe costs one seek).
  auto log = std::make_shared<test::CaptureLog>();
  const auto plan = select_video_timestamps("cam.avi", claimed(1800, 30.0), "uniform", 12, 0.5,
                                            test::scripted_opener(decodes_until(1e9, 30.0, 1800),
                                                                  log));
  const auto times = uniform_timestamps(claimed(1800, 30.0), 12);
  ASSERT_EQ(plan.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(plan[i].timestamp_seconds, times[i]);
  EXPECT_EQ(log->reads, 1);
}

// The real thing: an AVI written by OpenCV and cut to its first 30 %; its header still
// claims every frame.
TEST(SelectVideoTimestamps, ATruncatedRecordingIsPlannedWithinItsFrames) {
  tovrin::testing::TempFolder dir;
  const fs::path path = dir.path() / "cut.avi";
  ASSERT_TRUE(test::write_clip(path, "MJPG", 15.0, 64, 48, 150, [](int i) {
    return test::solid(64, 48, (i * 7) % 256);
  }));
  fs::resize_file(path, fs::file_size(path) * 3 / 10);
  const VideoMetadata metadata = read_metadata(path);
  ASSERT_EQ(metadata.frame_count, 150) << "the header still claims the whole recording";

  for (const char* strategy : {"uniform", "hybrid", "motion"}) {
    SCOPED_TRACE(strategy);
    const auto plan = select_video_timestamps(path, metadata, strategy, 12);
    ASSERT_FALSE(plan.empty());
    EXPECT_LT(plan.back().timestamp_seconds, 4.0);
    FrameSource frames = frames_at_timestamps(path, plan, 896);
    std::size_t decoded = 0;
    while (frames.next()) ++decoded;
    EXPECT_EQ(decoded, plan.size());
  }
}

TEST(SelectVideoTimestamps, AFrameReadPastAGapDoesNotCarryThePlanPastWhatDecodes) {
  // Frames decode up to 4.6 s; past the lost data one more reads at exactly 11.5 s, a time
  // of the motion grid, but not at the times around it. The motion pass alone takes 11.5 s
  // for the end of decoding, and "hybrid" would then plan 11.467 s, which fails.
  test::CaptureScript script{
      .frame_rate = 15.0,
      .frame_count = 444.0,
      .frame_at = [](double t) -> std::optional<cv::Mat> {
        if (t < 4.6 || t == 11.5) return test::solid(32, 24, static_cast<int>(t * 10.0) % 256);
        return std::nullopt;
      }};
  for (const char* strategy : {"uniform", "hybrid", "motion"}) {
    for (const int max_frames : {2, 3, 6, 12}) {
      SCOPED_TRACE(std::string(strategy) + " with " + std::to_string(max_frames) + " frames");
      auto log = std::make_shared<test::CaptureLog>();
      const auto opener = test::scripted_opener(script, log);
      const auto plan = select_video_timestamps("cam.avi", claimed(444, 15.0), strategy,
                                                max_frames, 0.5, opener);
      ASSERT_FALSE(plan.empty());
      FrameSource frames = frames_at_timestamps("cam.avi", plan, 896, opener);
      for (const SelectedTimestamp& planned : plan) {
        std::optional<SampledFrame> frame;
        ASSERT_NO_THROW(frame = frames.next()) << planned.timestamp_seconds;
        ASSERT_TRUE(frame);
      }
    }
  }
}

// A real AVI whose header claims 444 frames while its index and data hold 68 (a recorder
// that wrote its header ahead of the footage), seeked as the scan seeks: every strategy
// and budget plans only frames that decode.
TEST(SelectVideoTimestamps, AnAviWhoseHeaderClaimsMoreFramesIsPlannedWithinItsIndex) {
  tovrin::testing::TempFolder dir;
  const fs::path path = dir.path() / "overclaimed.avi";
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 68; ++i) frames.push_back(test::solid(64, 48, (i * 11) % 256));
  test::write_mjpeg_avi(path, 15.0, frames, /*claimed_frames=*/444);
  const VideoMetadata metadata = read_metadata(path);
  ASSERT_EQ(metadata.frame_count, 444) << "the header's claim is what the decoder reports";
  for (const char* strategy : {"uniform", "hybrid", "motion"}) {
    for (const int max_frames : {2, 6, 12}) {
      SCOPED_TRACE(std::string(strategy) + " with " + std::to_string(max_frames) + " frames");
      const auto plan = select_video_timestamps(path, metadata, strategy, max_frames);
      ASSERT_FALSE(plan.empty());
      EXPECT_LT(plan.back().timestamp_seconds, 68.0 / 15.0);
      FrameSource source = frames_at_timestamps(path, plan, 896);
      std::size_t decoded = 0;
      while (source.next()) ++decoded;
      EXPECT_EQ(decoded, plan.size());
    }
  }
}

}  // namespace
