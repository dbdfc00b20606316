// The bfloat16 vision attention on every kernel this processor runs against the plain
// computation in LibTorch's bfloat16: row counts that leave partial query blocks, score tiles
// and key chunks, head sizes that fill 5, 4 or 1 vectors (one odd), inputs that are column
// slices of wider matrices.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vlm/ops/attention.h"
#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

// Per head, rounded where the bfloat16 model rounds: scores as float32 sums of the bfloat16
// products rounded once, scaled in bfloat16, softmax in float32 rounded to bfloat16, the
// output as float32 sums rounded once. The sums are made in float32 here rather than by
// LibTorch's bfloat16 product, which on processors without bfloat16 instructions adds up in
// bfloat16 and would make the yardstick itself depend on the processor.
at::Tensor plain_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                           std::int64_t heads, double scale) {
  const auto hd = q.size(1) / heads;
  std::vector<at::Tensor> outs;
  for (std::int64_t h = 0; h < heads; ++h) {
    const auto qh = q.narrow(1, h * hd, hd);
    const auto kh = k.narrow(1, h * hd, hd);
    const auto vh = v.narrow(1, h * hd, hd);
    const auto scores = at::mm(qh.to(at::kFloat), kh.to(at::kFloat).t()).to(at::kBFloat16) * scale;
    const auto probs = at::softmax(scores.to(at::kFloat), -1).to(at::kBFloat16);
    outs.push_back(at::mm(probs.to(at::kFloat), vh.to(at::kFloat)).to(at::kBFloat16));
  }
  return at::cat(outs, 1);
}

class Bf16VisionAttentionKernel : public ::testing::TestWithParam<AttentionKernel> {};

TEST_P(Bf16VisionAttentionKernel, AgreesWithThePlainComputation) {
  const AttentionKernel kernel = GetParam();
  if (!attention_kernel_runs(kernel, 72)) GTEST_SKIP() << "not on this processor";
  use_all_cores();
  at::manual_seed(21);
  struct Case {
    std::int64_t n, heads, hd;
    float spread;  // of the queries: large makes the softmax peaked
    float shift;   // of queries and keys in opposite directions: every score far below zero
  };
  // 784 = 49 key blocks: full chunks then a chunk of one block; 224 = 14: a chunk of two; 100
  // and 17: a partial query block, score tile and key block (whose padding must not count as a
  // score of 0 when every real one lies far below); 1: a single key.
  for (const auto& c : {Case{784, 2, 72, 1, 0}, Case{224, 3, 72, 4, 0}, Case{100, 2, 64, 1, 0},
                        Case{17, 4, 7, 3, 0}, Case{17, 2, 72, 0.2f, 4}, Case{1, 2, 72, 1, 0}}) {
    const auto d = c.heads * c.hd;
    // Column slices of wider matrices, as a fused projection would give.
    const auto q = (at::randn({c.n, d + 3}) * c.spread + c.shift).to(at::kBFloat16).narrow(1, 1, d);
    const auto k = (at::randn({c.n, d + 5}) - c.shift).to(at::kBFloat16).narrow(1, 2, d);
    const auto v = at::randn({c.n, d}).to(at::kBFloat16);
    const double scale = 1.0 / std::sqrt(double(c.hd));
    const auto want = plain_attention(q, k, v, c.heads, scale).to(at::kFloat);
    {
      const std::string what = "n " + std::to_string(c.n) + " head " + std::to_string(c.hd);
      ASSERT_TRUE(attention_kernel_runs(kernel, c.hd)) << what;
      const auto got = unmasked_attention(q.clone(), k, v, c.heads, scale, kernel);
      ASSERT_EQ(got.scalar_type(), at::kBFloat16) << what;
      ASSERT_EQ(got.sizes(), want.sizes()) << what;
      // Sums in another order move a rounding of a score, probability or output now and then:
      // one bfloat16 unit (2^-8 relative) here and there, never a shift of the whole.
      const auto error = (got.to(at::kFloat) - want).abs();
      const auto size = want.abs().max().item<float>();
      EXPECT_LT(error.max().item<float>(), std::ldexp(4.0f, -8) * size) << what;
      EXPECT_LT(error.mean().item<float>(), std::ldexp(1.0f, -9) * size) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, Bf16VisionAttentionKernel,
                         ::testing::Values(AttentionKernel::Best, AttentionKernel::Own,
                                           AttentionKernel::Onednn),
                         [](const auto& info) {
                           switch (info.param) {
                             case AttentionKernel::Own: return std::string("Own");
                             case AttentionKernel::Onednn: return std::string("Onednn");
                             default: return std::string("Best");
                           }
                         });

// Whichever kernel runs, what was asked for is what the runtime reports it chose.
TEST(Bf16VisionAttention, ResolvesToARunningKernel) {
  for (const std::int64_t hd : {72, 8, 81, 128}) {
    const auto best = resolved_attention_kernel(AttentionKernel::Best, hd);
    EXPECT_TRUE(best == AttentionKernel::Own || best == AttentionKernel::Onednn);
    EXPECT_TRUE(attention_kernel_runs(best, hd));
    EXPECT_EQ(resolved_attention_kernel(AttentionKernel::Onednn, hd), AttentionKernel::Onednn);
  }
  // Past five vectors of 16 the own kernel does not apply.
  EXPECT_FALSE(attention_kernel_runs(AttentionKernel::Own, 81));
}

}  // namespace
}  // namespace tovrin::vlm
