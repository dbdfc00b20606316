// The network in bfloat16 against bfloat16 reference tensors of the two tiny checkpoints
// (scripts/make_bfloat16_refs.py; tests/data/model_ref/README.md says how they were made).
//
// bfloat16 keeps 8 significant bits: every rounded result may be off by half a step,
// 2^-9 (0.2%) of its size, and those errors add up over the products, norms and residual adds
// of every layer. So no two correct bfloat16 evaluations agree to float32's 1e-4. How far
// apart they may land was measured, not guessed: ref_bfloat16/checks.json records, per stage,
// how far the reference lies from (1) itself with the products accumulated by another kernel,
// (2) itself with the attention kept in float32, and (3) exact float32. That spread, the
// largest of the three, is what bfloat16 evaluation itself leaves open (relative RMS 1-4%,
// logits up to ~0.35 apart). A runtime is held to twice the spread, since it may use several
// of those freedoms at once; the mistakes that matter (a wrong norm, rotary, window, mask or
// scale) move the logits by 1.6 to 8, five times the bound or more. Finer mistakes are the
// float32 parity test's to catch. The greedy tokens must be the reference's wherever bfloat16
// can decide them at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/distance.h"
#include "support/npy.h"
#include "vlm/gemma3/model.h"
#include "vlm/weights/safetensors.h"

namespace tovrin::vlm {
namespace {

const std::filesystem::path kRefs = std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "model_ref";
constexpr double kSpreadMultiple = 2.0;

using testing::Distance;
using testing::distance;

class Bfloat16Parity : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_all_cores();
    dir_ = kRefs / GetParam();
    config_ = load_gemma3_config(dir_ / "config.json");
    checkpoint_ = SafetensorsCheckpoint::open(dir_);
    model_ = std::make_unique<Gemma3Model>(
        *checkpoint_, config_, WeightOptions{.dtype = at::kBFloat16, .device = at::kCPU});
    std::ifstream in(dir_ / "ref_bfloat16" / "checks.json");
    checks_ = nlohmann::json::parse(in);
  }
  at::Tensor ref(const std::string& name) {
    return test::load_npy(dir_ / "ref_bfloat16" / (name + ".npy"));
  }
  at::Tensor input(const std::string& name) {
    return test::load_npy(dir_ / "inputs" / (name + ".npy"));
  }
  // The largest distance from the reference of any evaluation that is right in bfloat16, or
  // exact: its float32 result and the two variants.
  Distance spread(const std::string& stage) {
    Distance d;
    auto widen = [&](const nlohmann::json& entry) {
      d.max_abs = std::max(d.max_abs, entry.at("max_abs").get<double>());
      d.relative_rms = std::max(d.relative_rms, entry.at("relative_rms").get<double>());
    };
    widen(checks_.at("bfloat16_vs_float32_reference").at(stage));
    for (const auto& [name, stages] : checks_.at("variants_vs_bfloat16_reference").items()) {
      widen(stages.at(stage));
    }
    return d;
  }
  void check(const std::string& stage, const at::Tensor& got) {
    const Distance d = distance(got, ref(stage));
    const Distance s = spread(stage);
    std::cout << "[bfloat16 " << GetParam() << "] " << stage << ": max |diff| " << d.max_abs
              << " (spread " << s.max_abs << "), relative RMS " << d.relative_rms << " (spread "
              << s.relative_rms << ")\n";
    RecordProperty(stage + ".max_abs", std::to_string(d.max_abs));
    RecordProperty(stage + ".relative_rms", std::to_string(d.relative_rms));
    EXPECT_LE(d.max_abs, kSpreadMultiple * s.max_abs) << stage;
    EXPECT_LE(d.relative_rms, kSpreadMultiple * s.relative_rms) << stage;
  }

  std::filesystem::path dir_;
  Gemma3Config config_;
  std::unique_ptr<SafetensorsCheckpoint> checkpoint_;
  std::unique_ptr<Gemma3Model> model_;
  nlohmann::json checks_;
};

TEST_P(Bfloat16Parity, EveryStageStaysWithinTheSpreadOfBfloat16Itself) {
  const auto ids = input("input_ids");
  const auto vision = model_->vision().forward(input("pixel_values"));
  check("vision_last_hidden_state", vision);
  const auto projected = model_->projector().forward(vision);
  check("projector_output", projected);
  const auto embeds = model_->merge_embeddings(ids, projected.reshape({-1, projected.size(-1)}));
  check("merged_inputs_embeds", embeds.unsqueeze(0));

  const auto& text = model_->text();
  auto cache = text.make_cache(ids.size(1));
  std::vector<at::Tensor> layers;
  const auto given = embeds.clone();
  const auto normed =
      text.forward(embeds, image_groups(ids, config_.image_token_index), cache, &layers);
  EXPECT_TRUE(at::equal(embeds, given)) << "the caller's embeddings were overwritten";
  check("text_layer_outputs", at::stack(layers).unsqueeze(1));
  check("final_norm_output", normed.unsqueeze(0));
  check("prefill_logits", text.logits(normed).unsqueeze(0));
}

// Decoding fed the reference's tokens, so that every step is compared with the reference's
// step. A step whose top two reference logits lie closer than correct bfloat16 evaluations
// move them apart or together (checks.json: top_two_margin_spread; model b's second step has
// a margin of 0.031, one bfloat16 step at that size) may go either way: there the pick must
// be one of the tokens that close to the top. Every other step must pick the reference's
// token. The free-running generation must then make exactly those picks: the reference's
// tokens for as long as the picks are the reference's.
TEST_P(Bfloat16Parity, GreedyTokensAreTheReferences) {
  const auto expected = ref("generated_ids").to(at::kLong).reshape({-1});
  const std::vector<std::int64_t> want(expected.data_ptr<std::int64_t>(),
                                       expected.data_ptr<std::int64_t>() + expected.numel());
  const auto ref_steps = ref("step_logits");
  const double tie = checks_.at("top_two_margin_spread").get<double>();

  const auto ids = input("input_ids").reshape({-1});
  const auto& text = model_->text();
  auto cache = text.make_cache(ids.numel() + expected.numel());
  const auto features = model_->image_features(input("pixel_values"));
  auto hidden = text.forward(model_->merge_embeddings(ids, features),
                             image_groups(ids, config_.image_token_index), cache);
  auto logits = text.logits(hidden.narrow(0, ids.numel() - 1, 1));
  std::vector<at::Tensor> steps;
  std::vector<std::int64_t> picks;
  for (std::size_t k = 0; k < want.size(); ++k) {
    steps.push_back(logits[0].to(at::kFloat));
    picks.push_back(logits[0].argmax().item<std::int64_t>());
    const auto reference = ref_steps[static_cast<std::int64_t>(k)];
    const auto top2 = std::get<0>(reference.topk(2));
    const double margin = (top2[0] - top2[1]).item<double>();
    if (margin > tie) {
      EXPECT_EQ(picks[k], want[k]) << "step " << k << " (reference margin " << margin << ")";
    } else {
      EXPECT_GE(reference[picks[k]].item<double>(), top2[0].item<double>() - tie)
          << "step " << k << " picked " << picks[k] << ", not one of the near-tied tokens";
    }
    auto step = text.embed(at::full({1}, want[k], at::kLong));
    logits = text.logits(text.forward(step, at::full({1}, -1, at::kLong), cache));
  }
  check("step_logits", at::stack(steps));

  std::size_t agree = 0;
  while (agree < want.size() && picks[agree] == want[agree]) ++agree;
  const std::vector<std::int64_t> expected_run(
      picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(std::min(agree + 1, want.size())));
  GenerationOptions options;
  options.max_new_tokens = static_cast<std::int64_t>(expected_run.size());
  options.stop_ids = config_.eos_token_ids;
  EXPECT_EQ(model_->generate(input("input_ids"), input("pixel_values"), options), expected_run);
  std::cout << "[bfloat16 " << GetParam() << "] greedy tokens: the reference's "
            << agree << " of " << want.size() << "\n";
}

TEST_P(Bfloat16Parity, MatricesAreHeldInBfloat16) {
  // Half the bytes of float32: no float32 copy of the matrices is kept beside them.
  const Gemma3Model float32(*checkpoint_, config_);
  EXPECT_LT(static_cast<double>(model_->weight_bytes()), 0.6 * float32.weight_bytes());
}

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, Bfloat16Parity, ::testing::Values("a", "b"));

}  // namespace
}  // namespace tovrin::vlm
