// Fixed-rate decoding and the lifetime of frame sources.

#include <gtest/gtest.h>

#include <limits>

#include <opencv2/imgproc.hpp>

#include "tovrin/video/video.h"
#include "util/errors.h"
#include "video_fixture.h"

namespace fs = std::filesystem;
using namespace tovrin;

namespace {

std::string error_of(FrameSource& source) {
  try {
    source.next();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// A clip of `count` readable frames at `fps`, each a grey level that encodes its index.
test::CaptureScript counting_clip(double fps, int count) {
  return {.frame_rate = fps,
          .frame_count = static_cast<double>(count),
          .frame_at = [fps, count](double seconds) -> std::optional<cv::Mat> {
            const long index = std::lround(seconds * fps);
            if (index >= count) return std::nullopt;
            return test::solid(8, 6, static_cast<int>(index % 256));
          }};
}

}  // namespace

TEST(SampleFrames, DecodesEveryStepOfARealClip) {
  tovrin::testing::TempFolder dir;
  const fs::path clip = dir.path() / "clip.avi";
  ASSERT_TRUE(test::write_clip(clip, "MJPG", 25.0, 64, 48, 50, [](int i) {
    cv::Mat frame = test::solid(64, 48, 30);
    cv::putText(frame, std::to_string(i), {4, 40}, cv::FONT_HERSHEY_SIMPLEX, 1.0, {255, 255, 255});
    return frame;
  }));
  FrameSource source = sample_frames(clip, 2.0, 32);
  std::vector<std::int64_t> indices;
  std::vector<cv::Mat> kept;
  while (auto frame = source.next()) {
    indices.push_back(frame->frame_index);
    EXPECT_EQ(frame->timestamp_seconds, static_cast<double>(frame->frame_index) / 25.0);
    EXPECT_EQ(frame->image.size(), cv::Size(32, 24));
    kept.push_back(frame->image);
  }
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 12, 24, 36, 48}));
  // Every frame handed out owns its pixels: the first still differs from the second.
  EXPECT_GT(cv::norm(kept[0], kept[1], cv::NORM_L1), 0.0);
  EXPECT_FALSE(source.next().has_value());
}

TEST(SampleFrames, StepIsTheRateQuotientRoundedHalfToEven) {
  struct Case {
    double fps, per_second;
    std::int64_t step;
  };
  for (const Case& c : {Case{30.0, 1.0, 30},
                        {29.97, 1.0, 30},
                        {25.0, 2.0, 12},
                        {15.0, 2.0, 8},
                        {10.0, 30.0, 1},
                        {10.0, 4.0, 2}}) {
    auto log = std::make_shared<test::CaptureLog>();
    FrameSource source = sample_frames("c.avi", c.per_second, 896,
                                       test::scripted_opener(counting_clip(c.fps, 70), log));
    std::vector<std::int64_t> indices;
    while (auto frame = source.next()) indices.push_back(frame->frame_index);
    ASSERT_GE(indices.size(), 2u);
    EXPECT_EQ(indices[1], c.step) << c.fps << " fps at " << c.per_second;
    EXPECT_EQ(log->reads, 71) << "every frame is decoded, the last read ends the sequence";
    EXPECT_EQ(log->releases, 1);
  }
}

TEST(SampleFrames, ChecksRunOnTheFirstRequest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double per_second;
    test::CaptureScript script;
    std::string message;
  };
  const Case cases[] = {
      {0.0, counting_clip(25, 5), "samples_per_second must be greater than zero"},
      {-1.0, counting_clip(25, 5), "samples_per_second must be greater than zero"},
      {nan, counting_clip(25, 5), "samples_per_second must be greater than zero"},
      {1.0, {.opens = false}, "Could not open video: cam.mp4"},
      {1.0, counting_clip(0.0, 5), "Could not determine frame rate for video: cam.mp4"},
      {1.0, counting_clip(nan, 5), "Could not determine frame rate for video: cam.mp4"},
      {1e-320, counting_clip(25, 5), "samples_per_second is too small for video: cam.mp4"},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<test::CaptureLog>();
    FrameSource source =
        sample_frames("cam.mp4", c.per_second, 896, test::scripted_opener(c.script, log));
    EXPECT_EQ(log->opens, 0) << "nothing happens before the first request";
    EXPECT_EQ(error_of(source), c.message);
    EXPECT_EQ(log->releases, log->opens);
    EXPECT_FALSE(source.next().has_value()) << "a failed sequence stays ended";
  }
}

TEST(SampleFrames, AbandoningASourceReleasesTheClip) {
  auto log = std::make_shared<test::CaptureLog>();
  {
    FrameSource source =
        sample_frames("c.avi", 25.0, 896, test::scripted_opener(counting_clip(25, 50), log));
    ASSERT_TRUE(source.next().has_value());
    FrameSource moved = std::move(source);
    ASSERT_TRUE(moved.next().has_value());
    EXPECT_FALSE(source.next().has_value());
    EXPECT_EQ(log->releases, 0);
  }
  EXPECT_EQ(log->opens, 1);
  EXPECT_EQ(log->releases, 1);
  EXPECT_EQ(log->reads, 2) << "no frame is decoded ahead of a request";
}

TEST(SampleFrames, ClipThatChangesSizeAndTruncatedClipsEndCleanly) {
  tovrin::testing::TempFolder dir;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 20; ++i)
    frames.push_back(test::solid(i < 10 ? 64 : 96, i < 10 ? 48 : 80, i * 10));
  const fs::path clip = dir.path() / "resized.avi";
  test::write_mjpeg_avi(clip, 10.0, frames);
  FrameSource source = sample_frames(clip, 10.0, 64);
  int produced = 0;
  while (auto frame = source.next()) {
    EXPECT_LE(std::max(frame->image.cols, frame->image.rows), 64);
    ++produced;
  }
  EXPECT_GT(produced, 0);

  // Cut a real clip in half: decoding stops where the data ends, without an error.
  const fs::path whole = dir.path() / "whole.avi";
  ASSERT_TRUE(test::write_clip(whole, "MJPG", 10.0, 64, 48, 40,
                               [](int i) { return test::solid(64, 48, i * 5); }));
  const fs::path cut = dir.path() / "cut.avi";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) / 2);
  try {
    FrameSource partial = sample_frames(cut, 10.0, 64);
    int count = 0;
    while (partial.next()) ++count;
    EXPECT_LT(count, 40);
  } catch (const Error&) {
    // Refusing the damaged file outright is fine too.
  }
}
