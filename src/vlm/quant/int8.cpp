#include "vlm/quant/int8.h"

#include <algorithm>

#include "vlm/ops/widening_kernels.h"

namespace tovrin::vlm {
namespace {

// Rows per slice: about 4 M values, 16 MB of float32 scratch per step; the steps' blocks are
// the same few sizes slice after slice, so the allocator reuses them instead of holding
// larger ones beside the weights.
std::int64_t slice_rows(std::int64_t cols) {
  return std::max<std::int64_t>(1, (std::int64_t{1} << 22) / std::max<std::int64_t>(1, cols));
}

}  // namespace

WeightView Int8Matrix::view() const {
  WeightView v;
  v.format = WeightFormat::Int8;
  v.data = values.data_ptr<std::int8_t>();
  v.rows = values.size(0);
  v.cols = values.size(1);
  v.ld = values.stride(0);
  v.scales = scales.data_ptr<float>();
  v.scales_ld = scales.stride(0);
  return v;
}

std::int64_t Int8Matrix::storage_bytes() const {
  return values.numel() + scales.numel() * static_cast<std::int64_t>(sizeof(float));
}

Int8Matrix int8_quantise(const at::Tensor& w) {
  at::NoGradGuard no_grad;
  const auto rows = w.size(0);
  const auto cols = w.size(1);
  const auto blocks = int8_blocks(cols);
  const auto padded = blocks * kInt8Block;
  Int8Matrix q;
  q.values = at::empty({rows, cols}, at::kChar);
  q.scales = at::empty({rows, blocks}, at::kFloat);
  const auto step = slice_rows(cols);
  for (std::int64_t r = 0; r < rows; r += step) {
    const auto n = std::min(step, rows - r);
    auto f = w.narrow(0, r, n).to(at::kFloat);
    if (padded != cols) f = at::constant_pad_nd(f, {0, padded - cols});
    auto b = f.view({n, blocks, kInt8Block});
    const auto scale = b.abs().amax(-1, /*keepdim=*/true).div_(127.0f);
    // A block of zeros keeps scale 0 and codes 0.
    const auto inverse = at::where(scale > 0, scale.reciprocal(), at::zeros_like(scale));
    auto codes = (b * inverse).round_().clamp_(-127, 127).to(at::kChar).view({n, padded});
    q.values.narrow(0, r, n).copy_(codes.narrow(1, 0, cols));
    q.scales.narrow(0, r, n).copy_(scale.view({n, blocks}));
  }
  return q;
}

at::Tensor int8_dequantise(const Int8Matrix& q) {
  auto out = at::empty({q.values.size(0), q.values.size(1)}, at::kFloat);
  if (out.numel() > 0) widen_rows(q.view(), 0, out.size(0), out.data_ptr<float>(), out.size(1));
  return out;
}

at::Tensor Int8Matrix::rows(const at::Tensor& ids) const {
  const auto idx = ids.reshape({-1}).to(at::kLong).contiguous();
  auto out = at::empty({idx.numel(), values.size(1)}, at::kFloat);
  const auto view = this->view();
  const auto* p = idx.data_ptr<std::int64_t>();
  for (std::int64_t i = 0; i < idx.numel(); ++i) {
    widen_rows(view, p[i], 1, out.data_ptr<float>() + i * out.size(1), out.size(1));
  }
  return out;
}

}  // namespace tovrin::vlm
