#pragma once
// Blockwise 8-bit weights: each run of kInt8Block values along a row (the input dimension)
// keeps one float32 scale, its absolute maximum / 127, and each value the nearest multiple of
// that scale as a signed byte in [-127, 127]. 9 bits per weight; the rounding moves a value
// by at most half a scale step, 1/254 of its block's largest value.

#include <ATen/ATen.h>

#include "vlm/ops/weight_formats.h"

namespace tovrin::vlm {

struct Int8Matrix {
  at::Tensor values;  // int8 [rows, cols]
  at::Tensor scales;  // float32 [rows, int8_blocks(cols)]

  WeightView view() const;
  std::int64_t storage_bytes() const;
  // Rows `ids` (int64 [T]) as float32 [T, cols]: the values the products multiply with.
  at::Tensor rows(const at::Tensor& ids) const;
};

// Quantises a [rows, cols] matrix of any floating type, a slice of rows at a time so that no
// float32 copy of a large matrix is held beside it.
Int8Matrix int8_quantise(const at::Tensor& w);

// The float32 matrix the 8-bit one stands for.
at::Tensor int8_dequantise(const Int8Matrix& q);

}  // namespace tovrin::vlm
