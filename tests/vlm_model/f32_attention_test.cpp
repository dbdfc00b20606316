// The float32 vision attention, on its own kernel called directly and as the runtime runs it,
// against the computation in double precision: row counts that leave partial query blocks,
// score tiles, key blocks and key chunks, head sizes that fill three, two or one vector of a
// column group (one odd), inputs that are column slices of wider matrices, scores all far
// below zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "vlm/ops/attention.h"
#include "vlm/ops/f32_attention_kernel.h"
#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

enum class Path { Kernel, Runtime };

// The kernel called head by head, each head's rows in two ranges on one packing of its keys
// and values, as the runtime's threads share a head's rows.
at::Tensor kernel_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            std::int64_t heads, double scale) {
  const auto n = q.size(0);
  const auto d = q.size(1);
  const auto hd = d / heads;
  auto o = at::empty({n, d});
  auto scratch =
      at::empty({static_cast<std::int64_t>(f32_attention_scratch_bytes(n, hd))}, at::kByte);
  const auto split = std::min(n, 2 * kF32AttentionBlockRows);
  for (std::int64_t h = 0; h < heads; ++h) {
    const float* qh = q.data_ptr<float>() + h * hd;
    float* oh = o.data_ptr<float>() + h * hd;
    f32_attention_pack(k.data_ptr<float>() + h * hd, k.stride(0), v.data_ptr<float>() + h * hd,
                       v.stride(0), n, hd, scratch.data_ptr());
    for (const auto& [first, last] : {std::pair{std::int64_t{0}, split}, std::pair{split, n}}) {
      f32_attention_rows(qh + first * q.stride(0), q.stride(0), oh + first * d, d, last - first, n,
                         hd, static_cast<float>(scale), scratch.data_ptr());
    }
  }
  return o;
}

class F32VisionAttention : public ::testing::TestWithParam<Path> {};

TEST_P(F32VisionAttention, AgreesWithDoublePrecision) {
  const Path path = GetParam();
  if (path == Path::Kernel && !f32_attention_kernel_runs(72)) {
    GTEST_SKIP() << "not on this processor";
  }
  use_all_cores();
  at::manual_seed(23);
  struct Case {
    std::int64_t n, heads, hd;
    float spread;  // of the queries: large makes the softmax peaked
    float shift;   // of queries and keys in opposite directions: every score far below zero
  };
  // 784: whole key chunks of both products then partial ones, 33 query blocks (the runtime
  // splits each head's rows when its threads do not share out 3 heads evenly); 224: one output
  // chunk; 100 and 17: partial query blocks, tiles and key blocks (whose padding must not count
  // as a score of 0 when every real one lies below -100); 1: a single key.
  for (const auto& c : {Case{784, 3, 72, 1, 0}, Case{224, 2, 72, 4, 0}, Case{100, 2, 64, 1, 0},
                        Case{17, 4, 7, 3, 0}, Case{17, 2, 72, 0.2f, 4}, Case{1, 2, 72, 1, 0}}) {
    const std::string what = "n " + std::to_string(c.n) + " head " + std::to_string(c.hd);
    if (path == Path::Kernel) {
      ASSERT_TRUE(f32_attention_kernel_runs(c.hd)) << what;
    }
    const auto d = c.heads * c.hd;
    // Column slices of wider matrices, as a fused projection would give.
    const auto q = (at::randn({c.n, d + 3}) * c.spread + c.shift).narrow(1, 1, d);
    const auto k = (at::randn({c.n, d + 5}) - c.shift).narrow(1, 2, d);
    const auto v = at::randn({c.n, d + 1}).narrow(1, 1, d);
    const double scale = 1.0 / std::sqrt(double(c.hd));
    const auto got = path == Path::Kernel ? kernel_attention(q, k, v, c.heads, scale)
                                          : unmasked_attention(q.clone(), k, v, c.heads, scale);
    ASSERT_EQ(got.scalar_type(), at::kFloat) << what;
    ASSERT_EQ(got.sizes(), (at::IntArrayRef{c.n, d})) << what;
    ASSERT_TRUE(got.is_contiguous()) << what;
    for (std::int64_t h = 0; h < c.heads; ++h) {
      // The queries scaled in float32 as both paths scale them, then everything in double.
      const auto qh = (q.narrow(1, h * c.hd, c.hd) * scale).to(at::kDouble);
      const auto kh = k.narrow(1, h * c.hd, c.hd).to(at::kDouble);
      const auto vh = v.narrow(1, h * c.hd, c.hd).to(at::kDouble);
      const auto probs = at::softmax(at::mm(qh, kh.t()), -1);
      const auto want = at::mm(probs, vh);
      // Float32 rounding, to first order, relative to what each output sums (p |v|): a score
      // is off by at most hd units (2^-24) of the largest sum of its terms' magnitudes, and a
      // probability by twice its row's worst score error, plus the rounding of the
      // exponential's argument (at most twice that magnitude) and result (2 units); the row's
      // sum of exponentials and each output are sums of at most n terms (n units each).
      const double unit = std::ldexp(1.0, -24);
      const double magnitude = at::mm(qh.abs(), kh.abs().t()).max().item<double>();
      const double bound = unit * (double(2 * c.hd + 2) * magnitude + 2.0 * double(c.n) + 4.0);
      const auto reach = at::mm(probs, vh.abs());
      const auto error = (got.narrow(1, h * c.hd, c.hd).to(at::kDouble) - want).abs() / reach;
      EXPECT_LT(error.max().item<double>(), bound) << what << " head " << h;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, F32VisionAttention,
                         ::testing::Values(Path::Kernel, Path::Runtime), [](const auto& info) {
                           return std::string(info.param == Path::Kernel ? "Kernel" : "Runtime");
                         });

}  // namespace
}  // namespace tovrin::vlm
