#pragma once
// Clips made at test time (in a testing::TempFolder) and a scripted capture for behaviour that real files cannot
// produce on demand.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/temp_folder.h"
#include "tovrin/video/video.h"

namespace tovrin::test {

// A uniformly coloured BGR image.
cv::Mat solid(int width, int height, int grey);

// Writes a clip with cv::VideoWriter (FFmpeg back end). `frame_at(i)` gives frame i.
// Returns false when the installed OpenCV cannot write this container/codec pair.
bool write_clip(const std::filesystem::path& path, const std::string& fourcc, double fps, int width,
                int height, int frame_count, const std::function<cv::Mat(int)>& frame_at);

// Writes a Motion-JPEG AVI by hand so that frames may change size part-way, which
// cv::VideoWriter refuses to do.
// `claimed_frames` (when above the frame count) is the count its header gives, as a
// recorder that writes its header ahead of the footage leaves it.
void write_mjpeg_avi(const std::filesystem::path& path, double fps,
                     const std::vector<cv::Mat>& frames, std::uint32_t claimed_frames = 0);

// What a scripted capture did, shared with the test after the capture is gone.
struct CaptureLog {
  int opens = 0;
  int releases = 0;
  int reads = 0;
  std::vector<double> seeks_msec;
};

struct CaptureScript {
  bool opens = true;
  double frame_rate = 25.0;
  double frame_count = 100.0;
  // The frame at a time in seconds (the seek target for the first read after a seek,
  // otherwise index / frame_rate); std::nullopt makes the read fail.
  std::function<std::optional<cv::Mat>(double seconds)> frame_at;
  // CAP_PROP_POS_MSEC after reading the frame at `seconds`; default seconds * 1000.
  std::function<double(double seconds)> position_msec;
};

// An opener whose captures follow `script` and record into `log`.
CaptureOpener scripted_opener(CaptureScript script, std::shared_ptr<CaptureLog> log);

}  // namespace tovrin::test
