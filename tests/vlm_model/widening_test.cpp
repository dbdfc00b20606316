// Float32 arithmetic on weights kept narrower: the widening matrix-vector kernels (every one
// the processor runs, skipped where it lacks the instructions), the products of many rows,
// the 8-bit quantiser, and which form the loader keeps a matrix in.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "vlm/gemma3/synthetic_weights.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/ops/widening_kernels.h"
#include "vlm/ops/widening_products.h"
#include "vlm/quant/int8.h"
#include "vlm/quant/linear.h"

namespace tovrin::vlm {
namespace {

// A weight in one of the narrow forms with its exact float32 values, rows of stride ld.
struct Narrow {
  at::Tensor storage, scales;  // keep the views alive
  WeightView view;
  at::Tensor exact;  // float32 [rows, cols]
};

Narrow make_narrow(WeightFormat format, std::int64_t rows, std::int64_t cols) {
  Narrow n;
  const auto dense = at::randn({rows, cols + 3}).narrow(1, 0, cols);
  if (format == WeightFormat::BFloat16) {
    n.storage = dense.to(at::kBFloat16);  // row stride cols + 3
    n.view = bf16_weight_view(n.storage);
    n.exact = n.storage.to(at::kFloat);
  } else {
    const auto q = int8_quantise(dense);
    n.storage = q.values;
    n.scales = q.scales;
    n.view = q.view();
    n.exact = int8_dequantise(q);
  }
  return n;
}

class WideningKernel
    : public ::testing::TestWithParam<std::tuple<WeightFormat, MatrixVectorKernel>> {};

TEST_P(WideningKernel, EqualsTheProductOfTheWidenedWeights) {
  at::manual_seed(3);
  const auto [format, kernel] = GetParam();
  {
    const auto w = make_narrow(format, 1, 1);
    float one = 1.0f, out = 0.0f;
    if (!widening_matrix_vector(&out, w.view, 0, 1, &one, false, kernel)) {
      ASSERT_NE(kernel, MatrixVectorKernel::Portable);
      ASSERT_NE(kernel, MatrixVectorKernel::Best);
      GTEST_SKIP() << "this processor lacks the kernel's instructions";
    }
  }
  {
    // Row counts around the 8- and 16-row blocks; lengths with partial vectors and partial
    // 8-bit blocks of 32.
    for (const std::int64_t rows : {1, 7, 8, 17, 45}) {
      for (const std::int64_t k : {1, 15, 32, 37, 100, 1152}) {
        const auto w = make_narrow(format, rows, k);
        const auto x = at::randn({k});
        const auto bias = at::randn({rows});
        for (const bool accumulate : {false, true}) {
          auto y = accumulate ? bias.clone() : at::full({rows}, NAN);
          ASSERT_TRUE(widening_matrix_vector(y.data_ptr<float>(), w.view, 0, rows,
                                             x.data_ptr<float>(), accumulate, kernel));
          auto want = at::mv(w.exact.to(at::kDouble), x.to(at::kDouble));
          if (accumulate) want += bias.to(at::kDouble);
          const double error = (y.to(at::kDouble) - want).abs().max().item<double>();
          EXPECT_LT(error, 2e-6 * std::sqrt(double(k)) * 4)
              << "kernel " << int(kernel) << " rows " << rows << " k " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKernel, WideningKernel,
    ::testing::Combine(::testing::Values(WeightFormat::BFloat16, WeightFormat::Int8),
                       ::testing::Values(MatrixVectorKernel::Best, MatrixVectorKernel::Avx512,
                                         MatrixVectorKernel::Avx2, MatrixVectorKernel::Portable)));

class WideningFormat : public ::testing::TestWithParam<WeightFormat> {};

TEST_P(WideningFormat, WidenedRowsAreExactlyTheValuesStoodFor) {
  at::manual_seed(4);
  const auto w = make_narrow(GetParam(), 9, 70);
  auto out = at::full({4, 70}, NAN);
  widen_rows(w.view, 3, 4, out.data_ptr<float>(), 70);
  EXPECT_TRUE(at::equal(out, w.exact.narrow(0, 3, 4)));
}

INSTANTIATE_TEST_SUITE_P(Formats, WideningFormat,
                         ::testing::Values(WeightFormat::BFloat16, WeightFormat::Int8),
                         [](const auto& info) {
                           return std::string(info.param == WeightFormat::Int8 ? "Int8"
                                                                               : "BFloat16");
                         });

// Products of one and of many rows, with and without bias, into a view of a wider output,
// from activations that are a column slice: the float32 product of the widened weights.
TEST(WideningProduct, EqualsTheFloat32ProductOfTheWidenedWeights) {
  use_all_cores();
  at::manual_seed(6);
  for (const auto format : {WeightFormat::BFloat16, WeightFormat::Int8}) {
    for (const std::int64_t m : {1, 2, 37, 300}) {
      for (const std::int64_t n : {1, 70, 260}) {
        const std::int64_t k = 96;
        const auto w = make_narrow(format, n, k);
        const auto x = at::randn({m, k + 4}).narrow(1, 2, k);
        const auto bias = at::randn({n});
        for (const bool with_bias : {false, true}) {
          auto wide = at::full({m, n + 5}, NAN);
          auto y = wide.narrow(1, 1, n);
          const auto b = with_bias ? bias : at::Tensor();
          widening_linear_product_out(y, x, w.view, b);
          auto want = at::mm(x.to(at::kDouble), w.exact.to(at::kDouble).t());
          if (with_bias) want += bias.to(at::kDouble);
          const double error = (y.to(at::kDouble) - want).abs().max().item<double>();
          EXPECT_LT(error, 1e-4) << "m " << m << " n " << n << " bias " << with_bias;
          EXPECT_TRUE(wide.narrow(1, 0, 1).isnan().all().item<bool>()) << "wrote outside y";
        }
      }
    }
  }
}

TEST(Int8Quantise, EachValueLiesWithinHalfAStepOfItsBlocksScale) {
  at::manual_seed(8);
  // 70 columns: two whole blocks of 32 and a partial one; one row of zeros, one with a
  // single large value.
  auto w = at::randn({5, 70});
  w[1].zero_();
  w[2][40] = 1000.0f;
  const auto q = int8_quantise(w.to(at::kBFloat16));
  ASSERT_EQ(q.scales.sizes(), (std::vector<std::int64_t>{5, 3}));
  const auto back = int8_dequantise(q);
  const auto exact = w.to(at::kBFloat16).to(at::kFloat);
  for (std::int64_t r = 0; r < 5; ++r) {
    for (std::int64_t b = 0; b < 3; ++b) {
      const auto cols = std::min<std::int64_t>(32, 70 - b * 32);
      const auto block = exact[r].narrow(0, b * 32, cols);
      const float scale = q.scales[r][b].item<float>();
      EXPECT_FLOAT_EQ(scale, block.abs().max().item<float>() / 127.0f) << r << "," << b;
      const auto error = (back[r].narrow(0, b * 32, cols) - block).abs().max().item<float>();
      EXPECT_LE(error, 0.5f * scale * (1 + 1e-5f)) << r << "," << b;
    }
  }
  EXPECT_TRUE(back[1].eq(0).all().item<bool>());
  EXPECT_EQ(q.values.abs().max().item<int>(), 127);
  // The ids' rows are the rows the products multiply with.
  EXPECT_TRUE(at::equal(q.rows(at::tensor({4, 0, 4}, at::kLong)),
                        at::stack({back[4], back[0], back[4]})));
}

TEST(LoadMatrix, KeepsBfloat16WhereItLosesNothing) {
  MemoryTensorSource source;
  const auto exact = at::randn({4, 6}).to(at::kBFloat16);
  source.put("stored_bf16", exact);
  source.put("exact_f32", exact.to(at::kFloat));
  source.put("inexact_f32", exact.to(at::kFloat) + 1e-4f);
  WeightOptions keep;
  keep.keep_bfloat16 = true;
  EXPECT_EQ(load_matrix(source, "stored_bf16", {4, 6}, keep).scalar_type(), at::kBFloat16);
  EXPECT_EQ(load_matrix(source, "exact_f32", {4, 6}, keep).scalar_type(), at::kBFloat16);
  const auto inexact = load_matrix(source, "inexact_f32", {4, 6}, keep);
  EXPECT_EQ(inexact.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(inexact, source.get("inexact_f32", {4, 6})));
  // Without the option (or for bfloat16 arithmetic) the matrix is in the compute type.
  EXPECT_EQ(load_matrix(source, "stored_bf16", {4, 6}, WeightOptions{}).scalar_type(), at::kFloat);
}

}  // namespace
}  // namespace tovrin::vlm
