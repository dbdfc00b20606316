#include "vlm/huge_pages.h"

#include <c10/core/CPUAllocator.h>
#include <sys/mman.h>

#include <cstdlib>

namespace tovrin::vlm {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kThreshold = std::size_t{4} << 20;
// LibTorch's own alignment for CPU memory (vector loads of 512 bits).
constexpr std::size_t kAlignment = 64;

void release(void* data) { std::free(data); }

class LargePageAllocator final : public c10::Allocator {
 public:
  explicit LargePageAllocator(c10::Allocator* fallback) : fallback_(fallback) {}

  c10::DataPtr allocate(std::size_t bytes) const override {
    const bool large = bytes >= kThreshold;
    void* data = nullptr;
    if (bytes > 0 && posix_memalign(&data, large ? kLargePage : kAlignment, bytes) != 0) {
      // Out of memory: LibTorch's own allocator reports it the way callers expect.
      return fallback_->allocate(bytes);
    }
    // Only a hint: without large pages the memory is simply backed by small ones.
    if (large) madvise(data, bytes, MADV_HUGEPAGE);
    return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &release; }

 private:
  c10::Allocator* fallback_;
};

}  // namespace

void use_huge_pages_for_large_tensors() {
  // LibTorch keeps the allocator for the life of the process; the priority keeps a later
  // registration of its default allocator from replacing this one.
  static auto* const allocator = [] {
    auto* a = new LargePageAllocator(c10::GetDefaultCPUAllocator());
    c10::SetCPUAllocator(a, /*priority=*/1);
    return a;
  }();
  (void)allocator;
}

}  // namespace tovrin::vlm
