#pragma once
// Weights made in memory, for benchmarks at the real shapes and for tests of the network's
// own properties (no files involved).

#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vlm/weights/tensor_source.h"

namespace tovrin::vlm {

// Tensors held by name. get() hands out the stored tensor itself when the type matches.
class MemoryTensorSource final : public TensorSource {
 public:
  void put(const std::string& name, at::Tensor tensor) { tensors_[name] = std::move(tensor); }
  bool contains(const std::string& name) const override { return tensors_.count(name) > 0; }
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype = at::kFloat) const override;
  const std::map<std::string, at::Tensor>& tensors() const { return tensors_; }

 private:
  std::map<std::string, at::Tensor> tensors_;
};

// Every tensor asked for is made on the spot, uniformly random with the spread of a
// fan-in initialisation (matrices) or around a small value (vectors), the same for the same
// name and seed. Nothing is kept, so the network holds the only copy.
class RandomTensorSource final : public TensorSource {
 public:
  explicit RandomTensorSource(std::uint64_t seed = 0) : seed_(seed) {}
  bool contains(const std::string&) const override { return true; }
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype = at::kFloat) const override;

 private:
  std::uint64_t seed_;
};

}  // namespace tovrin::vlm
