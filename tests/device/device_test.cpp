#include "tovrin/model/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin {
namespace {

// A machine with `count` GPUs; GPU i is named "GPU i" and holds (i + 1) GiB.
class FakeMachine final : public CudaQueries {
 public:
  explicit FakeMachine(int count, bool bf16 = true) : count_(count), bf16_(bf16) {}
  bool is_available() const override {
    ++questions;
    return count_ > 0;
  }
  int device_count() const override {
    ++questions;
    return count_;
  }
  std::string device_name(int index) const override { return "GPU " + std::to_string(index); }
  std::int64_t total_memory(int index) const override {
    return (static_cast<std::int64_t>(index) + 1) << 30;
  }
  bool is_bf16_supported(int /*index*/) const override { return bf16_; }

  mutable int questions = 0;

 private:
  int count_;
  bool bf16_;
};

constexpr const char* kFormMessage = "Device must be one of: auto, cpu, cuda, cuda:0, cuda:1, ...";

void expect_cpu(const DeviceInfo& info, const std::string& requested) {
  EXPECT_EQ(info.requested, requested);
  EXPECT_EQ(info.device, "cpu");
  EXPECT_EQ(info.device_type, "cpu");
  EXPECT_FALSE(info.device_index.has_value());
  EXPECT_EQ(info.device_name, "CPU");
  EXPECT_EQ(info.torch_dtype, "float32");
  EXPECT_FALSE(info.total_vram_bytes.has_value());
}

std::string message_of(const std::string& request, const CudaQueries& machine) {
  try {
    select_device(request, machine);
  } catch (const DeviceSelectionError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(SelectDevice, RejectsMalformedRequestsBeforeAskingCuda) {
  for (const std::string request : {"gpu", "cuda:", "cuda:-1", "cuda:1.0", "cuda 0", "", "   ",
                                    "cuda:+1", "cuda:٣", "cpu0", "cuda :1", "cuda:1 0"}) {
    FakeMachine machine(2);
    EXPECT_EQ(message_of(request, machine), kFormMessage) << "request '" << request << "'";
    EXPECT_EQ(machine.questions, 0) << request;
  }
}

TEST(SelectDevice, CpuNeverAsksCuda) {
  FakeMachine machine(2);
  expect_cpu(select_device("cpu", machine), "cpu");
  expect_cpu(select_device("  CPU\t", machine), "cpu");
  EXPECT_EQ(machine.questions, 0);
}

TEST(SelectDevice, AutoFallsBackToCpuSilently) {
  FakeMachine none(0);
  expect_cpu(select_device("auto", none), "auto");
  expect_cpu(select_device(" Auto ", none), "auto");
}

TEST(SelectDevice, CudaWithoutCudaNamesTheNormalisedRequest) {
  FakeMachine none(0);
  EXPECT_EQ(message_of("cuda", none),
            "CUDA device 'cuda' was requested, but PyTorch reports CUDA is unavailable.");
  EXPECT_EQ(message_of(" CUDA:1 ", none),
            "CUDA device 'cuda:1' was requested, but PyTorch reports CUDA is unavailable.");
}

TEST(SelectDevice, PicksTheRequestedGpu) {
  struct Case {
    const char* request;
    int gpus;
    const char* requested;
    int index;
  };
  for (const Case& c : std::vector<Case>{{"auto", 1, "auto", 0},
                                         {"cuda", 2, "cuda", 0},
                                         {" CUDA:1 ", 2, "cuda:1", 1},
                                         {"cuda:01", 2, "cuda:01", 1},
                                         {"cuda:000", 1, "cuda:000", 0}}) {
    FakeMachine machine(c.gpus);
    const DeviceInfo info = select_device(c.request, machine);
    EXPECT_EQ(info.requested, c.requested);
    EXPECT_EQ(info.device, "cuda:" + std::to_string(c.index));
    EXPECT_EQ(info.device_type, "cuda");
    EXPECT_EQ(info.device_index, c.index);
    EXPECT_EQ(info.device_name, "GPU " + std::to_string(c.index));
    EXPECT_EQ(info.torch_dtype, "bfloat16");
    EXPECT_EQ(info.total_vram_bytes, (static_cast<std::int64_t>(c.index) + 1) << 30);
  }
}

TEST(SelectDevice, Float16WithoutBfloat16) {
  FakeMachine machine(1, /*bf16=*/false);
  EXPECT_EQ(select_device("cuda", machine).torch_dtype, "float16");
}

TEST(SelectDevice, IndexMessageWritesTheNumberWithoutLeadingZeros) {
  FakeMachine one(1);
  FakeMachine two(2);
  EXPECT_EQ(message_of("cuda:2", one),
            "CUDA device index 2 is invalid; PyTorch reports 1 CUDA device(s).");
  EXPECT_EQ(message_of("cuda:0002", two),
            "CUDA device index 2 is invalid; PyTorch reports 2 CUDA device(s).");
  EXPECT_EQ(message_of("cuda:000123456789012345678901234567890", two),
            "CUDA device index 123456789012345678901234567890 is invalid; PyTorch reports 2 "
            "CUDA device(s).");
  EXPECT_EQ(message_of("cuda:4294967296", one),
            "CUDA device index 4294967296 is invalid; PyTorch reports 1 CUDA device(s).");
}

TEST(SelectDevice, DefaultQueriesOnThisMachine) {
  // Whatever LibTorch reports, "cpu" and "auto" never fail.
  expect_cpu(select_device("cpu"), "cpu");
  EXPECT_NO_THROW(select_device());
}

}  // namespace
}  // namespace tovrin
