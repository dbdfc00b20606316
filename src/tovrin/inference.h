#pragma once
// The vision model behind three operations: build (through a factory), analyse_frame and
// close. The scan knows only this interface; GemmaVisionModel is the real adapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tovrin/device.h"
#include "tovrin/util/errors.h"

namespace tovrin {

inline constexpr const char* DEFAULT_MODEL_NAME = "google/gemma-3-4b-it";

// The fixed question asked about every frame (14 lines, each ending with a line feed).
extern const char* const PROMPT;

struct InferenceResult {
  std::string raw_response;
  double inference_seconds = 0.0;
  std::optional<std::int64_t> peak_gpu_memory_bytes;
};

class VisionModel {
 public:
  virtual ~VisionModel() = default;
  virtual const DeviceInfo& device_info() const = 0;
  // `frame_bgr`: 8-bit, three-channel, blue-green-red. Throws CudaOutOfMemoryError on GPU
  // memory exhaustion.
  virtual InferenceResult analyse_frame(const cv::Mat& frame_bgr) = 0;
  // Releases the model; safe to call more than once.
  virtual void close() = 0;
};

// Called exactly once per scan with (model_name, device, preset).
using ModelFactory = std::function<std::unique_ptr<VisionModel>(
    const std::string& model_name, const std::string& device, const std::string& preset)>;

// Builds the real adapter (GemmaVisionModel).
std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& model_name,
                                                      const std::string& device,
                                                      const std::string& preset);

// The scan's default factory: build_gemma_vision_model.
ModelFactory default_model_factory();

}  // namespace tovrin
