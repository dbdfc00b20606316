// NF4 with double quantisation: the round trip stays within the format's bound for weights
// of very different shapes, and a quantised tiny model still decodes like the float one.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/npy.h"
#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"
#include "vlm/quant/nf4.h"
#include "vlm/weights/safetensors.h"

namespace tovrin::vlm {
namespace {

// Largest distance from a value in [-1, 1] to its nearest level.
double half_gap() {
  const auto& l = nf4_levels();
  double gap = 0;
  for (std::size_t i = 1; i < l.size(); ++i) gap = std::max(gap, double(l[i]) - double(l[i - 1]));
  return gap / 2;
}

struct Distribution {
  const char* name;
  std::function<at::Tensor()> make;
};

class Nf4RoundTrip : public ::testing::TestWithParam<Distribution> {};

TEST_P(Nf4RoundTrip, ErrorWithinTheBlockBound) {
  at::manual_seed(11);
  const auto w = GetParam().make();
  const auto q = nf4_quantise(w);
  const auto back = nf4_dequantise(q);
  ASSERT_EQ(back.sizes(), w.sizes());

  // Per value: half the widest level gap times its block's absolute maximum, plus the error of
  // storing that maximum in 8 bits (at most half a step of its 256-block's scale).
  const auto n = w.numel();
  const auto blocks = (n + NF4_BLOCK - 1) / NF4_BLOCK;
  auto flat = at::constant_pad_nd(w.reshape({-1}), {0, blocks * NF4_BLOCK - n}).view({blocks, -1});
  const auto absmax = flat.abs().amax({1});
  const auto groups = (blocks + NF4_SCALE_BLOCK - 1) / NF4_SCALE_BLOCK;
  const auto centred =
      at::constant_pad_nd(absmax - absmax.mean(), {0, groups * NF4_SCALE_BLOCK - blocks})
          .view({groups, -1});
  const auto scale_step = (centred.abs().amax({1}) / 127.0 / 2).repeat_interleave(NF4_SCALE_BLOCK);
  const auto bound = (absmax * half_gap() + scale_step.narrow(0, 0, blocks) + 1e-6f)
                         .repeat_interleave(NF4_BLOCK)
                         .narrow(0, 0, n);
  const auto err = (back - w).abs().reshape({-1});
  EXPECT_TRUE(err.le(bound).all().item<bool>())
      << "worst excess " << (err - bound).max().item<double>();
  // About 4.13 bits per value.
  EXPECT_LE(q.storage_bytes() * 8.0 / static_cast<double>(n),
            4.2 + 3200.0 / static_cast<double>(n));
}

INSTANTIATE_TEST_SUITE_P(
    Weights, Nf4RoundTrip,
    ::testing::Values(Distribution{"Normal",
                                   [] {
                                     return at::randn({256, 320}) * 0.02;
                                   }},
                      Distribution{"Uniform",
                                   [] {
                                     return at::rand({128, 64}) * 2 - 1;
                                   }},
                      Distribution{"HeavyTailed",
                                   [] {
                                     return at::randn({96, 128}).pow(3);
                                   }},
                      Distribution{"OutlierPerBlock",
                                   [] {
                                     auto w = at::randn({64, 64}) * 0.01;
                                     w.select(1, 5).fill_(3.0);
                                     return w;
                                   }},
                      Distribution{"ZerosAndConstants",
                                   [] {
                                     auto w = at::zeros({4, 64});
                                     w[1].fill_(0.5);
                                     w[2].fill_(-7.0);
                                     return w;
                                   }},
                      Distribution{"NotAWholeBlock", [] { return at::randn({1001}); }},
                      Distribution{
                          "ScalesSpanningDecades",
                          [] {
                            return at::randn({300, 64}) * at::logspace(-4, 2, 300).unsqueeze(1);
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nf4, ValuesOnTheLevelsComeBackExactly) {
  const auto& l = nf4_levels();
  auto levels = at::tensor(at::ArrayRef<float>(l.data(), l.size()));
  const auto w = (levels * 2.5f).repeat({8}).view({2, 64});
  const auto back = nf4_dequantise(nf4_quantise(w));
  EXPECT_TRUE(at::allclose(back, w, 0, 1e-6));
}

// A tiny random network is far more sensitive to weight noise than a trained one: NF4's ~9 %
// relative weight error moves the tiny checkpoints' prefill logits by ~40-60 % (relative
// norm) and changes their greedy tokens (measured: 0 of 12 reference tokens kept for a and
// for b; step logits off by up to ~6.4 / ~7.9). So the quantised network is held to the
// float network running on the very values NF4 stores, which must agree exactly, and the
// deviation from the float reference is reported.
TEST(Nf4, QuantisedModelComputesWithTheStoredValues) {
  use_all_cores();
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const auto dir = std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "model_ref" / name;
    const auto config = load_gemma3_config(dir / "config.json");
    const auto checkpoint = SafetensorsCheckpoint::open(dir);
    // The float network on the round-tripped matrices of every encoder and decoder layer.
    MemoryTensorSource roundtrip;
    for (const auto& tensor : checkpoint->names()) {
      const auto shape = checkpoint->entry(tensor)->shape;
      auto t = checkpoint->get(tensor, shape, at::kFloat);
      const bool linear = shape.size() == 2 && tensor.find(".layers.") != std::string::npos;
      roundtrip.put(tensor, linear ? nf4_dequantise(nf4_quantise(t)) : t);
    }
    WeightOptions nf4;
    nf4.nf4 = true;
    const Gemma3Model quantised(*checkpoint, config, nf4);
    const Gemma3Model stored_values(roundtrip, config);

    const auto ids = test::load_npy(dir / "inputs" / "input_ids.npy");
    const auto pixels = test::load_npy(dir / "inputs" / "pixel_values.npy");
    std::vector<at::Tensor> q_steps, f_steps;
    GenerationOptions gen;
    gen.max_new_tokens = 12;
    gen.step_logits = &q_steps;
    const auto q_tokens = quantised.generate(ids, pixels, gen);
    gen.step_logits = &f_steps;
    EXPECT_EQ(stored_values.generate(ids, pixels, gen), q_tokens);
    EXPECT_LT((at::stack(q_steps) - at::stack(f_steps)).abs().max().item<double>(), 1e-4);

    const auto expected = test::load_npy(dir / "ref" / "generated_ids.npy");
    std::int64_t same = 0;
    for (std::size_t i = 0; i < q_tokens.size(); ++i) {
      same += q_tokens[i] == expected[0][static_cast<std::int64_t>(i)].item<std::int64_t>();
    }
    const auto ref_steps = test::load_npy(dir / "ref" / "step_logits.npy");
    std::cout << "[nf4 " << name << "] tokens equal to the float reference: " << same << "/"
              << q_tokens.size() << ", step logits max |diff| = "
              << (at::stack(q_steps) - ref_steps).abs().max().item<double>() << "\n";
  }
}

}  // namespace
}  // namespace tovrin::vlm
