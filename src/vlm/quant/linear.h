#pragma once
// The network's weight matrices: dense in the compute type; for float32 arithmetic on the
// CPU kept as the checkpoint's bfloat16 (widened as they are used) or as blockwise 8-bit
// values; or NF4 codes that are expanded to the compute type for each product. Weights are
// read from a TensorSource by checkpoint name, so the loader names any tensor that is missing
// or has the wrong shape.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vlm/quant/int8.h"
#include "vlm/quant/nf4.h"
#include "vlm/weights/tensor_source.h"

namespace tovrin::vlm {

struct WeightOptions {
  at::ScalarType dtype = at::kFloat;
  at::Device device = at::kCPU;
  // Store the linear layers' matrices as NF4 (norms, embeddings and biases stay dense).
  bool nf4 = false;
  // Float32 arithmetic on the CPU: keep matrices stored in bfloat16 as they are (and narrow
  // float32 ones to bfloat16 when that loses nothing) rather than widen them at load.
  bool keep_bfloat16 = false;
  // Float32 arithmetic on the CPU: the matrices (and the tied embedding) as blockwise 8-bit
  // values, quantised at load.
  bool int8 = false;
  // The vision tower's and projector's compute type when it differs from the text model's
  // (8-bit text weights keep the vision side as it was: bfloat16 where that is native).
  std::optional<at::ScalarType> vision_dtype;

  // What the vision tower and projector load with: never 8-bit.
  WeightOptions for_vision() const {
    WeightOptions v = *this;
    v.int8 = false;
    if (vision_dtype) v.dtype = *vision_dtype;
    v.vision_dtype.reset();
    return v;
  }
};

// One tensor in the compute type on the compute device.
at::Tensor load_dense(const TensorSource& source, const std::string& name,
                      const std::vector<std::int64_t>& shape, const WeightOptions& options);

// The matrix `name` [rows, cols] as options keep matrices: in the compute type, or (float32
// arithmetic with keep_bfloat16) in bfloat16 when it is stored so or narrows exactly.
at::Tensor load_matrix(const TensorSource& source, const std::string& name,
                       const std::vector<std::int64_t>& shape, const WeightOptions& options);

// y = x W^T (+ b) with W [out, in] as the checkpoint stores it.
class Linear {
 public:
  Linear() = default;
  static Linear load(const TensorSource& source, const std::string& prefix, std::int64_t out,
                     std::int64_t in, bool bias, const WeightOptions& options);

  at::Tensor operator()(const at::Tensor& x) const;
  // Rows `ids` of W in the compute type (a tied embedding's lookup).
  at::Tensor rows(const at::Tensor& ids) const;

  std::int64_t out_features() const { return out_; }
  std::int64_t in_features() const { return in_; }
  bool quantised() const { return nf4_.has_value() || int8_.has_value(); }
  std::int64_t weight_bytes() const;

 private:
  at::Tensor weight_;
  at::Tensor bias_;
  std::optional<Nf4Tensor> nf4_;
  std::optional<Int8Matrix> int8_;
  at::ScalarType dtype_ = at::kFloat;
  std::int64_t out_ = 0;
  std::int64_t in_ = 0;
};

}  // namespace tovrin::vlm
