#include "vlm/huge_pages.h"

#include <c10/core/CPUAllocator.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace tovrin::vlm {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kThreshold = std::size_t{4} << 20;
// A layer's temporaries take a few hundred MB; more would only hold memory a closed or
// smaller stage no longer uses.
constexpr std::size_t kCacheLimit = std::size_t{512} << 20;
// LibTorch's own alignment for CPU memory (vector loads of 512 bits).
constexpr std::size_t kAlignment = 64;

std::size_t rounded(std::size_t bytes) {
  return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

// Large blocks: those in use with their sizes, and free ones by size (blocks of one size are
// interchangeable).
class BlockCache {
 public:
  void* take(std::size_t size) {
    std::lock_guard lock(mutex_);
    void* block = nullptr;
    const auto it = free_.find(size);
    if (it != free_.end()) {
      block = it->second;
      free_.erase(it);
      free_bytes_ -= size;
      in_use_.emplace(block, size);
    }
    return block;
  }

  void track(void* block, std::size_t size) {
    std::lock_guard lock(mutex_);
    in_use_.emplace(block, size);
  }

  // False when the block is not a large one of this cache.
  bool give_back(void* block) {
    {
      std::lock_guard lock(mutex_);
      const auto it = in_use_.find(block);
      if (it == in_use_.end()) return false;
      const auto size = it->second;
      in_use_.erase(it);
      if (free_bytes_ + size <= kCacheLimit) {
        free_.emplace(size, block);
        free_bytes_ += size;
        return true;
      }
    }
    std::free(block);
    return true;
  }

  void release() {
    std::multimap<std::size_t, void*> blocks;
    {
      std::lock_guard lock(mutex_);
      blocks.swap(free_);
      free_bytes_ = 0;
    }
    for (const auto& entry : blocks) std::free(entry.second);
  }

  std::size_t free_bytes() {
    std::lock_guard lock(mutex_);
    return free_bytes_;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> in_use_;
  std::multimap<std::size_t, void*> free_;
  std::size_t free_bytes_ = 0;
};

BlockCache& cache() {
  // Never destroyed: tensors may be freed while the process exits.
  static auto* const instance = new BlockCache;
  return *instance;
}

// One deleter for every block (LibTorch's raw interface needs that): only blocks on a large
// page boundary can be large ones, so small tensors skip the lookup.
void release(void* data) {
  if (reinterpret_cast<std::uintptr_t>(data) % kLargePage == 0 && cache().give_back(data)) return;
  std::free(data);
}

class LargePageAllocator final : public c10::Allocator {
 public:
  explicit LargePageAllocator(c10::Allocator* fallback) : fallback_(fallback) {}

  c10::DataPtr allocate(std::size_t bytes) const override {
    void* data = nullptr;
    if (bytes < kThreshold) {
      if (bytes > 0 && posix_memalign(&data, kAlignment, bytes) != 0) {
        return fallback_->allocate(bytes);  // out of memory, reported as LibTorch does
      }
      return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
    }
    const auto size = rounded(bytes);
    data = cache().take(size);
    if (!data) {
      if (posix_memalign(&data, kLargePage, size) != 0) {
        release_cached_tensor_memory();
        if (posix_memalign(&data, kLargePage, size) != 0) return fallback_->allocate(bytes);
      }
      // Only a hint: without large pages the memory is simply backed by small ones.
      madvise(data, size, MADV_HUGEPAGE);
      cache().track(data, size);
    }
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
    // Below the large blocks the C library does the work. Left to itself it maps blocks of a
    // few MB afresh and trims each thread's heap as soon as a few MB lie free at its top, so
    // attention's score matrices were faulted in again in every layer: blocks under 4 MiB now
    // always come from the heaps, which keep up to 128 MiB free at their tops.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kThreshold));
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return a;
  }();
  (void)allocator;
}

void release_cached_tensor_memory() {
  cache().release();
  malloc_trim(0);
}

std::size_t cached_tensor_bytes() { return cache().free_bytes(); }

}  // namespace tovrin::vlm
