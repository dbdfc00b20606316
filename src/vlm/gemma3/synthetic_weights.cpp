#include "vlm/gemma3/synthetic_weights.h"

#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "util/errors.h"

namespace tovrin::vlm {

at::Tensor MemoryTensorSource::get(const std::string& name, const std::vector<std::int64_t>& shape,
                                   at::ScalarType dtype) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw ModelLoadError("Tensor '" + name + "' is missing");
  if (it->second.sizes().vec() != shape) {
    throw ModelLoadError("Tensor '" + name + "' has the wrong shape");
  }
  return it->second.scalar_type() == dtype ? it->second : it->second.to(dtype);
}

at::Tensor RandomTensorSource::get(const std::string& name, const std::vector<std::int64_t>& shape,
                                   at::ScalarType dtype) const {
  auto gen = at::detail::createCPUGenerator(seed_ ^ std::hash<std::string>{}(name));
  double low = -0.1;
  double high = 0.1;
  if (shape.size() >= 2) {
    std::int64_t numel = 1;
    for (const auto size : shape) numel *= size;
    const double fan_in = static_cast<double>(numel / shape[0]);
    high = std::sqrt(3.0 / fan_in);
    low = -high;
  }
  if (dtype == at::kFloat || shape.empty()) {
    auto t = at::empty(shape, at::TensorOptions(at::kFloat)).uniform_(low, high, gen);
    // Values a checkpoint stored in a narrower type can hold.
    if (stored_ != at::kFloat && dtype == at::kFloat) return t.to(stored_).to(at::kFloat);
    return dtype == at::kFloat ? t : t.to(dtype);
  }
  // Other types in slices of rows, so that no float32 copy of a large tensor (the embedding
  // is 2.7 GB in float32) is ever held beside it.
  auto out = at::empty(shape, at::TensorOptions(dtype));
  const auto row = shape[0] > 0 ? out.numel() / shape[0] : 0;
  const auto step = std::max<std::int64_t>(1, (std::int64_t{1} << 24) / std::max<std::int64_t>(1, row));
  for (std::int64_t r = 0; r < shape[0]; r += step) {
    auto slice = out.narrow(0, r, std::min(step, shape[0] - r));
    slice.copy_(at::empty(slice.sizes(), at::TensorOptions(at::kFloat)).uniform_(low, high, gen));
  }
  return out;
}

}  // namespace tovrin::vlm
