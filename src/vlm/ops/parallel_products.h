#pragma once
// Matrix products on the CPU with one pool of threads.
//
// LibTorch runs its element-wise work on OpenMP threads and hands matrix products to the
// system BLAS, which keeps a pool of its own. Both pools spin while they wait for work, so on
// a machine with few cores each steals the cores the other is about to use, and a transformer
// layer, which alternates products and element-wise steps, runs at half speed. Worse, the
// BLAS interface LibTorch calls here (Debian's libblas.so.3 for OpenBLAS) serialises calls
// made from several threads at once. So the runtime calls OpenBLAS itself, single-threaded,
// and splits every large product into one independent piece per LibTorch thread.

#include <ATen/ATen.h>

#include <cstdint>

#include "vlm/ops/threads.h"
#include "vlm/ops/work_sharing.h"

namespace tovrin::vlm {

// True once use_threads() found OpenBLAS: products are shared out by the helpers below and
// loops over independent heads run as items the threads claim.
bool products_split_here();

// Finds OpenBLAS and makes it single-threaded (use_threads() calls it).
void open_direct_blas();

// y = x W^T (+ bias) for x [M, K], W [N, K] (any strides BLAS accepts), bias [N] or undefined.
at::Tensor linear_product(const at::Tensor& x, const at::Tensor& w, const at::Tensor& bias);

// Same into y [M, N], which may be a view with a row stride of its own.
void linear_product_out(at::Tensor& y, const at::Tensor& x, const at::Tensor& w,
                        const at::Tensor& bias);

// y = a b on the calling thread alone, for the pieces of work inside for_each_part.
void product_on_this_thread(at::Tensor& y, const at::Tensor& a, const at::Tensor& b);

// Calls body(item) for every item of [0, count), items claimed by the compute threads as they
// finish the last, when the products are split here; else every item on the calling thread
// (the BLAS's own threads then share the cores inside each product).
template <typename Body>
void for_each_part(std::int64_t count, const Body& body) {
  for_each_item(count, products_split_here() ? compute_threads() : 1, body);
}

}  // namespace tovrin::vlm
