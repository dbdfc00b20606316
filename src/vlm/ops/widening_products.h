#pragma once
// y = x W^T (+ bias) in float32 for float32 activations and a weight kept as bfloat16 or
// 8-bit (weight_formats.h).
//
// One row (a decoding step) streams the narrow weight once through the widening
// matrix-vector kernel. More rows are cut into tiles of output rows and columns that the
// threads claim one after another as they finish the last (so a core held up by another
// program costs its own share, not everyone's wait): for its tile a thread widens the
// weight's rows into a float32 panel of its own, a few hundred kilobytes that stay in its
// caches, and hands the panel to the single-threaded float32 product, which reads it as it
// would read a float32 weight. Widening costs one pass over the panel for a product that
// uses each panel value once per activation row, so with hundreds of rows (a prompt, an
// image's patches) it is a small fraction of the work, and the weight is read from memory at
// half (bfloat16) or a quarter (8-bit) of the float32 bytes.

#include <ATen/ATen.h>

#include "vlm/ops/weight_formats.h"

namespace tovrin::vlm {

// The view of a bfloat16 CPU tensor [N, K] with unit column stride.
WeightView bf16_weight_view(const at::Tensor& w);

// y [M, N] float32 (a view with its own row stride is fine), x [M, K] float32 with unit
// column stride, bias [N] float32 or undefined.
void widening_linear_product_out(at::Tensor& y, const at::Tensor& x, const WeightView& w,
                                 const at::Tensor& bias);

at::Tensor widening_linear_product(const at::Tensor& x, const WeightView& w,
                                   const at::Tensor& bias);

}  // namespace tovrin::vlm
