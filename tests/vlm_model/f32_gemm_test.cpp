// The float32 product on packed panels, called directly on float32 and on bfloat16 weights,
// against the product in double precision: sizes that leave partial row panels (6), column
// panels (16) and blocks of the sum (256), sums shorter than one 8-wide transpose, strided
// rows of every operand, with and without a bias, on one thread and on a team.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "vlm/ops/f32_gemm.h"
#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

struct Case {
  std::int64_t m, n, k;
  bool bias;
  std::int64_t pad;  // extra elements at the end of every row of x, w and y
};

TEST(F32Gemm, AgreesWithDoublePrecision) {
  if (!f32_gemm_runs()) GTEST_SKIP() << "not on this processor";
  use_all_cores();
  at::manual_seed(31);
  const Case cases[] = {
      {1, 1, 1, false, 0},       {6, 16, 256, true, 0},    {7, 17, 257, true, 3},
      {5, 15, 3, false, 1},      {13, 40, 9, true, 0},     {100, 300, 600, false, 5},
      {437, 96, 520, true, 0},   {130, 33, 1030, true, 2},
  };
  for (const Case& c : cases) {
    for (const bool bf16 : {false, true}) {
      for (const std::int64_t threads : {std::int64_t{1}, std::int64_t{4}}) {
        const auto x = at::randn({c.m, c.k + c.pad}).narrow(1, 0, c.k);
        auto w = at::randn({c.n, c.k + c.pad}).narrow(1, 0, c.k);
        // Weights a bfloat16 model holds: the float32 reference uses the same values.
        if (bf16) w = w.to(at::kBFloat16).to(at::kFloat);
        const auto w_bits = w.to(at::kBFloat16).contiguous();
        const auto bias = c.bias ? at::randn({c.n}) : at::Tensor();
        auto expected = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
        if (c.bias) expected.add_(bias.to(at::kDouble));
        auto y = at::full({c.m, c.n + c.pad}, 99.0f);
        auto scratch =
            at::empty({static_cast<std::int64_t>(f32_gemm_scratch_bytes(c.m, c.n, c.k))}, at::kByte);
        const float* bp = c.bias ? bias.data_ptr<float>() : nullptr;
        if (bf16) {
          f32_gemm(c.m, c.n, c.k, x.data_ptr<float>(), x.stride(0),
                   reinterpret_cast<const std::uint16_t*>(w_bits.data_ptr<at::BFloat16>()), c.k,
                   bp, y.data_ptr<float>(), y.stride(0), threads, scratch.data_ptr());
        } else {
          f32_gemm(c.m, c.n, c.k, x.data_ptr<float>(), x.stride(0), w.data_ptr<float>(),
                   w.stride(0), bp, y.data_ptr<float>(), y.stride(0), threads, scratch.data_ptr());
        }
        const std::string label = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" +
                                  std::to_string(c.k) + (bf16 ? " bfloat16" : " float32") +
                                  ", threads " + std::to_string(threads);
        // Float32 sums of k terms of unit size: a few units in the last place of sqrt(k).
        const double tolerance = 1e-5 * (1.0 + std::sqrt(double(c.k)));
        const auto got = y.narrow(1, 0, c.n).to(at::kDouble);
        EXPECT_LE((got - expected).abs().max().item<double>(), tolerance) << label;
        if (c.pad > 0) {
          EXPECT_TRUE(at::all(y.narrow(1, c.n, c.pad).eq(99.0f)).item<bool>()) << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::vlm
