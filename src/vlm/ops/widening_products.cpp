#include "vlm/ops/widening_products.h"

#include <algorithm>
#include <stdexcept>

#include "vlm/ops/f32_gemm.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/ops/row_pieces.h"
#include "vlm/ops/widening_kernels.h"

namespace tovrin::vlm {
namespace {

// At most this many bytes of widened weights at a time: the vision tower's matrices at once,
// the text MLP's (105 MB in float32) in two slices, so that the buffer stays small
// beside the weights while each product is still large enough to run at full speed.
constexpr std::int64_t kMaxWidenedBytes = std::int64_t{64} << 20;

void check_operands(const at::Tensor& y, const at::Tensor& x, const WeightView& w,
                    const at::Tensor& bias) {
  const bool ok = y.scalar_type() == at::kFloat && x.scalar_type() == at::kFloat &&
                  y.device().is_cpu() && x.device().is_cpu() && y.dim() == 2 && x.dim() == 2 &&
                  x.size(1) == w.cols && y.size(0) == x.size(0) && y.size(1) == w.rows &&
                  (y.stride(1) == 1 || y.size(1) == 1) && (x.stride(1) == 1 || x.size(1) == 1) &&
                  (!bias.defined() || (bias.scalar_type() == at::kFloat && bias.numel() == w.rows));
  if (!ok) throw std::invalid_argument("widening product: operands do not fit the weight");
}

}  // namespace

WeightView bf16_weight_view(const at::Tensor& w) {
  if (w.dim() != 2 || w.scalar_type() != at::kBFloat16 || !w.device().is_cpu() ||
      (w.stride(1) != 1 && w.size(1) > 1)) {
    throw std::invalid_argument("widening product: a bfloat16 weight must be [N, K] by rows");
  }
  WeightView v;
  v.format = WeightFormat::BFloat16;
  v.data = w.data_ptr<at::BFloat16>();
  v.rows = w.size(0);
  v.cols = w.size(1);
  v.ld = v.rows > 1 ? w.stride(0) : v.cols;
  return v;
}

void widening_linear_product_out(at::Tensor& y, const at::Tensor& x_in, const WeightView& w,
                                 const at::Tensor& bias_in) {
  check_operands(y, x_in, w, bias_in);
  const auto m = x_in.size(0);
  const auto n = w.rows;
  const auto k = w.cols;
  if (m == 0 || n == 0) return;
  const auto bias = bias_in.defined() ? bias_in.contiguous() : bias_in;
  if (m == 1) {
    // One row (a decoding step): the narrow weight streams once through the widening
    // matrix-vector kernel, in pieces of rows the threads take as they finish the last.
    const auto x = x_in.contiguous();
    const float* xp = x.data_ptr<float>();
    float* yp = y.data_ptr<float>();
    const float* bp = bias.defined() ? bias.data_ptr<float>() : nullptr;
    for_each_row_piece(n, [&](std::int64_t lo, std::int64_t rows) {
      if (bp) std::copy(bp + lo, bp + lo + rows, yp + lo);
      widening_matrix_vector(yp + lo, w, lo, rows, xp, bp != nullptr);
    });
    return;
  }

  // Many rows: the weight (a slice of its rows at a time) widened into float32 by all threads,
  // then the float32 product, which reads it as it reads a float32 weight. The float32 copy
  // comes from the allocator's cache of large blocks, so it is the same memory every layer.
  // Widening costs one pass over the weight against hundreds of multiply-adds per value.
  // Slices of equal size: a short last slice would be a small product the threads share
  // poorly.
  const auto most = std::max<std::int64_t>(16, kMaxWidenedBytes / (4 * std::max<std::int64_t>(1, k)));
  const auto slices = (n + most - 1) / most;
  const auto step = (n + slices - 1) / slices;
  const auto x = x_in.contiguous();
  if (w.format == WeightFormat::BFloat16 && f32_gemm_preferred() && m >= 16) {
    // The project's own product widens the bfloat16 weight as it packs it: one pass instead
    // of widening into a float32 copy that is then packed again.
    const float* bp = bias.defined() ? bias.data_ptr<float>() : nullptr;
    const auto* bits = static_cast<const std::uint16_t*>(w.data);
    for (std::int64_t c0 = 0; c0 < n; c0 += step) {
      const auto rows = std::min(step, n - c0);
      auto scratch =
          at::empty({static_cast<std::int64_t>(f32_gemm_scratch_bytes(m, rows, k))}, at::kByte);
      f32_gemm(m, rows, k, x.data_ptr<float>(), k, bits + c0 * w.ld, w.ld, bp ? bp + c0 : nullptr,
               y.data_ptr<float>() + c0, m > 1 ? y.stride(0) : n, compute_threads(),
               scratch.data_ptr());
    }
    return;
  }
  for (std::int64_t c0 = 0; c0 < n; c0 += step) {
    const auto rows = std::min(step, n - c0);
    auto widened = at::empty({rows, k}, at::kFloat);
    float* wp = widened.data_ptr<float>();
    for_each_row_piece(rows, compute_threads(), [&](std::int64_t lo, std::int64_t count) {
      widen_rows(w, c0 + lo, count, wp + lo * k, k);
    });
    auto out = rows == n ? y : y.narrow(1, c0, rows);
    const auto b = !bias.defined() || rows == n ? bias : bias.narrow(0, c0, rows);
    linear_product_out(out, x, widened, b);
  }
}

at::Tensor widening_linear_product(const at::Tensor& x, const WeightView& w,
                                   const at::Tensor& bias) {
  auto y = at::empty({x.size(0), w.rows}, x.options().dtype(at::kFloat));
  widening_linear_product_out(y, x, w, bias);
  return y;
}

}  // namespace tovrin::vlm
