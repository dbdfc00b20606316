#include "tovrin/model/device.h"

#include "util/text.h"

#include <torch/cuda.h>

#include <algorithm>
#include <string_view>

#ifdef TOVRIN_WITH_CUDA
#include <ATen/cuda/CUDAContext.h>
#endif

namespace tovrin {
namespace {

constexpr const char* kFormMessage = "Device must be one of: auto, cpu, cuda, cuda:0, cuda:1, ...";

class LibTorchCudaQueries final : public CudaQueries {
 public:
  bool is_available() const override { return torch::cuda::is_available(); }
  int device_count() const override { return static_cast<int>(torch::cuda::device_count()); }
#ifdef TOVRIN_WITH_CUDA
  std::string device_name(int index) const override {
    return at::cuda::getDeviceProperties(index)->name;
  }
  std::int64_t total_memory(int index) const override {
    return static_cast<std::int64_t>(at::cuda::getDeviceProperties(index)->totalGlobalMem);
  }
  // LibTorch's own rule: the current device (not `index`) of compute capability 8 or newer.
  bool is_bf16_supported(int /*index*/) const override {
    return at::cuda::getCurrentDeviceProperties()->major >= 8;
  }
#else
  // A LibTorch without CUDA never reports a device, so these are never reached after
  // is_available() answered false; they answer safely anyway.
  std::string device_name(int /*index*/) const override { return "CUDA device"; }
  std::int64_t total_memory(int /*index*/) const override { return 0; }
  bool is_bf16_supported(int /*index*/) const override { return false; }
#endif
};

// The request is trimmed of Unicode white space and lower-cased; only ASCII forms are
// accepted afterwards, so ASCII lower-casing loses nothing.
std::string normalise(const std::string& requested) {
  return ascii_lower(strip_unicode_space(requested));
}

DeviceInfo cpu_record(const std::string& choice) {
  return DeviceInfo{.requested = choice,
                    .device = "cpu",
                    .device_type = "cpu",
                    .device_index = std::nullopt,
                    .device_name = "CPU",
                    .torch_dtype = "float32",
                    .total_vram_bytes = std::nullopt};
}

}  // namespace

const CudaQueries& default_cuda_queries() {
  static const LibTorchCudaQueries queries;
  return queries;
}

DeviceInfo select_device(const std::string& requested, const CudaQueries& cuda) {
  const std::string choice = normalise(requested);

  // Digits after "cuda:", leading zeros removed ("0" for all zeros); empty for auto/cuda.
  std::string digits;
  const bool is_named = choice == "cpu" || choice == "auto" || choice == "cuda";
  if (!is_named) {
    constexpr std::string_view prefix = "cuda:";
    const bool numbered =
        choice.size() > prefix.size() && choice.starts_with(prefix) &&
        std::all_of(choice.begin() + static_cast<std::ptrdiff_t>(prefix.size()), choice.end(),
                    [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (!numbered) throw DeviceSelectionError(kFormMessage);
    digits = choice.substr(prefix.size());
    const std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
  }

  if (choice == "cpu") return cpu_record(choice);
  if (!cuda.is_available()) {
    if (choice == "auto") return cpu_record(choice);
    throw DeviceSelectionError("CUDA device '" + choice +
                               "' was requested, but PyTorch reports CUDA is unavailable.");
  }

  const int count = cuda.device_count();
  // A number of any length is accepted by the form; anything past nine digits cannot name
  // a device, and must not overflow on the way to the index message.
  int index = 0;
  bool in_range = true;
  if (!digits.empty()) {
    if (digits.size() > 9) {
      in_range = false;
    } else {
      index = std::stoi(digits);
    }
  }
  if (!in_range || index < 0 || index >= count) {
    const std::string shown = digits.empty() ? std::to_string(index) : digits;
    throw DeviceSelectionError("CUDA device index " + shown + " is invalid; PyTorch reports " +
                               std::to_string(count) + " CUDA device(s).");
  }

  const std::int64_t total = cuda.total_memory(index);
  const std::string name = cuda.device_name(index);
  const bool bf16 = cuda.is_bf16_supported(index);
  return DeviceInfo{.requested = choice,
                    .device = "cuda:" + std::to_string(index),
                    .device_type = "cuda",
                    .device_index = index,
                    .device_name = name,
                    .torch_dtype = bf16 ? "bfloat16" : "float16",
                    .total_vram_bytes = total};
}

}  // namespace tovrin
