#pragma once
// Where the network takes its weights from: a checkpoint (safetensors files) or, for
// benchmarks and tests, tensors made in memory. Every tensor is asked for by its checkpoint
// name and the shape the architecture expects, so a wrong file fails with the tensor's name.

#include <torch/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::vlm {

class TensorSource {
 public:
  virtual ~TensorSource() = default;
  // True when the checkpoint holds a tensor of that name.
  virtual bool contains(const std::string& name) const = 0;
  // The tensor converted to `dtype` on the CPU. Throws tovrin::ModelLoadError naming the
  // tensor when it is missing or its shape differs from `shape`.
  virtual torch::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                            torch::ScalarType dtype = torch::kFloat32) const = 0;
  // The type the tensor is stored in, when the source knows it without reading the values.
  virtual std::optional<torch::ScalarType> stored_type(const std::string& /*name*/) const {
    return std::nullopt;
  }
};

}  // namespace tovrin::vlm
