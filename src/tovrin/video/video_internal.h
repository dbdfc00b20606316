#pragma once
// Helpers shared by the video module's source files; not part of the public interface.

#include <filesystem>
#include <memory>
#include <string>

#include "tovrin/video/video.h"
#include "util/path_text.h"

namespace tovrin::video_detail {

// Opens the clip through `open_capture` (cv::VideoCapture when empty) and fails with
// "Could not open video: {video_path}" when it did not open.
std::unique_ptr<ClipCapture> open_or_throw(const std::filesystem::path& video_path,
                                           const CaptureOpener& open_capture);

// Releases a capture on every way out of a scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(ClipCapture& capture) : capture_(capture) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { capture_.release(); }

 private:
  ClipCapture& capture_;
};

}  // namespace tovrin::video_detail
