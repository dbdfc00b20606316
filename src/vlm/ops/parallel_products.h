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

// y = a b on the calling thread alone, for the items of work the threads claim.
void product_on_this_thread(at::Tensor& y, const at::Tensor& a, const at::Tensor& b);

}  // namespace tovrin::vlm
