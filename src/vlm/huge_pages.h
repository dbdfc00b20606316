#pragma once
// Large tensors backed by 2 MiB pages.
//
// In a virtual machine every fresh 4 KiB page costs an expensive fault: filling a new 4 GB
// tensor took 14 s here, 5.5 s with 2 MiB pages. Decoding also streams every weight once per
// token, and with 2 MiB pages the processor reads it about 10% faster (fewer address
// translations). The kernel commonly backs only memory that asks for it with large pages
// (transparent huge pages in "madvise" mode), and LibTorch's allocator never asks.

namespace tovrin::vlm {

// Makes LibTorch's CPU allocations of 4 MiB and more start on a 2 MiB boundary and ask for
// large pages; smaller ones are allocated as before. Tensors allocated earlier keep their
// memory. Idempotent; best effort where the kernel has no large pages.
void use_huge_pages_for_large_tensors();

}  // namespace tovrin::vlm
