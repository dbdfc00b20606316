#pragma once
// The forms a weight matrix [rows, cols] is kept in while the arithmetic stays float32.
//
// The checkpoint is published in bfloat16, and widening a bfloat16 value to float32 is exact,
// so a matrix kept as bfloat16 and widened in registers gives the float32 arithmetic of a
// float32 copy from half the bytes. 8-bit weights go further: one signed byte per value and
// one float32 scale per block of kInt8Block values along a row (the input dimension), the
// value being byte * scale.
//
// Plain pointers only: the kernels over these need no LibTorch header.

#include <cstdint>

namespace tovrin::vlm {

enum class WeightFormat { Float32, BFloat16, Int8 };

// Values per 8-bit scale: a cache line of weights shares one scale, and 32 keeps the error
// of a block's largest value from spreading far.
inline constexpr std::int64_t kInt8Block = 32;

inline std::int64_t int8_blocks(std::int64_t cols) { return (cols + kInt8Block - 1) / kInt8Block; }

struct WeightView {
  WeightFormat format = WeightFormat::Float32;
  // float, bfloat16 bits (uint16) or int8 values, row-major with row stride `ld` elements.
  const void* data = nullptr;
  std::int64_t ld = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  // Int8 only: int8_blocks(cols) scales per row, row stride `scales_ld`.
  const float* scales = nullptr;
  std::int64_t scales_ld = 0;

  std::int64_t bytes_per_row() const {
    switch (format) {
      case WeightFormat::BFloat16: return cols * 2;
      case WeightFormat::Int8: return cols + int8_blocks(cols) * 4;
      default: return cols * 4;
    }
  }
};

}  // namespace tovrin::vlm
