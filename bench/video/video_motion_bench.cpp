// How much the motion pass costs on top of the seeks and decodes it needs anyway, and whether
// its memory stays flat as clips get longer.
//
//   video_motion_bench [clip folder]
//
// Generates (once) 2- and 10-minute 1280x720 clips with a moving block over a textured
// background, then:
//   1. times the 10-minute motion pass against the same grid of seeks and decodes alone,
//      alternating the two and keeping the best of each run;
//   2. runs the motion pass in a fresh child process for each clip and reports its peak
//      resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tovrin/video/video.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFps = 15.0;

fs::path ensure_clip(const fs::path& folder, int minutes) {
  const fs::path path = folder / ("motion-" + std::to_string(minutes) + "min-720p.mp4");
  if (fs::exists(path)) return path;
  fs::create_directories(folder);
  const fs::path partial = folder / ("partial-" + path.filename().string());
  cv::VideoWriter writer(partial.string(), cv::CAP_FFMPEG,
                         cv::VideoWriter::fourcc('m', 'p', '4', 'v'), kFps,
                         cv::Size(kWidth, kHeight));
  if (!writer.isOpened()) {
    std::cerr << "cannot write " << partial << "\n";
    std::exit(1);
  }
  cv::Mat background(kHeight, kWidth, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(background, cv::RNG::UNIFORM, 40, 120);
  cv::GaussianBlur(background, background, cv::Size(9, 9), 0);
  const int frames = static_cast<int>(minutes * 60 * kFps);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = background.clone();
    // A block that crosses the picture every 20 s and rests for the 20 s after.
    const double phase = std::fmod(i / kFps, 40.0);
    if (phase < 20.0) {
      const int x = static_cast<int>(phase / 20.0 * (kWidth - 200));
      cv::rectangle(frame, cv::Rect(x, 260, 200, 200), cv::Scalar(230, 230, 230), cv::FILLED);
    }
    writer.write(frame);
  }
  writer.release();
  fs::rename(partial, path);
  std::cerr << "generated " << path << " (" << frames << " frames) in "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
  return path;
}

// The motion pass's unavoidable work: one seek and one decode per grid time.
std::size_t seeks_and_decodes(const fs::path& clip, const tovrin::VideoMetadata& metadata) {
  cv::VideoCapture capture(clip.string());
  const auto points = static_cast<std::int64_t>(std::ceil(metadata.duration_seconds / 0.5));
  std::size_t decoded = 0;
  for (std::int64_t i = 0; i < points; ++i) {
    capture.set(cv::CAP_PROP_POS_MSEC, static_cast<double>(i) * 0.5 * 1000.0);
    cv::Mat frame;
    if (capture.read(frame)) ++decoded;
  }
  return decoded;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <typename F>
double seconds_of(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  if (argc == 3 && std::string(argv[1]) == "--peak-memory") {
    const fs::path clip = argv[2];
    const tovrin::VideoMetadata metadata = tovrin::read_metadata(clip);
    const long before = peak_rss_kib();
    const auto scores = tovrin::motion_scores(clip, metadata);
    std::printf("%ld %ld %zu\n", before, peak_rss_kib(), scores.size());
    return 0;
  }

  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(TOVRIN_BENCH_CLIP_DIR);
  const fs::path short_clip = ensure_clip(folder, 2);
  const fs::path long_clip = ensure_clip(folder, 10);
  const tovrin::VideoMetadata metadata = tovrin::read_metadata(long_clip);
  std::cout << "clip: " << long_clip << ", " << metadata.frame_count << " frames at "
            << metadata.frame_rate << " fps, " << metadata.duration_seconds << " s\n";

  double best_baseline = 1e300;
  double best_motion = 1e300;
  std::size_t scores = 0;
  std::size_t decoded = 0;
  for (int round = 0; round < 3; ++round) {
    const double baseline = seconds_of([&] { decoded = seeks_and_decodes(long_clip, metadata); });
    const double motion =
        seconds_of([&] { scores = tovrin::motion_scores(long_clip, metadata).size(); });
    std::cout << "round " << round + 1 << ": seeks+decodes " << baseline << " s, motion pass "
              << motion << " s, ratio " << motion / baseline << std::endl;
    best_baseline = std::min(best_baseline, baseline);
    best_motion = std::min(best_motion, motion);
  }
  std::cout << "grid points decoded: " << decoded << ", scores: " << scores << "\n";
  std::cout << "best: seeks+decodes " << best_baseline << " s, motion pass " << best_motion
            << " s, ratio " << best_motion / best_baseline << " (target <= 1.3)\n";

  for (const fs::path& clip : {short_clip, long_clip}) {
    const std::string command =
        "'" + std::string(argv[0]) + "' --peak-memory '" + clip.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    long before = 0, peak = 0;
    std::size_t count = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%ld %ld %zu", &before, &peak, &count) != 3) {
      std::cerr << "memory run failed for " << clip << "\n";
      return 1;
    }
    pclose(pipe);
    std::cout << "peak memory, " << clip.filename().string() << ": " << peak / 1024.0
              << " MiB (before the pass " << before / 1024.0 << " MiB, growth "
              << (peak - before) / 1024.0 << " MiB, " << count << " scores)\n";
  }
  return 0;
}
