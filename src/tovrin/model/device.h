#pragma once
// Turns the operator's device request into one concrete compute device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/errors.h"

namespace tovrin {

struct DeviceInfo {
  std::string requested;
  std::string device;
  std::string device_type;
  std::optional<int> device_index;
  std::string device_name;
  std::string torch_dtype;
  std::optional<std::int64_t> total_vram_bytes;
};

// Every question the selection asks about CUDA. The default asks LibTorch; tests pass a
// fake machine.
class CudaQueries {
 public:
  virtual ~CudaQueries() = default;
  virtual bool is_available() const = 0;
  virtual int device_count() const = 0;
  virtual std::string device_name(int index) const = 0;
  virtual std::int64_t total_memory(int index) const = 0;
  virtual bool is_bf16_supported(int index) const = 0;
};

// LibTorch's answers.
const CudaQueries& default_cuda_queries();

DeviceInfo select_device(const std::string& requested = "auto",
                         const CudaQueries& cuda = default_cuda_queries());

}  // namespace tovrin
