#include "vlm/quant/linear.h"

#include "vlm/ops/parallel_products.h"
#include "vlm/ops/widening_products.h"

namespace tovrin::vlm {

at::Tensor load_dense(const TensorSource& source, const std::string& name,
                      const std::vector<std::int64_t>& shape, const WeightOptions& options) {
  auto t = source.get(name, shape, options.dtype);
  if (t.device() != options.device) t = t.to(options.device);
  return t;
}

at::Tensor load_matrix(const TensorSource& source, const std::string& name,
                       const std::vector<std::int64_t>& shape, const WeightOptions& options) {
  const bool keep = options.keep_bfloat16 && options.dtype == at::kFloat &&
                    options.device.is_cpu() && shape.size() == 2;
  if (!keep) return load_dense(source, name, shape, options);
  const auto stored = source.stored_type(name);
  if (stored == at::kBFloat16) return source.get(name, shape, at::kBFloat16);
  if (stored && *stored != at::kFloat) return load_dense(source, name, shape, options);
  // A float32 matrix is narrowed only when every value survives the round trip.
  auto dense = source.get(name, shape, at::kFloat);
  auto narrow = dense.to(at::kBFloat16);
  if (at::equal(narrow.to(at::kFloat), dense)) return narrow;
  return dense;
}

Linear Linear::load(const TensorSource& source, const std::string& prefix, std::int64_t out,
                    std::int64_t in, bool bias, const WeightOptions& options) {
  Linear l;
  l.out_ = out;
  l.in_ = in;
  l.dtype_ = options.dtype;
  const auto name = prefix + ".weight";
  if (options.nf4) {
    // Quantise from the float32 values, one matrix at a time, so only one dense copy lives.
    auto dense = source.get(name, {out, in}, at::kFloat).to(options.device);
    l.nf4_ = nf4_quantise(dense);
  } else if (options.int8 && options.dtype == at::kFloat && options.device.is_cpu()) {
    const auto stored = source.stored_type(name);
    const auto read = stored == at::kBFloat16 ? at::kBFloat16 : at::kFloat;
    // A checkpoint reads a large matrix into memory of its own, freed once quantised.
    l.int8_ = int8_quantise(source.get(name, {out, in}, read));
  } else {
    l.weight_ = load_matrix(source, name, {out, in}, options);
  }
  if (bias) l.bias_ = load_dense(source, prefix + ".bias", {out}, options);
  return l;
}

std::int64_t Linear::weight_bytes() const {
  std::int64_t bytes = nf4_    ? nf4_->storage_bytes()
                       : int8_ ? int8_->storage_bytes()
                               : weight_.numel() * weight_.element_size();
  if (bias_.defined()) bytes += bias_.numel() * bias_.element_size();
  return bytes;
}

at::Tensor Linear::operator()(const at::Tensor& x) const {
  const auto flat = x.dim() == 2 ? x : x.reshape({-1, in_});
  at::Tensor y;
  if (int8_) {
    y = widening_linear_product(flat.to(at::kFloat), int8_->view(), bias_);
  } else {
    const at::Tensor w = nf4_ ? nf4_dequantise(*nf4_, dtype_) : weight_;
    y = linear_product(flat, w, bias_);
  }
  if (x.dim() == 2) return y;
  auto sizes = x.sizes().vec();
  sizes.back() = out_;
  return y.view(sizes);
}

at::Tensor Linear::rows(const at::Tensor& ids) const {
  const auto idx = ids.reshape({-1}).to(at::kLong);
  if (int8_) return int8_->rows(idx.cpu());
  const at::Tensor w = nf4_ ? nf4_dequantise(*nf4_, dtype_) : weight_;
  auto picked = w.index_select(0, idx.to(w.device()));
  return picked.scalar_type() == dtype_ ? picked : picked.to(dtype_);
}

}  // namespace tovrin::vlm
