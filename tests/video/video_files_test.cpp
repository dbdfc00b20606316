// Clip listing, metadata, the frame-size bound, evidence images and fixed-rate decoding.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include <opencv2/imgproc.hpp>

#include "tovrin/video/video.h"
#include "util/errors.h"
#include "video_fixture.h"

namespace fs = std::filesystem;
using namespace tovrin;
using tovrin::testing::TempFolder;

namespace {

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

template <typename Error, typename F>
void expect_error(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), message);
  }
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.filename().string());
  return out;
}

}  // namespace

TEST(FindVideos, KeepsSupportedRegularFilesSortedByLowerCasedName) {
  TempFolder dir;
  const fs::path& d = dir.path();
  for (const char* name : {"b.mkv", "A.MP4", "c.txt", "notes.mp4.bak", "clip.mp4.part", ".mp4",
                           "clip.", "clip10.mp4", "clip2.mp4", "zebra.avi",
                           "\xC3\x84gypten.MOV",  // Ägypten.MOV sorts as ägypten: after z
                           "\xC3\xA9mile.avi",    // émile.avi, after ä
                           "Ba.mp4"}) {
    touch(d / name);
  }
  fs::create_directory(d / "old.mp4");
  fs::create_directory(d / "sub");
  touch(d / "sub" / "deep.mp4");
  fs::create_symlink(d / "b.mkv", d / "link.avi");
  fs::create_symlink(d / "missing.avi", d / "dangling.mp4");

  const std::vector<fs::path> found = find_videos(d);
  EXPECT_EQ(names(found), (std::vector<std::string>{"A.MP4", "b.mkv", "Ba.mp4", "clip10.mp4",
                                                    "clip2.mp4", "link.avi", "zebra.avi",
                                                    "\xC3\x84gypten.MOV", "\xC3\xA9mile.avi"}));
  EXPECT_EQ(found.front(), d / "A.MP4");
}

TEST(FindVideos, NamesThatAreNotUtf8AreListedWithoutFailing) {
  TempFolder dir;
  touch(dir.path() /
        "\xFF\xFE"
        "cam.mp4");
  touch(dir.path() / "a.avi");
  touch(dir.path() / "b\xC3.MKV");
  const std::vector<std::string> found = names(find_videos(dir.path()));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "a.avi");
}

TEST(FindVideos, MissingPathAndFileAreRefused) {
  TempFolder dir;
  const fs::path missing = dir.path() / "nope";
  expect_error<NotFoundError>([&] { find_videos(missing); },
                              "Input folder does not exist: " + missing.string());
  const fs::path file = dir.path() / "file.mp4";
  touch(file);
  expect_error<NotADirectoryError>([&] { find_videos(file); },
                                   "Input path is not a folder: " + file.string());
}

TEST(ClipExtension, DotMustBeNeitherFirstNorLast) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CAM1.MP4", ".mp4"}, {".mp4", ""},      {"clip.", ""},           {"noext", ""},
      {"a.b.AVI", ".avi"},  {"..mp4", ".mp4"}, {"x.Mp4.part", ".part"}, {"dir/CAM.MKV", ".mkv"}};
  for (const auto& [name, extension] : cases) {
    EXPECT_EQ(clip_extension(name), extension) << name;
  }
  EXPECT_TRUE(has_supported_extension("CAM1.MOV"));
  EXPECT_FALSE(has_supported_extension("clip.mp4.part"));
}

TEST(ResizePreservingAspect, TruncatesScaledSides) {
  struct Case {
    int w, h, max_size, want_w, want_h;
  };
  const Case cases[] = {{1920, 1080, 896, 896, 504}, {1280, 720, 896, 896, 503},
                        {2560, 1440, 896, 896, 503}, {1080, 1920, 896, 504, 896},
                        {1024, 768, 896, 896, 672},  {40, 30, 0, 1, 1},
                        {40, 30, -7, 1, 1},          {1000, 2, 100, 100, 1}};
  for (const Case& c : cases) {
    const cv::Mat out = resize_preserving_aspect(test::solid(c.w, c.h, 10), c.max_size);
    EXPECT_EQ(out.cols, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.rows, c.want_h) << c.w << "x" << c.h;
  }
  for (const auto& [w, h] : {std::pair{640, 480}, {704, 576}, {896, 896}}) {
    const cv::Mat in = test::solid(w, h, 10);
    const cv::Mat out = resize_preserving_aspect(in, 896);
    EXPECT_EQ(out.data, in.data) << "frames within the bound are passed on untouched";
  }
}

TEST(SaveFrame, WritesDefaultJpegIntoNewFoldersWithoutLeftovers) {
  TempFolder dir;
  const fs::path target = dir.path() / "results" / "evidence_frames" / "cam_4.0s.jpg";
  cv::Mat image = test::solid(64, 48, 90);
  cv::rectangle(image, cv::Rect(10, 10, 20, 20), cv::Scalar(0, 0, 255), cv::FILLED);
  save_frame(target, image);
  std::vector<uchar> expected;
  cv::imencode(".jpg", image, expected);
  std::ifstream in(target, std::ios::binary);
  const std::vector<uchar> written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written, expected);

  // Replacing an existing file leaves exactly one file in the folder.
  save_frame(target, test::solid(32, 32, 0));
  EXPECT_EQ(cv::imread(target.string()).cols, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

TEST(SaveFrame, FailuresAreReportedAndLeaveNoFile) {
  TempFolder dir;
  const fs::path jpg = dir.path() / "out" / "empty.jpg";
  expect_error<ValueError>([&] { save_frame(jpg, cv::Mat()); },
                           "Could not save evidence frame: " + jpg.string());
  EXPECT_TRUE(fs::is_directory(jpg.parent_path())) << "the created folder stays";
  EXPECT_TRUE(fs::is_empty(jpg.parent_path()));
  const fs::path odd = dir.path() / "frame.unknownext";
  expect_error<ValueError>([&] { save_frame(odd, test::solid(8, 8, 0)); },
                           "Could not save evidence frame: " + odd.string());
  const fs::path blocker = dir.path() / "blocker";
  touch(blocker);
  EXPECT_THROW(save_frame(blocker / "x.jpg", test::solid(8, 8, 0)), OSError);
}

TEST(ReadMetadata, ReportsRateCountAndDuration) {
  TempFolder dir;
  const fs::path clip = dir.path() / "clip.avi";
  ASSERT_TRUE(test::write_clip(clip, "MJPG", 25.0, 64, 48, 30,
                               [](int i) { return test::solid(64, 48, i * 8); }));
  const VideoMetadata meta = read_metadata(clip);
  EXPECT_EQ(meta.path, clip);
  EXPECT_EQ(meta.frame_rate, 25.0);
  EXPECT_EQ(meta.frame_count, 30);
  EXPECT_EQ(meta.duration_seconds, 1.2);

  const fs::path mp4 = dir.path() / "clip.mp4";
  if (test::write_clip(mp4, "mp4v", 10.0, 64, 48, 20,
                       [](int i) { return test::solid(64, 48, i * 8); })) {
    const VideoMetadata m = read_metadata(mp4);
    EXPECT_EQ(m.frame_rate, 10.0);
    EXPECT_EQ(m.frame_count, 20);
  }
}

TEST(ReadMetadata, PassesOddReadingsOnAndAlwaysReleases) {
  struct Case {
    double fps, count;
    std::int64_t want_count;
    double want_duration;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0.0, 120.0, 120, 0.0},
      {30.0, 299.9, 299, 299.0 / 30.0},
      {-5.0, 10.0, 10, 0.0},
      {nan, 10.0, 10, 0.0},
      {25.0, -1.0, -1, -0.04},
      {25.0, nan, 0, 0.0},
      {25.0, 1e300, std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0 / 25.0}};
  for (const Case& c : cases) {
    auto log = std::make_shared<test::CaptureLog>();
    const VideoMetadata meta = read_metadata(
        "x.mp4", test::scripted_opener({.frame_rate = c.fps, .frame_count = c.count}, log));
    EXPECT_EQ(meta.frame_count, c.want_count) << c.count;
    EXPECT_EQ(meta.duration_seconds, c.want_duration) << c.fps << " " << c.count;
    EXPECT_EQ(log->releases, 1);
  }
  auto log = std::make_shared<test::CaptureLog>();
  expect_error<ValueError>(
      [&] { read_metadata("cam.mp4", test::scripted_opener({.opens = false}, log)); },
      "Could not open video: cam.mp4");
  EXPECT_EQ(log->releases, 1);
}

TEST(ReadMetadata, BrokenFilesFailCleanly) {
  TempFolder dir;
  const fs::path empty = dir.path() / "empty.mp4";
  std::ofstream(empty).close();
  expect_error<ValueError>([&] { read_metadata(empty); },
                           "Could not open video: " + empty.string());
  const fs::path junk = dir.path() / "junk.avi";
  std::ofstream(junk) << std::string(5000, 'J');
  expect_error<ValueError>([&] { read_metadata(junk); }, "Could not open video: " + junk.string());
}
