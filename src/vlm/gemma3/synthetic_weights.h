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
  std::optional<at::ScalarType> stored_type(const std::string& name) const override {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) return std::nullopt;
    return it->second.scalar_type();
  }
  const std::map<std::string, at::Tensor>& tensors() const { return tensors_; }

 private:
  std::map<std::string, at::Tensor> tensors_;
};

// Every tensor asked for is made on the spot, uniformly random with the spread of a
// fan-in initialisation (matrices) or around a small value (vectors), the same for the same
// name and seed. Nothing is kept, so the network holds the only copy.
class RandomTensorSource final : public TensorSource {
 public:
  // `stored`: the type the tensors count as stored in (the published checkpoint's bfloat16
  // unless told otherwise), so that loaders that keep the stored form keep it here too.
  explicit RandomTensorSource(std::uint64_t seed = 0, at::ScalarType stored = at::kBFloat16)
      : seed_(seed), stored_(stored) {}
  bool contains(const std::string&) const override { return true; }
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype = at::kFloat) const override;
  std::optional<at::ScalarType> stored_type(const std::string&) const override { return stored_; }

 private:
  std::uint64_t seed_;
  at::ScalarType stored_;
};

}  // namespace tovrin::vlm
