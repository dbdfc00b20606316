#pragma once
// Large tensors backed by 2 MiB pages and reused instead of returned to the system.
//
// In a virtual machine every fresh page costs an expensive fault: filling a new 4 GB tensor
// took 14 s here, 5.5 s with 2 MiB pages. A transformer layer allocates the same large
// temporaries (projections, the MLP's wide middle) again and again; when the C library hands
// them back to the system after each use, every layer pays those faults anew (the whole
// model ran 15-30% slower for it). Decoding also streams every weight once per token, and
// with 2 MiB pages the processor reads it about 10% faster (fewer address translations). The
// kernel commonly backs only memory that asks for it with large pages (transparent huge pages
// in "madvise" mode), and LibTorch's allocator never asks.

#include <cstddef>

namespace tovrin::vlm {

// Makes LibTorch's CPU allocations of 4 MiB and more start on a 2 MiB boundary, ask for large
// pages, and go on freeing into a bounded cache of blocks that later allocations of the same
// rounded size take again. Smaller ones come from the C library's heaps, which keep some
// free memory instead of returning it at once. Tensors allocated earlier keep their memory.
// Idempotent; best effort where the kernel has no large pages.
void use_huge_pages_for_large_tensors();

// Returns the cached free blocks and the heaps' free memory to the system (after the model
// is closed).
void release_cached_tensor_memory();

// Bytes of free blocks held for reuse (for tests and benchmarks).
std::size_t cached_tensor_bytes();

}  // namespace tovrin::vlm
