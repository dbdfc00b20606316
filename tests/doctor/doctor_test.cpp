#include "tovrin/diagnostics/doctor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tovrin/desktop/platform.h"
#include "util/errors.h"

namespace tovrin {
namespace {

class FakeCuda : public CudaQueries {
 public:
  bool available = false;
  int count = 0;
  std::int64_t memory = 0;
  mutable int count_calls = 0;
  bool is_available() const override { return available; }
  int device_count() const override {
    ++count_calls;
    return count;
  }
  std::string device_name(int /*index*/) const override { return "Fake GPU"; }
  std::int64_t total_memory(int /*index*/) const override { return memory; }
  bool is_bf16_supported(int /*index*/) const override { return true; }
};

DoctorCollaborators fake_machine(const FakeCuda& cuda) {
  DoctorCollaborators with;
  for (auto id : DOCTOR_COMPONENTS) with.components.push_back({std::string(id), [] {}});
  with.load_tensor_runtime = [] {};
  with.tensor_runtime_version = [] { return "1.13.1"; };
  with.tensor_runtime_cuda_version = [] { return std::optional<std::string>(); };
  with.runtime_version = [] { return "2.36"; };
  with.operating_system = [] { return "Linux 6.1"; };
  with.version_lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == QUANTISATION_DISTRIBUTION) return std::nullopt;
    return "0.1.0";
  };
  with.cuda = &cuda;
  with.token_stored = [] { return false; };
  return with;
}

std::string value(const DoctorInfo& info, std::string_view key) {
  const std::string* found = doctor_value(info, key);
  return found ? *found : "<absent>";
}

TEST(CollectDoctorInfo, SixteenKeysInOrderWithQueriedValues) {
  FakeCuda cuda;
  const DoctorInfo info = collect_doctor_info("auto", fake_machine(cuda));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Runtime version", "2.36"},
      {"Operating system", "Linux 6.1"},
      {"PyTorch version", "1.13.1"},
      {"Model runtime version", "0.1.0"},
      {"Device placement version", "0.1.0"},
      {"Quantisation library", "not installed"},
      {"CUDA available", "False"},
      {"PyTorch CUDA version", "n/a"},
      {"CUDA device count", "0"},
      {"Selected GPU index", "n/a"},
      {"Selected device name", "CPU"},
      {"Total VRAM", "n/a"},
      {"Selected Tovrin model", "google/gemma-3-4b-it"},
      {"Hugging Face authentication", "not found"},
      {"Required imports", "working"},
      {"Recommended preset",
       "safe (CPU inference may be very slow) (advisory; inference has not been tested by doctor)"},
  };
  EXPECT_EQ(info, expected);
  // Without CUDA the count is never asked for.
  EXPECT_EQ(cuda.count_calls, 0);
}

TEST(CollectDoctorInfo, DeviceFactsForEachRequestAndMachine) {
  struct Case {
    std::string request;
    bool available;
    int count;
    std::int64_t memory;
    std::string index, name, vram, preset;
  };
  const std::string advisory = " (advisory; inference has not been tested by doctor)";
  const std::vector<Case> cases = {
      {"cpu", true, 1, 8589934592, "n/a", "CPU", "n/a", "safe (CPU inference may be very slow)"},
      {"auto", true, 1, 12884901888, "0", "Fake GPU", "12.00 GiB", "balanced"},
      {"auto", true, 1, 12884901887, "0", "Fake GPU", "12.00 GiB", "safe"},
      {"cuda", true, 2, 8589934592, "0", "Fake GPU", "8.00 GiB", "safe"},
      {"cuda:1", true, 2, 25769803776, "1", "Fake GPU", "24.00 GiB", "balanced"},
      {"cuda", true, 1, 0, "0", "Fake GPU", "n/a", "safe"},
      {"auto", true, 1, 5905580032, "0", "Fake GPU", "5.50 GiB", "safe"},
      {"cuda:7", true, 1, 8589934592, "error",
       "CUDA device index 7 is invalid; PyTorch reports 1 CUDA device(s).", "n/a", "unavailable"},
      {"gpu", false, 0, 0, "error", "Device must be one of: auto, cpu, cuda, cuda:0, cuda:1, ...",
       "n/a", "unavailable"},
      {"cuda", false, 0, 0, "error",
       "CUDA device 'cuda' was requested, but PyTorch reports CUDA is unavailable.", "n/a",
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + " / " + std::to_string(c.memory));
    FakeCuda cuda;
    cuda.available = c.available;
    cuda.count = c.count;
    cuda.memory = c.memory;
    const DoctorInfo info = collect_doctor_info(c.request, fake_machine(cuda));
    EXPECT_EQ(value(info, "Selected GPU index"), c.index);
    EXPECT_EQ(value(info, "Selected device name"), c.name);
    EXPECT_EQ(value(info, "Total VRAM"), c.vram);
    EXPECT_EQ(value(info, "Recommended preset"), c.preset + advisory);
    EXPECT_EQ(value(info, "CUDA available"), c.available ? "True" : "False");
    EXPECT_EQ(value(info, "CUDA device count"), c.available ? std::to_string(c.count) : "0");
  }
}

TEST(CollectDoctorInfo, FailingComponentsAreListedByKindAndTheRestIsFilled) {
  FakeCuda cuda;
  DoctorCollaborators with = fake_machine(cuda);
  std::vector<std::string> tried;
  for (auto& component : with.components) {
    const std::string id = component.identifier;
    component.load = [id, &tried] {
      tried.push_back(id);
      if (id == "quantisation") throw OSError("libnf4 is missing");
      if (id == "video_library") throw std::runtime_error("no back-end");
    };
  }
  const DoctorInfo info = collect_doctor_info("cpu", with);
  EXPECT_EQ(tried, std::vector<std::string>(DOCTOR_COMPONENTS.begin(), DOCTOR_COMPONENTS.end()));
  EXPECT_EQ(value(info, "Required imports"),
            "failed (quantisation: OSError, video_library: RuntimeError)");
  EXPECT_EQ(info.size(), 16u);
  EXPECT_EQ(value(info, "Selected device name"), "CPU");
}

TEST(CollectDoctorInfo, TensorRuntimeFailureAndCudaQueryFailurePropagate) {
  FakeCuda cuda;
  DoctorCollaborators with = fake_machine(cuda);
  with.load_tensor_runtime = [] { throw OSError("libtorch_cpu.so: cannot open shared object"); };
  EXPECT_THROW(collect_doctor_info("auto", with), OSError);

  class BrokenCuda final : public FakeCuda {
   public:
    bool is_available() const override { throw RuntimeError("CUDA driver failure"); }
  } broken;
  EXPECT_THROW(collect_doctor_info("auto", fake_machine(broken)), RuntimeError);
}

TEST(CollectDoctorInfo, TokenLookupOutcomes) {
  FakeCuda cuda;
  DoctorCollaborators with = fake_machine(cuda);
  with.token_stored = [] { return true; };
  EXPECT_EQ(value(collect_doctor_info("cpu", with), "Hugging Face authentication"), "available");
  with.token_stored = [] { return false; };
  EXPECT_EQ(value(collect_doctor_info("cpu", with), "Hugging Face authentication"), "not found");
  with.token_stored = []() -> bool { throw OSError("token file unreadable"); };
  EXPECT_EQ(value(collect_doctor_info("cpu", with), "Hugging Face authentication"),
            "unavailable (model hub client import failed)");
}

TEST(Version, NotInstalledIsTheOnlyAbsorbedAnswer) {
  EXPECT_EQ(_version("x", [](const std::string&) { return std::optional<std::string>("4.5"); }),
            "4.5");
  EXPECT_EQ(_version("x", [](const std::string&) { return std::optional<std::string>(); }),
            "not installed");
  EXPECT_THROW(_version("x",
                        [](const std::string&) -> std::optional<std::string> {
                          throw OSError("lookup broken");
                        }),
               OSError);
  EXPECT_EQ(_version("no-such-component"), "not installed");
  EXPECT_EQ(_version(MODEL_RUNTIME_DISTRIBUTION), "0.1.0");
}

TEST(FormatDoctorInfo, PadsKeysToTheLongest) {
  EXPECT_EQ(format_doctor_info({{"abc", "x"}, {"abcde", "y"}}), "abc   : x\nabcde : y");
  // Width counts characters, not bytes.
  EXPECT_EQ(format_doctor_info({{"\xc3\xa9t\xc3\xa9", "1"}, {"abcd", "2"}}),
            "\xc3\xa9t\xc3\xa9  : 1\nabcd : 2");
  EXPECT_THROW(format_doctor_info({}), ValueError);
}

// The real components on this machine: every loader does its small piece of real work.
TEST(RealMachine, EveryComponentLoadsAndTheRecordIsComplete) {
  for (const RuntimeComponent& component : default_runtime_components()) {
    SCOPED_TRACE(component.identifier);
    EXPECT_NO_THROW(component.load());
  }
  EXPECT_THROW(load_runtime_component("widget_toolkit"), ValueError);

  const DoctorInfo info = collect_doctor_info("cpu");
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(value(info, "Required imports"), "working");
  EXPECT_EQ(value(info, "Runtime version"), c_runtime_version());
  EXPECT_EQ(value(info, "Operating system"), os_description());
  EXPECT_NE(value(info, "PyTorch version"), "");
  EXPECT_EQ(value(info, "Selected device name"), "CPU");
  EXPECT_EQ(os_description().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tovrin
