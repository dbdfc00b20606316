// Once large tensors ask for 2 MiB pages, they start on a 2 MiB boundary, small ones keep
// LibTorch's alignment, and tensors from before and after the switch work and free alike.

#include <gtest/gtest.h>

#include <cstdint>

#include "vlm/huge_pages.h"

namespace tovrin::vlm {
namespace {

std::uintptr_t address(const at::Tensor& t) {
  return reinterpret_cast<std::uintptr_t>(t.data_ptr());
}

TEST(HugePages, LargeTensorsStartOnLargePagesAndEverythingStillWorks) {
  auto before = at::arange(1 << 21, at::kFloat);  // 8 MiB from LibTorch's own allocator
  use_huge_pages_for_large_tensors();
  use_huge_pages_for_large_tensors();   // idempotent
  auto large = at::ones({1 << 20, 3});  // 12 MiB
  auto small = at::ones({100});
  auto empty = at::empty({0});
  EXPECT_EQ(address(large) % (std::uintptr_t{2} << 20), 0u);
  EXPECT_EQ(address(small) % 64, 0u);
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_EQ(large.sum().item<float>(), float(3 << 20));
  EXPECT_EQ(before.narrow(0, (1 << 21) - 1, 1).item<float>(), float((1 << 21) - 1));
  before.reset();                     // freed by the allocator that made it
  auto grown = large.repeat({2, 1});  // a product of LibTorch's own kernels
  EXPECT_EQ(address(grown) % (std::uintptr_t{2} << 20), 0u);
  EXPECT_EQ(grown.sum().item<float>(), float(6 << 20));
}

}  // namespace
}  // namespace tovrin::vlm
