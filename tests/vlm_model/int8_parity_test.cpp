// The network with 8-bit text weights against the float32 reference tensors of the two tiny
// checkpoints.
//
// 8-bit weights are an approximation of the model, so they are not held to float32's 1e-4.
// How far the rounding of the weights alone moves each stage is measured here, not guessed:
// the float32 network run on the 8-bit values widened back to float32 (every matrix the
// 8-bit path quantises: the decoder's projections and the tied embedding) lands that far
// from the reference - the spread the quantisation leaves open (for these tiny checkpoints,
// whose hidden sizes are small and whose blocks of 32 span few rows' worth of values: logits
// relative RMS 2.9-5.9%, at most 0.27-0.43 apart). The 8-bit runtime must land within twice
// that spread plus float32's own rounding, and the greedy tokens must be the reference's at
// every step whose top-two margin exceeds twice the logits' spread. Its kernels must also
// give what float32 arithmetic gives on the 8-bit values (they sum in another order and scale
// each block of 32 once): a relative RMS of 1e-4 at most, which a wrong scale, block
// boundary or row exceeds many times over.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "support/distance.h"
#include "support/npy.h"
#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"
#include "vlm/quant/int8.h"
#include "vlm/weights/safetensors.h"

namespace tovrin::vlm {
namespace {

const std::filesystem::path kRefs = std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "model_ref";
constexpr double kSpreadMultiple = 2.0;

using testing::Distance;
using testing::distance;

bool quantised_by_the_8_bit_path(const std::string& name) {
  const std::string text = "language_model.model.";
  if (name.rfind(text, 0) != 0) return false;
  return name == text + "embed_tokens.weight" ||
         (name.size() > 12 && name.compare(name.size() - 12, 12, "_proj.weight") == 0);
}

struct Stages {
  at::Tensor vision, layers, logits, steps;
};

// Every stage the test compares, with the decoding steps fed the reference's tokens.
Stages run(const Gemma3Model& model, const Gemma3Config& config, const at::Tensor& ids,
           const at::Tensor& pixels, const at::Tensor& tokens) {
  Stages s;
  s.vision = model.vision().forward(pixels);
  const auto features = model.image_features(pixels);
  const auto& text = model.text();
  auto cache = text.make_cache(ids.size(1) + tokens.numel());
  std::vector<at::Tensor> layers;
  const auto normed = text.forward(model.merge_embeddings(ids, features),
                                   image_groups(ids, config.image_token_index), cache, &layers);
  s.layers = at::stack(layers).unsqueeze(1);
  s.logits = text.logits(normed).unsqueeze(0);
  auto logits = text.logits(normed.narrow(0, normed.size(0) - 1, 1));
  std::vector<at::Tensor> steps;
  for (std::int64_t k = 0; k < tokens.numel(); ++k) {
    steps.push_back(logits[0].to(at::kFloat));
    const auto step = text.embed(tokens.narrow(0, k, 1));
    logits = text.logits(text.forward(step, at::full({1}, -1, at::kLong), cache));
  }
  s.steps = at::stack(steps);
  return s;
}

class Int8Parity : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_all_cores();
    dir_ = kRefs / GetParam();
    config_ = load_gemma3_config(dir_ / "config.json");
    checkpoint_ = SafetensorsCheckpoint::open(dir_);
  }
  at::Tensor ref(const std::string& name) { return test::load_npy(dir_ / "ref" / (name + ".npy")); }
  at::Tensor input(const std::string& name) {
    return test::load_npy(dir_ / "inputs" / (name + ".npy"));
  }

  std::filesystem::path dir_;
  Gemma3Config config_;
  std::unique_ptr<SafetensorsCheckpoint> checkpoint_;
};

TEST_P(Int8Parity, EveryStageStaysWithinTheSpreadOfTheWeightsRounding) {
  WeightOptions int8;
  int8.keep_bfloat16 = true;
  int8.int8 = true;
  const Gemma3Model model(*checkpoint_, config_, int8);
  // The same network in float32 on the 8-bit values: what the rounding of the weights does.
  MemoryTensorSource rounded;
  for (const auto& name : checkpoint_->names()) {
    const auto* e = checkpoint_->entry(name);
    auto t = checkpoint_->get(name, e->shape, at::kFloat);
    if (quantised_by_the_8_bit_path(name)) t = int8_dequantise(int8_quantise(t));
    rounded.put(name, t);
  }
  const Gemma3Model widened(rounded, config_);

  const auto ids = input("input_ids");
  const auto pixels = input("pixel_values");
  const auto want_tokens = ref("generated_ids").to(at::kLong).reshape({-1});
  const Stages got = run(model, config_, ids, pixels, want_tokens);
  const Stages spread = run(widened, config_, ids, pixels, want_tokens);

  // The vision tower keeps its weights: float32's own bound.
  EXPECT_LE(distance(got.vision, ref("vision_last_hidden_state")).max_abs, 1e-4);
  const struct {
    const char* stage;
    const at::Tensor& got;
    const at::Tensor& spread;
  } stages[] = {{"text_layer_outputs", got.layers, spread.layers},
                {"prefill_logits", got.logits, spread.logits},
                {"step_logits", got.steps, spread.steps}};
  for (const auto& s : stages) {
    const auto want = ref(s.stage);
    const Distance d = distance(s.got, want);
    const Distance open = distance(s.spread, want);
    std::cout << "[int8 " << GetParam() << "] " << s.stage << ": max |diff| " << d.max_abs
              << " (spread " << open.max_abs << "), relative RMS " << d.relative_rms
              << " (spread " << open.relative_rms << ")\n";
    EXPECT_LE(d.max_abs, kSpreadMultiple * open.max_abs + 1e-4) << s.stage;
    EXPECT_LE(d.relative_rms, kSpreadMultiple * open.relative_rms + 1e-5) << s.stage;
    // The rounding must move something: 8-bit weights that were silently float32 would pass
    // the bounds above trivially.
    EXPECT_GT(open.relative_rms, 1e-6) << s.stage;
    EXPECT_LE(distance(s.got, s.spread).relative_rms, 1e-4) << s.stage << " against float32 "
                                                            << "arithmetic on the 8-bit values";
  }

  // Greedy picks: the reference's wherever its margin exceeds what the rounding can move.
  const auto ref_steps = ref("step_logits");
  const double tie = kSpreadMultiple * distance(spread.steps, ref_steps).max_abs;
  std::int64_t decided = 0;
  for (std::int64_t k = 0; k < want_tokens.numel(); ++k) {
    const auto top2 = std::get<0>(ref_steps[k].topk(2));
    if ((top2[0] - top2[1]).item<double>() <= tie) continue;
    ++decided;
    EXPECT_EQ(got.steps[k].argmax().item<std::int64_t>(), want_tokens[k].item<std::int64_t>())
        << "step " << k;
  }
  std::cout << "[int8 " << GetParam() << "] " << decided << " of " << want_tokens.numel()
            << " steps decided beyond the spread\n";
}

TEST_P(Int8Parity, TextMatricesTakeAboutAQuarterOfFloat32sBytes) {
  WeightOptions int8;
  int8.keep_bfloat16 = true;
  int8.int8 = true;
  const Gemma3Model model(*checkpoint_, config_, int8);
  const Gemma3Model float32(*checkpoint_, config_);
  EXPECT_LT(static_cast<double>(model.text().weight_bytes()), 0.3 * float32.text().weight_bytes());
}

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, Int8Parity, ::testing::Values("a", "b"));

}  // namespace
}  // namespace tovrin::vlm
