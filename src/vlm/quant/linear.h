#pragma once
// The network's weight matrices: dense in the compute type, or NF4 codes that are expanded
// to the compute type for each product. Weights are read from a TensorSource by checkpoint
// name, so the loader names any tensor that is missing or has the wrong shape.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vlm/quant/nf4.h"
#include "vlm/weights/tensor_source.h"

namespace tovrin::vlm {

struct WeightOptions {
  at::ScalarType dtype = at::kFloat;
  at::Device device = at::kCPU;
  // Store the linear layers' matrices as NF4 (norms, embeddings and biases stay dense).
  bool nf4 = false;
};

// One tensor in the compute type on the compute device.
at::Tensor load_dense(const TensorSource& source, const std::string& name,
                      const std::vector<std::int64_t>& shape, const WeightOptions& options);

// y = x W^T (+ b) with W [out, in] as the checkpoint stores it.
class Linear {
 public:
  Linear() = default;
  static Linear load(const TensorSource& source, const std::string& prefix, std::int64_t out,
                     std::int64_t in, bool bias, const WeightOptions& options);

  at::Tensor operator()(const at::Tensor& x) const;

  std::int64_t out_features() const { return out_; }
  std::int64_t in_features() const { return in_; }
  bool quantised() const { return nf4_.has_value(); }
  std::int64_t weight_bytes() const;

 private:
  at::Tensor weight_;
  at::Tensor bias_;
  std::optional<Nf4Tensor> nf4_;
  at::ScalarType dtype_ = at::kFloat;
  std::int64_t out_ = 0;
  std::int64_t in_ = 0;
};

}  // namespace tovrin::vlm
