// Makes what a new user brings to the desktop walk-through (scripts/desktop-walkthrough.sh):
//
//   walkthrough_fixture ROOT
//
// a temporary model-hub cache in ROOT/hub holding a tiny Gemma 3 under the window's model
// id, and a few short clips in ROOT/clips; prints the number of clips. Exit status 0, 77 when
// the Gemma 3 tokenizer was not fetched (scripts/fetch-test-data.sh), 1 on failure.
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/tiny_gemma.h"
#include "tovrin/model/inference.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkip = 77;

struct Clip {
  const char* name;
  cv::Scalar ground;  // background colour, BGR
};

// Short, small clips with a bright block crossing the picture, so that motion scoring has
// something to find; each clip has its own background so the evidence frames differ.
const Clip kClips[] = {
    {"front_door.avi", cv::Scalar(70, 60, 50)},
    {"loading_bay.avi", cv::Scalar(40, 80, 60)},
    {"car_park.avi", cv::Scalar(90, 50, 80)},
};

void write_clip(const fs::path& path, const cv::Scalar& ground) {
  constexpr int kWidth = 160, kHeight = 120, kFrames = 12;
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 6.0,
                         cv::Size(kWidth, kHeight));
  if (!writer.isOpened()) throw std::runtime_error("cannot write clip " + path.string());
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3, ground);
    const int x = 10 + i * (kWidth - 50) / kFrames;
    cv::rectangle(frame, cv::Rect(x, 40, 30, 60), cv::Scalar(220, 220, 220), cv::FILLED);
    writer.write(frame);
  }
}

int make_fixture(const fs::path& root) {
  if (!tovrin::testing::have_gemma3_tokenizer()) {
    std::cerr << "the Gemma 3 tokenizer was not fetched into "
              << tovrin::testing::gemma3_tokenizer_dir().string()
              << " (scripts/fetch-test-data.sh)\n";
    return kSkip;
  }
  tovrin::testing::make_tiny_gemma_snapshot(root / "hub", tovrin::DEFAULT_MODEL_NAME);
  fs::create_directories(root / "clips");
  for (const Clip& clip : kClips) write_clip(root / "clips" / clip.name, clip.ground);
  std::cout << std::size(kClips) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: walkthrough_fixture ROOT\n";
    return 2;
  }
  try {
    return make_fixture(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "walkthrough_fixture: " << error.what() << "\n";
    return 1;
  }
}
