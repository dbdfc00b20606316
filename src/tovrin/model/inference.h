#pragma once
// The vision model behind three operations: build (through a factory), analyse_frame and
// close. The scan knows only this interface; GemmaVisionModel is the real adapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tovrin/model/cpu_precision.h"
#include "tovrin/model/device.h"
#include "util/errors.h"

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
  // A remark about how the loaded model runs that the operator should read once (empty when
  // there is nothing to say).
  virtual std::string load_notice() const { return {}; }
};

// The line that announces the loaded model: "Using {device} ({device_name})", with the
// precision added on the CPU when it is not float32 ("Using cpu (CPU, bfloat16)"), and the
// model's load notice after it. With `cpu_threads` above 0 and the model on the CPU, the
// count follows the parenthesis ("Using cpu (CPU) on 8 threads"): the terminal's line says
// it, the window's line stays as it is.
std::string model_loaded_message(const VisionModel& model, int cpu_threads = 0);

// The threads the CPU runtime computes on now (after a model has loaded: the count it uses).
int cpu_threads_in_use();

// Called exactly once per scan with (model_name, device, preset).
using ModelFactory = std::function<std::unique_ptr<VisionModel>(
    const std::string& model_name, const std::string& device, const std::string& preset)>;

// The real adapter: Gemma 3 on Tovrin's own LibTorch runtime, its files taken from the
// model-hub cache (fetched into it with the stored hub login when missing).
class GemmaVisionModel final : public VisionModel {
 public:
  // Selects the device (DeviceSelectionError passes through), checks the preset against it
  // and loads the processor and the model. Throws ValueError for an unknown preset on a GPU,
  // ModelLoadError when the model cannot be loaded, CudaOutOfMemoryError when the GPU runs
  // out of memory while loading. `cuda` answers the device questions (tests pass a fake).
  // `cpu_precision` applies only when the device is the CPU, and then shows in
  // device_info().torch_dtype.
  explicit GemmaVisionModel(const std::string& model_name = DEFAULT_MODEL_NAME,
                            const std::string& device = "auto", const std::string& preset = "safe",
                            const CudaQueries& cuda = default_cuda_queries(),
                            CpuPrecision cpu_precision = CpuPrecision::FLOAT32);
  // The same with the precision as text (float32, bfloat16, int8 or auto); ValueError "The
  // CPU precision must be ..." for any other text.
  GemmaVisionModel(const std::string& model_name, const std::string& device,
                   const std::string& preset, const CudaQueries& cuda,
                   const std::string& cpu_precision);
  ~GemmaVisionModel() override;
  GemmaVisionModel(const GemmaVisionModel&) = delete;
  GemmaVisionModel& operator=(const GemmaVisionModel&) = delete;

  const std::string& model_name() const { return model_name_; }
  const DeviceInfo& device_info() const override { return device_info_; }
  const std::string& preset() const { return preset_; }
  // True between a successful build and close().
  bool loaded() const;

  InferenceResult analyse_frame(const cv::Mat& frame_bgr) override;
  void close() override;
  std::string load_notice() const override { return load_notice_; }

 private:
  struct Runtime;
  // On the selected device, with auto already resolved for this processor.
  GemmaVisionModel(const std::string& model_name, DeviceInfo device, const std::string& preset,
                   CpuPrecision resolved);
  void load();
  std::string model_name_;
  DeviceInfo device_info_;
  std::string preset_;
  std::string load_notice_;
  std::unique_ptr<Runtime> runtime_;
};

// Builds the real adapter (GemmaVisionModel) with the CPU precision `cpu_precision`.
std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& model_name,
                                                      const std::string& device,
                                                      const std::string& preset,
                                                      CpuPrecision cpu_precision);

// Builds the real adapter with the CPU precision of TOVRIN_CPU_PRECISION (float32 when unset);
// a bad value there is a ValueError.
std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& model_name,
                                                      const std::string& device,
                                                      const std::string& preset);

// The scan's default factory: build_gemma_vision_model, precision from the environment.
ModelFactory default_model_factory();

// The real adapter with a CPU precision chosen by the caller (the command line's option).
ModelFactory model_factory_with_cpu_precision(CpuPrecision cpu_precision);

}  // namespace tovrin
