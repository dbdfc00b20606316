// The bfloat16 kernels against exact products: every matrix-vector kernel the processor runs
// over row counts that exercise each block size and the leftovers, lengths with and without a
// vector tail, a row stride wider than the row and a bias; oneDNN's products with either
// operand transposed and strided; the fused attention softmax against the same steps done by
// LibTorch in bfloat16.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vlm/ops/bf16_gemm.h"
#include "vlm/ops/bf16_matrix_vector.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/ops/softmax_rows.h"

namespace tovrin::vlm {
namespace {

std::uint16_t* bits(at::Tensor& t) {
  return reinterpret_cast<std::uint16_t*>(t.data_ptr<at::BFloat16>());
}

class Bf16MatrixVector : public ::testing::TestWithParam<Bf16MatrixVectorKernel> {};

TEST_P(Bf16MatrixVector, KernelEqualsTheExactProductRoundedOnce) {
  at::manual_seed(5);
  using K = Bf16MatrixVectorKernel;
  const K kernel = GetParam();
  {
    std::uint16_t one = 0x3f80, out = 0;
    if (!bf16_matrix_vector_product(&out, &one, 1, 1, 1, &one, nullptr, kernel)) {
      ASSERT_NE(kernel, K::Portable);
      ASSERT_NE(kernel, K::Best);
      GTEST_SKIP() << "this processor lacks the kernel's instructions";
    }
  }
  {
    for (const std::int64_t rows : {1, 3, 8, 15, 16, 17, 45}) {
      for (const std::int64_t k : {1, 7, 16, 31, 32, 33, 72, 1000}) {
        for (const bool with_bias : {false, true}) {
          const std::int64_t ld = k + 5;
          auto w = at::randn({rows, ld}).to(at::kBFloat16);
          auto x = at::randn({k}).to(at::kBFloat16);
          auto bias = at::randn({rows}).to(at::kBFloat16);
          auto y = at::full({rows}, NAN, at::kBFloat16);
          ASSERT_TRUE(bf16_matrix_vector_product(bits(y), bits(w), ld, rows, k, bits(x),
                                                 with_bias ? bits(bias) : nullptr, kernel));
          auto exact = at::mv(w.narrow(1, 0, k).to(at::kDouble), x.to(at::kDouble));
          if (with_bias) exact += bias.to(at::kDouble);
          // One rounding to bfloat16 (half a unit: 2^-9 relative) plus float32 sums.
          const auto error = (y.to(at::kDouble) - exact).abs();
          const auto bound = exact.abs() * std::ldexp(1.0, -8) + 1e-5 * std::sqrt(double(k));
          EXPECT_TRUE(at::all(error.le(bound)).item<bool>())
              << "kernel " << int(kernel) << " rows " << rows << " k " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, Bf16MatrixVector,
                         ::testing::Values(Bf16MatrixVectorKernel::Best,
                                           Bf16MatrixVectorKernel::Avx512Bf16,
                                           Bf16MatrixVectorKernel::Avx512,
                                           Bf16MatrixVectorKernel::Avx2,
                                           Bf16MatrixVectorKernel::Portable));

TEST(Bf16Gemm, EqualsTheExactProductForEveryLayout) {
  at::manual_seed(6);
  struct Case {
    std::int64_t m, n, k;
    bool a_t, b_t;
    float beta;
  };
  for (const auto& c : {Case{1, 1, 1, false, false, 0}, Case{5, 7, 72, false, true, 0},
                        Case{256, 300, 72, false, true, 0}, Case{256, 72, 300, false, false, 0},
                        Case{33, 17, 9, true, false, 1}, Case{64, 65, 66, true, true, 0}}) {
    // Stored with a wider row stride than needed, as column slices of a projection are.
    const auto a_rows = c.a_t ? c.k : c.m, a_cols = c.a_t ? c.m : c.k;
    const auto b_rows = c.b_t ? c.n : c.k, b_cols = c.b_t ? c.k : c.n;
    auto a_store = at::randn({a_rows, a_cols + 3}).to(at::kBFloat16);
    auto b_store = at::randn({b_rows, b_cols + 4}).to(at::kBFloat16);
    const auto a = a_store.narrow(1, 0, a_cols);
    const auto b = b_store.narrow(1, 0, b_cols);
    const auto start = at::randn({c.m, c.n});
    auto out = c.beta == 0 ? at::full({c.m, c.n + 2}, NAN) : at::zeros({c.m, c.n + 2});
    out.narrow(1, 0, c.n).copy_(start);
    bf16_gemm(c.m, c.n, c.k, bits(a_store), a_cols + 3, c.a_t, bits(b_store), b_cols + 4, c.b_t,
              c.beta, out.data_ptr<float>(), c.n + 2);
    auto exact = at::mm((c.a_t ? a.t() : a).to(at::kDouble), (c.b_t ? b.t() : b).to(at::kDouble));
    if (c.beta != 0) exact += start.to(at::kDouble);
    const auto error = (out.narrow(1, 0, c.n).to(at::kDouble) - exact).abs().max().item<double>();
    EXPECT_LT(error, 1e-4 * std::sqrt(double(c.k))) << c.m << "x" << c.n << "x" << c.k;
  }
}

// The linear layers' products in bfloat16: one row (the matrix-vector kernel in pieces over
// the threads) and many (oneDNN), into a column view of a wider matrix, with and without bias.
TEST(Bf16LinearProduct, EqualsTheExactProductRoundedOnce) {
  use_all_cores();
  at::manual_seed(8);
  struct Case {
    std::int64_t m, n, k;
    bool bias;
  };
  for (const auto& c : {Case{1, 1000, 64, true}, Case{1, 130, 2561, false}, Case{3, 999, 33, true},
                        Case{517, 40, 72, true}, Case{300, 301, 17, false}}) {
    const auto x = at::randn({c.m, c.k}).to(at::kBFloat16);
    const auto w = at::randn({c.n, c.k}).to(at::kBFloat16);
    const auto b = c.bias ? at::randn({c.n}).to(at::kBFloat16) : at::Tensor();
    auto exact = at::mm(x.to(at::kDouble), w.to(at::kDouble).t());
    if (c.bias) exact += b.to(at::kDouble);
    auto wide = at::full({c.m, c.n + 5}, 99.0f, at::kBFloat16);
    auto view = wide.narrow(1, 3, c.n);
    linear_product_out(view, x, w, b);
    const auto error = (view.to(at::kDouble) - exact).abs();
    const auto bound = exact.abs() * std::ldexp(1.0, -8) + 1e-4 * std::sqrt(double(c.k));
    EXPECT_TRUE(at::all(error.le(bound)).item<bool>()) << c.m << "x" << c.n << "x" << c.k;
    EXPECT_TRUE(at::all(wide.narrow(1, 0, 3).eq(99.0f)).item<bool>());
    EXPECT_TRUE(at::all(wide.narrow(1, c.n + 3, 2).eq(99.0f)).item<bool>());
    EXPECT_EQ(linear_product(x, w, b).scalar_type(), at::kBFloat16);
  }
}

// What a bfloat16 model computes: scores rounded, scaled and rounded, masked, softmax in
// float32, rounded.
at::Tensor reference_probabilities(const at::Tensor& scores, float scale, const at::Tensor& mask) {
  auto s = scores.to(at::kBFloat16).mul(scale);
  if (mask.defined()) s = s.add(mask.to(at::kBFloat16).repeat({scores.size(0) / mask.size(0), 1}));
  return at::softmax(s.to(at::kFloat), -1).to(at::kBFloat16);
}

TEST(Bf16SoftmaxRows, AgreesWithLibTorchInBfloat16) {
  const float inf = std::numeric_limits<float>::infinity();
  at::manual_seed(11);
  for (const auto kernel : {SoftmaxKernel::Best, SoftmaxKernel::Portable}) {
    for (const std::int64_t n : {1, 7, 8, 9, 437, 4096}) {
      for (const bool masked : {false, true}) {
        const std::int64_t rows = 6;
        const auto scores = at::randn({rows, n}) * 8;
        at::Tensor mask;
        if (masked) {
          mask = at::zeros({3, n});
          mask.narrow(1, n / 2, n - n / 2).fill_(-inf);  // rows of 3 causal-like queries
          mask.index_put_({0, 0}, 0.0f);
        }
        const float scale = 1.0f / std::sqrt(72.0f);
        const auto expected = reference_probabilities(scores, scale, mask);
        auto work = scores.clone();
        auto probs = at::empty({rows, n}, at::kBFloat16);
        bf16_softmax_rows(bits(probs), n, work.data_ptr<float>(), n, rows, n, scale,
                          masked ? mask.data_ptr<float>() : nullptr, masked ? 3 : 1, kernel);
        // The exponentials agree to float precision, so a rounding may go the other way: one
        // bfloat16 unit at most.
        const auto error = (probs.to(at::kFloat) - expected.to(at::kFloat)).abs();
        const auto unit = expected.to(at::kFloat).abs() * std::ldexp(1.0f, -7) + 1e-30f;
        const auto bad = error.gt(unit);
        EXPECT_FALSE(at::any(bad).item<bool>())
            << "n " << n << " masked " << masked << " got " << probs.to(at::kFloat).masked_select(bad).narrow(0, 0, 1)
            << " want " << expected.to(at::kFloat).masked_select(bad).narrow(0, 0, 1);
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::vlm
