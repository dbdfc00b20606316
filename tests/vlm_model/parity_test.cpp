// The network against float32 reference tensors of two tiny checkpoints made by an
// independent implementation: every stage, not only the tokens, because several real
// mistakes leave a tiny model's greedy tokens unchanged. The checkpoints are stored in
// bfloat16, as the published one is; float32 arithmetic must meet the same bounds whether the
// weights are widened once at load or kept as stored and widened as they are used.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>

#include "support/npy.h"
#include "vlm/gemma3/model.h"
#include "vlm/weights/safetensors.h"

namespace tovrin::vlm {
namespace {

const std::filesystem::path kRefs = std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "model_ref";

double max_abs(const at::Tensor& a, const at::Tensor& b) {
  EXPECT_EQ(a.sizes(), b.sizes());
  if (a.sizes() != b.sizes()) return 1e9;
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

class Parity : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
 protected:
  void SetUp() override {
    use_all_cores();
    dir_ = kRefs / std::get<0>(GetParam());
    config_ = load_gemma3_config(dir_ / "config.json");
    checkpoint_ = SafetensorsCheckpoint::open(dir_);
    WeightOptions options;
    options.keep_bfloat16 = std::get<1>(GetParam());
    model_ = std::make_unique<Gemma3Model>(*checkpoint_, config_, options);
  }
  at::Tensor ref(const std::string& name) { return test::load_npy(dir_ / "ref" / (name + ".npy")); }
  at::Tensor input(const std::string& name) {
    return test::load_npy(dir_ / "inputs" / (name + ".npy"));
  }
  void report(const std::string& stage, double error, double tolerance) {
    std::cout << "[parity " << std::get<0>(GetParam())
              << (std::get<1>(GetParam()) ? ", bfloat16 kept" : "") << "] " << stage << " max |diff| = " << error << "\n";
    RecordProperty(stage, std::to_string(error));
    EXPECT_LE(error, tolerance) << stage;
  }

  std::filesystem::path dir_;
  Gemma3Config config_;
  std::unique_ptr<SafetensorsCheckpoint> checkpoint_;
  std::unique_ptr<Gemma3Model> model_;
};

TEST_P(Parity, EveryStageMatchesTheReference) {
  const auto pixels = input("pixel_values");
  const auto ids = input("input_ids");

  const auto vision = model_->vision().forward(pixels);
  report("vision_last_hidden_state", max_abs(vision, ref("vision_last_hidden_state")), 1e-4);
  const auto projected = model_->projector().forward(vision);
  report("projector_output", max_abs(projected, ref("projector_output")), 1e-4);

  const auto embeds = model_->merge_embeddings(ids, projected.reshape({-1, projected.size(-1)}));
  report("merged_inputs_embeds", max_abs(embeds.unsqueeze(0), ref("merged_inputs_embeds")), 1e-5);

  const auto& text = model_->text();
  auto cache = text.make_cache(ids.size(1));
  std::vector<at::Tensor> layers;
  const auto normed =
      text.forward(embeds, image_groups(ids, config_.image_token_index), cache, &layers);
  const auto layer_ref = ref("text_layer_outputs");
  ASSERT_EQ(static_cast<std::int64_t>(layers.size()), layer_ref.size(0));
  double worst_layer = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Hidden states grow to tens here: relative plus absolute tolerance.
    const auto r = layer_ref[static_cast<std::int64_t>(i)][0];
    const auto err = (layers[i] - r).abs();
    const auto allowed = r.abs() * 1e-4 + 1e-4;
    EXPECT_TRUE(err.le(allowed).all().item<bool>()) << "layer " << i;
    worst_layer = std::max(worst_layer, err.max().item<double>());
  }
  report("text_layer_outputs", worst_layer, 1e-2);
  report("final_norm_output", max_abs(normed.unsqueeze(0), ref("final_norm_output")), 1e-4);
  report("prefill_logits", max_abs(text.logits(normed).unsqueeze(0), ref("prefill_logits")), 1e-4);
}

TEST_P(Parity, GreedyDecodingWithTheCacheMatchesTheReference) {
  const auto expected = ref("generated_ids");
  std::vector<at::Tensor> step_logits;
  GenerationOptions options;
  options.max_new_tokens = expected.size(1);
  options.stop_ids = config_.eos_token_ids;
  options.step_logits = &step_logits;
  const auto tokens = model_->generate(input("input_ids"), input("pixel_values"), options);
  std::vector<std::int64_t> want(expected.data_ptr<std::int64_t>(),
                                 expected.data_ptr<std::int64_t>() + expected.numel());
  EXPECT_EQ(tokens, want);
  report("step_logits", max_abs(at::stack(step_logits), ref("step_logits")), 1e-4);
}

TEST_P(Parity, MatricesAreKeptAsStoredWhenAskedTo) {
  const Gemma3Model widened(*checkpoint_, config_);
  const double ratio = static_cast<double>(model_->weight_bytes()) / widened.weight_bytes();
  if (std::get<1>(GetParam())) {
    EXPECT_LT(ratio, 0.6);
  } else {
    EXPECT_EQ(ratio, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, Parity,
                         ::testing::Combine(::testing::Values("a", "b"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_bfloat16_kept" : "_widened");
                         });

}  // namespace
}  // namespace tovrin::vlm
