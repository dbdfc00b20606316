#pragma once
// A scripted stand-in for the vision model, and the stamped test clips it reads.
//
// Every frame of a stamped clip carries a small black-and-white code in its top-left corner:
// the clip's id and the frame's index. The fake model reads that code back from the image it
// is given, so a test can script answers by clip and by frame time (what the scan sees), or
// simply by call order. The code is drawn in cells that scale with the frame, so it survives
// MJPG compression and the scan's frame-size bound.
//
// Header-only; usable from any test that links OpenCV (core, imgproc, videoio).

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tovrin/model/device.h"
#include "tovrin/model/inference.h"
#include "util/errors.h"

namespace tovrin::testing {

// ---------------------------------------------------------------------------------------
// Frame stamps.
//
// The frame is divided into a 16 x 12 grid of cells. Row 0 holds bits 0-11 and row 1 bits
// 12-23 of (clip_id << 16 | frame_index) in columns 0-11 (white = 1); row 2 holds a fixed
// white/black guard pattern that tells stamped frames from any other image.

inline constexpr int STAMP_COLUMNS = 16;
inline constexpr int STAMP_ROWS = 12;
inline constexpr int STAMP_BITS = 24;

struct FrameStamp {
  int clip_id = -1;
  int frame_index = -1;
  bool valid() const { return clip_id >= 0 && frame_index >= 0; }
};

namespace stamp_detail {

inline cv::Rect cell(const cv::Size& size, int column, int row) {
  const int x0 = column * size.width / STAMP_COLUMNS;
  const int x1 = (column + 1) * size.width / STAMP_COLUMNS;
  const int y0 = row * size.height / STAMP_ROWS;
  const int y1 = (row + 1) * size.height / STAMP_ROWS;
  return {x0, y0, x1 - x0, y1 - y0};
}

// The middle half of a cell, away from the compression ringing at its edges.
inline double cell_level(const cv::Mat& grey, int column, int row) {
  const cv::Rect c = cell(grey.size(), column, row);
  const cv::Rect inner(c.x + c.width / 4, c.y + c.height / 4, std::max(1, c.width / 2),
                       std::max(1, c.height / 2));
  return cv::mean(grey(inner))[0];
}

inline bool guard_bit(int column) { return column % 2 == 0; }

}  // namespace stamp_detail

// Draws the stamp onto an 8-bit BGR image (at least 16 x 12 pixels).
inline void draw_stamp(cv::Mat& image, int clip_id, int frame_index) {
  const long code = (static_cast<long>(clip_id & 0xFF) << 16) | (frame_index & 0xFFFF);
  for (int bit = 0; bit < STAMP_BITS; ++bit) {
    const bool on = ((code >> bit) & 1) != 0;
    cv::rectangle(image, stamp_detail::cell(image.size(), bit % 12, bit / 12),
                  on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  for (int column = 0; column < 12; ++column) {
    cv::rectangle(image, stamp_detail::cell(image.size(), column, 2),
                  stamp_detail::guard_bit(column) ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0),
                  cv::FILLED);
  }
}

// Reads a stamp back; an image without one gives an invalid stamp (-1, -1).
inline FrameStamp read_stamp(const cv::Mat& image) {
  if (image.empty() || image.cols < STAMP_COLUMNS || image.rows < STAMP_ROWS) return {};
  cv::Mat grey;
  if (image.channels() == 3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else if (image.channels() == 1) {
    grey = image;
  } else {
    return {};
  }
  for (int column = 0; column < 12; ++column) {
    const double level = stamp_detail::cell_level(grey, column, 2);
    const bool on = level > 128.0;
    if (on != stamp_detail::guard_bit(column) || (level > 64.0 && level < 192.0)) return {};
  }
  long code = 0;
  for (int bit = 0; bit < STAMP_BITS; ++bit) {
    if (stamp_detail::cell_level(grey, bit % 12, bit / 12) > 128.0) code |= 1L << bit;
  }
  return {static_cast<int>(code >> 16), static_cast<int>(code & 0xFFFF)};
}

// Writes an MJPG clip whose frame i carries the stamp (clip_id, i), over a mid-grey scene
// with a bright square that moves in the lower half (so the motion pass finds change). The
// container is AVI whatever the extension: the decoder recognises it by content, so a test
// may name it ".mp4" or ".mkv" too.
inline void write_stamped_clip(const std::filesystem::path& path, int clip_id, int frame_count,
                               double fps = 10.0, cv::Size size = {128, 96}) {
  // The writer picks its container by extension, so other names go through an ".avi" name.
  const bool is_avi = path.extension() == ".avi";
  const std::filesystem::path target =
      is_avi ? path : std::filesystem::path(path.string() + ".tmp.avi");
  cv::VideoWriter writer(target.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  if (!writer.isOpened()) throw std::runtime_error("cannot write test clip " + path.string());
  const int side = std::max(4, size.height / 6);
  for (int i = 0; i < frame_count; ++i) {
    cv::Mat frame(size, CV_8UC3, cv::Scalar(90, 90, 90));
    const int x = (i * 7) % std::max(1, size.width - side);
    cv::rectangle(frame, cv::Rect(x, size.height - side - 2, side, side), cv::Scalar(230, 230, 230),
                  cv::FILLED);
    draw_stamp(frame, clip_id, i);
    writer.write(frame);
  }
  writer.release();
  if (!is_avi) std::filesystem::rename(target, path);
}

// ---------------------------------------------------------------------------------------
// The fake model.

// What the model was asked: the n-th call (0-based over the model's life) and the stamp of
// the image, with the frame's time as index / clip frame rate (-1.0 without a stamp).
struct FakeCall {
  int call_index = 0;
  int clip_id = -1;
  int frame_index = -1;
  double frame_time = -1.0;
  cv::Size image_size;
};

// One scripted reply: an answer text, a thrown failure, or GPU memory exhaustion.
struct FakeAnswer {
  enum class Kind { text, failure, out_of_memory };
  Kind kind = Kind::text;
  std::string text;
  double inference_seconds = 0.01;

  // A well-formed answer in the model's JSON shape.
  static FakeAnswer observation(std::string_view status, std::string_view confidence,
                                std::string_view description = "A quiet scene.",
                                double inference_seconds = 0.01) {
    std::string json = "{\"person_status\": \"" + std::string(status) +
                       "\", \"assessment_confidence\": \"" + std::string(confidence) +
                       "\", \"description\": \"" + std::string(description) + "\"}";
    return {Kind::text, std::move(json), inference_seconds};
  }
  // Any answer text, exactly as given.
  static FakeAnswer raw(std::string text, double inference_seconds = 0.01) {
    return {Kind::text, std::move(text), inference_seconds};
  }
  // analyse_frame throws RuntimeError with this message.
  static FakeAnswer failure(std::string message) {
    return {Kind::failure, std::move(message), 0.0};
  }
  // analyse_frame throws CudaOutOfMemoryError.
  static FakeAnswer out_of_memory(std::string message = "CUDA out of memory.") {
    return {Kind::out_of_memory, std::move(message), 0.0};
  }
};

using FakeScript = std::function<FakeAnswer(const FakeCall&)>;

// The same answer for every frame.
inline FakeScript always(FakeAnswer answer) {
  return [answer = std::move(answer)](const FakeCall&) { return answer; };
}

// The answers in call order; `after` for every call past the list.
inline FakeScript in_call_order(std::vector<FakeAnswer> answers,
                                FakeAnswer after = FakeAnswer::observation("absent", "high")) {
  return [answers = std::move(answers), after = std::move(after)](const FakeCall& call) {
    return call.call_index < static_cast<int>(answers.size())
               ? answers[static_cast<std::size_t>(call.call_index)]
               : after;
  };
}

// Everything the models of one factory saw and did; shared between the test and the models
// (which the scan owns and destroys). Thread-safe, so a window test may read it while a scan
// runs on a worker.
class FakeModelLog {
 public:
  struct FactoryCall {
    std::string model_name;
    std::string device;
    std::string preset;
  };

  int factory_calls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(factory_.size());
  }
  std::vector<FactoryCall> factory_arguments() const {
    std::lock_guard lock(mutex_);
    return factory_;
  }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int call_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(calls_.size());
  }
  int close_calls() const {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }
  // Frames given to a model after close(): always a fault.
  int calls_after_close() const {
    std::lock_guard lock(mutex_);
    return calls_after_close_;
  }
  int models_alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
  }

  // Used by the fake itself.
  void record_factory(FactoryCall call) {
    std::lock_guard lock(mutex_);
    factory_.push_back(std::move(call));
  }
  void record_call(const FakeCall& call, bool closed) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (closed) ++calls_after_close_;
  }
  void record_close() {
    std::lock_guard lock(mutex_);
    ++close_calls_;
  }
  void record_alive(int delta) {
    std::lock_guard lock(mutex_);
    alive_ += delta;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FactoryCall> factory_;
  std::vector<FakeCall> calls_;
  int close_calls_ = 0;
  int calls_after_close_ = 0;
  int alive_ = 0;
};

inline DeviceInfo fake_cpu_device() {
  return DeviceInfo{.requested = "auto",
                    .device = "cpu",
                    .device_type = "cpu",
                    .device_index = std::nullopt,
                    .device_name = "CPU",
                    .torch_dtype = "float32",
                    .total_vram_bytes = std::nullopt};
}

class FakeVisionModel final : public VisionModel {
 public:
  FakeVisionModel(FakeScript script, std::shared_ptr<FakeModelLog> log,
                  DeviceInfo device = fake_cpu_device(), double clip_fps = 10.0)
      : script_(std::move(script)),
        log_(std::move(log)),
        device_(std::move(device)),
        clip_fps_(clip_fps) {
    log_->record_alive(1);
  }
  ~FakeVisionModel() override { log_->record_alive(-1); }
  FakeVisionModel(const FakeVisionModel&) = delete;
  FakeVisionModel& operator=(const FakeVisionModel&) = delete;

  const DeviceInfo& device_info() const override { return device_; }

  InferenceResult analyse_frame(const cv::Mat& frame_bgr) override {
    const FrameStamp stamp = read_stamp(frame_bgr);
    const FakeCall call{
        .call_index = next_call_++,
        .clip_id = stamp.clip_id,
        .frame_index = stamp.frame_index,
        .frame_time = stamp.valid() ? stamp.frame_index / clip_fps_ : -1.0,
        .image_size = frame_bgr.size(),
    };
    log_->record_call(call, closed_);
    const FakeAnswer answer = script_(call);
    switch (answer.kind) {
      case FakeAnswer::Kind::failure:
        throw RuntimeError(answer.text);
      case FakeAnswer::Kind::out_of_memory:
        throw CudaOutOfMemoryError(answer.text);
      case FakeAnswer::Kind::text:
        break;
    }
    return InferenceResult{.raw_response = answer.text,
                           .inference_seconds = answer.inference_seconds,
                           .peak_gpu_memory_bytes = std::nullopt};
  }

  void close() override {
    closed_ = true;
    log_->record_close();
  }

 private:
  FakeScript script_;
  std::shared_ptr<FakeModelLog> log_;
  DeviceInfo device_;
  double clip_fps_;
  int next_call_ = 0;
  bool closed_ = false;
};

struct FakeFactoryOptions {
  DeviceInfo device = fake_cpu_device();
  // Frame rate of the stamped clips, to turn frame indices into times.
  double clip_fps = 10.0;
  // Runs inside the factory before the model exists (for example to set a cancel flag
  // while the model "loads").
  std::function<void()> on_load;
  // When set, the factory throws this instead of building a model.
  std::exception_ptr load_error;
};

// A factory that records its arguments and builds FakeVisionModels sharing `log`.
inline ModelFactory fake_model_factory(FakeScript script, std::shared_ptr<FakeModelLog> log,
                                       FakeFactoryOptions options = {}) {
  return [script = std::move(script), log = std::move(log), options = std::move(options)](
             const std::string& model_name, const std::string& device,
             const std::string& preset) -> std::unique_ptr<VisionModel> {
    log->record_factory({model_name, device, preset});
    if (options.on_load) options.on_load();
    if (options.load_error) std::rethrow_exception(options.load_error);
    return std::make_unique<FakeVisionModel>(script, log, options.device, options.clip_fps);
  };
}

}  // namespace tovrin::testing
