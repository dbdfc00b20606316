// The vision model adapter over the real runtime: model files come from a temporary hub
// cache laid out like the real one (offline, so nothing is fetched).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "support/env_guard.h"
#include "support/temp_folder.h"
#include "support/tiny_gemma.h"
#include "tovrin/model/inference.h"
#include "util/text.h"
#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"
#include "vlm/text/chat_template.h"
#include "vlm/text/tokenizer.h"
#include "vlm/vision/image_processor.h"
#include "vlm/weights/safetensors.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

const fs::path kRefs = fs::path(TOVRIN_TEST_DATA_DIR) / "model_ref";

// A machine with one CUDA device of the given memory.
class FakeGpu final : public CudaQueries {
 public:
  explicit FakeGpu(std::int64_t memory) : memory_(memory) {}
  bool is_available() const override { return true; }
  int device_count() const override { return 1; }
  std::string device_name(int) const override { return "Fake GPU"; }
  std::int64_t total_memory(int) const override { return memory_; }
  bool is_bf16_supported(int) const override { return true; }

 private:
  std::int64_t memory_;
};

class GemmaAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", root_.string());
    env_.set("HF_HUB_OFFLINE", "1");
  }

  // models--google--gemma-3-4b-it/snapshots/<commit>/ with refs/main naming it.
  fs::path snapshot() { return testing::make_snapshot(root_, DEFAULT_MODEL_NAME); }

  bool have_tokenizer() const { return testing::have_gemma3_tokenizer(); }

  // The processor files and the tiny full-vocabulary model with random weights.
  fs::path full_model() { return testing::make_tiny_gemma_snapshot(root_, DEFAULT_MODEL_NAME); }

  testing::TempFolder temp_{"adapter"};
  fs::path root_ = temp_.path();
  testing::EnvGuard env_;
};

std::string load_error(const std::string& device, const std::string& preset,
                       const CudaQueries& cuda) {
  try {
    GemmaVisionModel model(DEFAULT_MODEL_NAME, device, preset, cuda);
  } catch (const std::exception& e) {
    return std::string(error_kind(e)) + ": " + e.what();
  }
  return "loaded";
}

const std::string kCouldNotLoad =
    "ModelLoadError: Could not load 'google/gemma-3-4b-it'. Confirm Gemma licence access, run "
    "'hf auth login', and check the local cache/network. Details: ";

TEST_F(GemmaAdapter, PresetsAndDevicesDecideBeforeAnythingIsLoaded) {
  const FakeGpu exactly_12(12884901888);
  const FakeGpu just_under(12884901887);
  // With an empty cache, getting as far as the loading shows the preset was accepted.
  EXPECT_EQ(load_error("cuda", "balanced", exactly_12).rfind(kCouldNotLoad, 0), 0u);
  EXPECT_EQ(load_error("cuda", "safe", just_under).rfind(kCouldNotLoad, 0), 0u);
  EXPECT_EQ(load_error("cuda", "balanced", just_under),
            "ModelLoadError: The balanced preset requires at least 12 GiB VRAM; use --preset "
            "safe on this GPU.");
  EXPECT_EQ(load_error("cuda", "fast", exactly_12),
            "ValueError: Preset must be 'safe' or 'balanced'.");
  // On the CPU the preset is not examined.
  EXPECT_EQ(load_error("cpu", "fast", exactly_12).rfind(kCouldNotLoad, 0), 0u);
  EXPECT_EQ(load_error("cuda:3", "safe", exactly_12).rfind("DeviceSelectionError: ", 0), 0u);
}

TEST_F(GemmaAdapter, LoadFailuresBecomeModelLoadErrors) {
  if (!have_tokenizer()) GTEST_SKIP() << "the Gemma 3 tokenizer was not fetched";
  const FakeGpu none(0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"missing cache",
       [](const fs::path& snap) { fs::remove_all(snap.parent_path().parent_path()); }, ""},
      {"corrupt tensor",
       [](const fs::path& snap) {
         // Cut the weights short: the header promises more than the file holds.
         fs::resize_file(snap / "model.safetensors",
                         fs::file_size(snap / "model.safetensors") - 64);
       },
       "model.safetensors"},
      {"wrong architecture",
       [](const fs::path& snap) {
         testing::write_text_file(snap / "config.json", R"({"model_type": "llama", "hidden_size": 16})");
       },
       "model_type is not \"gemma3\""},
      {"weights of another shape",
       [](const fs::path& snap) {
         auto text = std::string(testing::kTinyFullVocabConfig);
         text.replace(text.find("\"intermediate_size\": 32"), 23, "\"intermediate_size\": 40");
         testing::write_text_file(snap / "config.json", text);
       },
       "mlp.gate_proj.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.spoil(full_model());
    const auto error = load_error("cpu", "safe", none);
    EXPECT_EQ(error.rfind(kCouldNotLoad, 0), 0u) << error;
    EXPECT_NE(error.find(c.detail), std::string::npos) << error;
  }
}

TEST_F(GemmaAdapter, AnalysesAFrameAndClosesTwice) {
  if (!have_tokenizer()) GTEST_SKIP() << "the Gemma 3 tokenizer was not fetched";
  const auto snap = full_model();
  GemmaVisionModel model(DEFAULT_MODEL_NAME, "cpu", "balanced");
  EXPECT_EQ(model.device_info().device, "cpu");
  ASSERT_TRUE(model.loaded());

  cv::Mat frame(40, 60, CV_8UC3);
  cv::randu(frame, 0, 255);
  const auto result = model.analyse_frame(frame);
  EXPECT_GT(result.inference_seconds, 0.0);
  EXPECT_FALSE(result.peak_gpu_memory_bytes.has_value());

  // The same question asked of the network directly, with the frame turned to RGB.
  const auto tokenizer = vlm::Tokenizer::from_file(snap / "tokenizer.json");
  const auto processor = vlm::ImageProcessor::from_config(snap / "preprocessor_config.json");
  const auto checkpoint = vlm::SafetensorsCheckpoint::open(snap);
  const vlm::Gemma3Model direct(*checkpoint, vlm::load_gemma3_config(snap / "config.json"));
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  const auto ids = tokenizer.encode(vlm::expand_image_tokens(vlm::render_chat_prompt(PROMPT), 4));
  vlm::GenerationOptions options;
  options.stop_ids = {1, 106};
  const auto tokens =
      direct.generate(at::tensor(ids, at::kLong),
                      processor.preprocess(rgb.data, rgb.rows, rgb.cols, rgb.step), options);
  EXPECT_LE(tokens.size(), 96u);
  EXPECT_EQ(result.raw_response, strip_unicode_space(tokenizer.decode(tokens, true)));

  model.close();
  EXPECT_FALSE(model.loaded());
  EXPECT_NO_THROW(model.close());
}

TEST(Prompt, IsFourteenLinesEachEndingWithALineFeed) {
  const std::string prompt = PROMPT;
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 14);
  EXPECT_EQ(prompt.back(), '\n');
  EXPECT_NE(prompt.find("\n  \"person_status\": \"present\" or \"absent\" or \"uncertain\",\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tovrin
