#pragma once
// 4-bit NormalFloat weights with double quantisation: each run of 64 values keeps the index
// of its nearest NF4 level (two per byte) and one scale, the run's absolute maximum; those
// scales are themselves stored in 8 bits, in runs of 256 with one float scale each, around
// their common mean. About 4.13 bits per weight.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tovrin::vlm {

inline constexpr std::int64_t NF4_BLOCK = 64;
inline constexpr std::int64_t NF4_SCALE_BLOCK = 256;

// The 16 NF4 levels in [-1, 1], ascending (quantiles of a normal distribution, with an exact 0).
const std::array<float, 16>& nf4_levels();

struct Nf4Tensor {
  std::vector<std::int64_t> shape;
  std::int64_t numel = 0;
  at::Tensor codes;         // uint8 [blocks * 32]: level index of value 2i in the low nibble
  at::Tensor scale_codes;   // int8 [blocks]: quantised absolute maximum of each block
  at::Tensor scale_scales;  // float32 [ceil(blocks / 256)]
  float scale_offset = 0;   // mean of the blocks' absolute maxima

  std::int64_t storage_bytes() const;
};

// Quantises any floating tensor (on any device; the codes stay on that device).
Nf4Tensor nf4_quantise(const at::Tensor& weight);

// The dequantised tensor, in `dtype`, on the device of the codes.
at::Tensor nf4_dequantise(const Nf4Tensor& q, at::ScalarType dtype = at::kFloat);

}  // namespace tovrin::vlm
