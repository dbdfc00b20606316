// The CPU precision choice: its spellings, the environment variable, what "auto" becomes,
// the line that announces the loaded model, and the adapter loading the tiny model in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>

#include <unistd.h>

#include "support/env_guard.h"
#include "support/tiny_gemma.h"
#include "tovrin/model/cpu_precision.h"
#include "tovrin/model/inference.h"
#include "util/errors.h"
#include "vlm/cpu_features.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

std::string outcome(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string(error_kind(e)) + ": " + e.what();
  }
}

TEST(CpuPrecision, ChoicesAreReadFromTheOptionAndTheEnvironment) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"float32", "float32"},
      {" BFloat16\n", "bfloat16"},
      {"AUTO", "auto"},
      {"Int8", "int8"},
      {"bf16", "ValueError: --cpu-precision must be float32, bfloat16, int8 or auto, not 'bf16'"},
      {"", "ValueError: --cpu-precision must be float32, bfloat16, int8 or auto, not ''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] {
                return std::string(cpu_precision_name(parse_cpu_precision(c.text, "--cpu-precision")));
              }),
              c.result);
  }

  testing::EnvGuard env;
  env.set(CPU_PRECISION_VARIABLE, std::nullopt);
  const auto from_environment = [] {
    return std::string(cpu_precision_name(cpu_precision_from_environment()));
  };
  EXPECT_EQ(from_environment(), "float32");
  env.set(CPU_PRECISION_VARIABLE, "");
  EXPECT_EQ(from_environment(), "float32");
  env.set(CPU_PRECISION_VARIABLE, "auto");
  EXPECT_EQ(from_environment(), "auto");
  env.set(CPU_PRECISION_VARIABLE, "half");
  EXPECT_EQ(outcome(from_environment),
            "ValueError: TOVRIN_CPU_PRECISION must be float32, bfloat16, int8 or auto, not 'half'");
}

TEST(CpuPrecision, AutoIsBfloat16ExactlyWhereItIsNative) {
  const auto resolved = [](const char* choice, bool native) {
    return std::string(
        cpu_precision_name(resolve_cpu_precision(parse_cpu_precision(choice, "choice"), native)));
  };
  EXPECT_EQ(resolved("auto", true), "bfloat16");
  EXPECT_EQ(resolved("auto", false), "float32");
  EXPECT_EQ(resolved("bfloat16", false), "bfloat16");  // forced: honoured
  EXPECT_EQ(resolved("int8", true), "int8");
  EXPECT_EQ(resolved("float32", true), "float32");
}

class Announced final : public VisionModel {
 public:
  Announced(DeviceInfo info, std::string notice)
      : info_(std::move(info)), notice_(std::move(notice)) {}
  const DeviceInfo& device_info() const override { return info_; }
  InferenceResult analyse_frame(const cv::Mat&) override { return {}; }
  void close() override {}
  std::string load_notice() const override { return notice_; }

 private:
  DeviceInfo info_;
  std::string notice_;
};

TEST(CpuPrecision, TheLoadedLineNamesThePrecisionOnlyWhereItIsNotTheDefault) {
  const DeviceInfo cpu{.requested = "cpu", .device = "cpu", .device_type = "cpu",
                       .device_name = "CPU", .torch_dtype = "float32"};
  DeviceInfo cpu_bf16 = cpu;
  cpu_bf16.torch_dtype = "bfloat16";
  const DeviceInfo gpu{.requested = "cuda", .device = "cuda:0", .device_type = "cuda",
                       .device_index = 0, .device_name = "Fake GPU", .torch_dtype = "bfloat16"};
  EXPECT_EQ(model_loaded_message(Announced(cpu, "")), "Using cpu (CPU)");
  EXPECT_EQ(model_loaded_message(Announced(cpu_bf16, "")), "Using cpu (CPU, bfloat16)");
  EXPECT_EQ(model_loaded_message(Announced(gpu, "")), "Using cuda:0 (Fake GPU)");
  EXPECT_EQ(model_loaded_message(Announced(cpu_bf16, BFLOAT16_AS_FLOAT32_NOTICE)),
            std::string("Using cpu (CPU, bfloat16). ") + BFLOAT16_AS_FLOAT32_NOTICE);
  // The terminal's form names the thread count; a GPU has none to name.
  EXPECT_EQ(model_loaded_message(Announced(cpu, ""), 8), "Using cpu (CPU) on 8 threads");
  EXPECT_EQ(model_loaded_message(Announced(cpu_bf16, BFLOAT16_AS_FLOAT32_NOTICE), 1),
            std::string("Using cpu (CPU, bfloat16) on 1 thread. ") + BFLOAT16_AS_FLOAT32_NOTICE);
  EXPECT_EQ(model_loaded_message(Announced(gpu, ""), 8), "Using cuda:0 (Fake GPU)");
}

class CpuPrecisionAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_gemma3_tokenizer()) GTEST_SKIP() << "the Gemma 3 tokenizer was not fetched";
    root_ = fs::temp_directory_path() /
            ("tovrin-precision-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    env_.set("HF_HUB_CACHE", root_.string());
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set(CPU_PRECISION_VARIABLE, std::nullopt);
    testing::make_tiny_gemma_snapshot(root_, DEFAULT_MODEL_NAME);
  }
  void TearDown() override { fs::remove_all(root_); }
  testing::EnvGuard env_;
  fs::path root_;
};

TEST_F(CpuPrecisionAdapter, TheCpuRunsInTheChosenPrecision) {
  const bool native = vlm::cpu_features().native_bfloat16();
  const std::string slow = native ? "" : std::string(". ") + BFLOAT16_AS_FLOAT32_NOTICE;
  const struct {
    const char* choice;
    const char* dtype;
    std::string line;
  } cases[] = {
      {"float32", "float32", "Using cpu (CPU)"},
      {"bfloat16", "bfloat16", "Using cpu (CPU, bfloat16)" + slow},
      {"auto", native ? "bfloat16" : "float32",
       native ? "Using cpu (CPU, bfloat16)" : "Using cpu (CPU)"},
      {"int8", "int8", "Using cpu (CPU, int8)"},
  };
  cv::Mat frame(40, 60, CV_8UC3);
  cv::randu(frame, 0, 255);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    GemmaVisionModel model(DEFAULT_MODEL_NAME, "cpu", "safe", default_cuda_queries(), c.choice);
    EXPECT_EQ(model.device_info().torch_dtype, c.dtype);
    EXPECT_EQ(model_loaded_message(model), c.line);
    EXPECT_GT(model.analyse_frame(frame).inference_seconds, 0.0);
  }
  EXPECT_EQ(outcome([] {
              GemmaVisionModel model(DEFAULT_MODEL_NAME, "cpu", "safe", default_cuda_queries(),
                                     "fp8");
              return std::string("loaded");
            }),
            "ValueError: The CPU precision must be float32, bfloat16, int8 or auto, not 'fp8'");
}

TEST_F(CpuPrecisionAdapter, TheDefaultFactoryTakesTheEnvironmentsChoice) {
  env_.set(CPU_PRECISION_VARIABLE, "bfloat16");
  EXPECT_EQ(default_model_factory()(DEFAULT_MODEL_NAME, "cpu", "safe")->device_info().torch_dtype,
            "bfloat16");
  env_.set(CPU_PRECISION_VARIABLE, std::nullopt);
  EXPECT_EQ(default_model_factory()(DEFAULT_MODEL_NAME, "cpu", "safe")->device_info().torch_dtype,
            "float32");
  env_.set(CPU_PRECISION_VARIABLE, "quarter");
  EXPECT_EQ(outcome([] {
              default_model_factory()(DEFAULT_MODEL_NAME, "cpu", "safe");
              return std::string("loaded");
            }),
            "ValueError: TOVRIN_CPU_PRECISION must be float32, bfloat16, int8 or auto, not 'quarter'");
}

}  // namespace
}  // namespace tovrin
