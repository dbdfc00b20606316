// Once large tensors ask for 2 MiB pages, they start on a 2 MiB boundary, small ones keep
// LibTorch's alignment, and tensors from before and after the switch work and free alike;
// freed large blocks serve the next tensor of the same rounded size, within a bound, until
// they are released.

#include <gtest/gtest.h>

#include <c10/core/CPUAllocator.h>

#include <cstdint>
#include <vector>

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

TEST(HugePages, FreedLargeBlocksAreReusedWithinABoundAndReleased) {
  use_huge_pages_for_large_tensors();
  release_cached_tensor_memory();
  const auto mib = std::int64_t{1} << 18;  // floats in 1 MiB
  auto a = at::empty({5 * mib});           // 5 MiB, kept as a 6 MiB block
  const auto first = address(a);
  a.reset();
  EXPECT_EQ(cached_tensor_bytes(), std::size_t{6} << 20);
  auto b = at::empty({6 * mib});  // same rounded size: the same block
  EXPECT_EQ(address(b), first);
  EXPECT_EQ(cached_tensor_bytes(), 0u);
  auto c = at::empty({9 * mib});  // another size: a block of its own
  EXPECT_NE(address(c), first);
  b.reset();
  c.reset();
  EXPECT_EQ(cached_tensor_bytes(), std::size_t{16} << 20);

  // Blocks beyond the bound go back to the system at once.
  std::vector<at::Tensor> many;
  for (int i = 0; i < 40; ++i) many.push_back(at::empty({20 * mib}));
  many.clear();
  EXPECT_LE(cached_tensor_bytes(), std::size_t{512} << 20);
  EXPECT_GT(cached_tensor_bytes(), std::size_t{400} << 20);

  // LibTorch's raw interface frees through the same deleter.
  auto* allocator = c10::GetCPUAllocator();
  void* raw = allocator->raw_allocate(std::size_t{8} << 20);
  allocator->raw_deallocate(raw);

  release_cached_tensor_memory();
  EXPECT_EQ(cached_tensor_bytes(), 0u);
}

}  // namespace
}  // namespace tovrin::vlm
