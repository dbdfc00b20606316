#include "vlm/ops/widening_kernels.h"

#include <cstring>

#include "vlm/cpu_features.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/simd.h"

namespace tovrin::vlm {
namespace {

const std::uint16_t* bf16_row(const WeightView& w, std::int64_t r) {
  return static_cast<const std::uint16_t*>(w.data) + r * w.ld;
}
const std::int8_t* int8_row(const WeightView& w, std::int64_t r) {
  return static_cast<const std::int8_t*>(w.data) + r * w.ld;
}
const float* scale_row(const WeightView& w, std::int64_t r) { return w.scales + r * w.scales_ld; }

// Portable kernels: the reference for the others.

void mv_bf16_portable(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                      const float* x, bool accumulate) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint16_t* row = bf16_row(w, first + r);
    float sum = 0.0f;
    for (std::int64_t j = 0; j < w.cols; ++j) sum += bf16_to_float(row[j]) * x[j];
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

void mv_int8_portable(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                      const float* x, bool accumulate) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int8_t* row = int8_row(w, first + r);
    const float* scales = scale_row(w, first + r);
    float sum = 0.0f;
    for (std::int64_t b = 0; b * kInt8Block < w.cols; ++b) {
      float block = 0.0f;
      const auto end = std::min(w.cols, (b + 1) * kInt8Block);
      for (std::int64_t j = b * kInt8Block; j < end; ++j)
        block += static_cast<float>(row[j]) * x[j];
      sum += block * scales[b];
    }
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

// The 8-bit row's last block when the row length is not a multiple of the block: its scaled
// sum (0 when every block is whole).
float partial_block(const WeightView& w, std::int64_t r, std::int64_t full, const float* x) {
  const auto start = full * kInt8Block;
  if (start >= w.cols) return 0.0f;
  const std::int8_t* row = int8_row(w, r);
  float block = 0.0f;
  for (std::int64_t t = start; t < w.cols; ++t) block += static_cast<float>(row[t]) * x[t];
  return block * scale_row(w, r)[full];
}

#ifdef TOVRIN_X86_KERNELS
using simd::horizontal_sum;

// 8 rows at once with one accumulator each, as the float32 kernel: independent read streams.
template <int kRows>
TOVRIN_AVX2 void mv_bf16_block_avx2(float* y, const WeightView& w, std::int64_t first,
                                    const float* x, bool accumulate) {
  const std::uint16_t* base = bf16_row(w, first);
  const auto ld = w.ld;
  const auto k = w.cols;
  __m256 a[kRows];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) a[r] = _mm256_setzero_ps();
  std::int64_t j = 0;
  for (; j + 8 <= k; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      a[r] = _mm256_fmadd_ps(simd::widen_bf16x8(base + r * ld + j), xv, a[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    float sum = horizontal_sum(a[r]);
    for (std::int64_t t = j; t < k; ++t) sum += bf16_to_float(base[r * ld + t]) * x[t];
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX2 void mv_bf16_avx2(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                              const float* x, bool accumulate) {
  std::int64_t r = 0;
  for (; r + 8 <= rows; r += 8) mv_bf16_block_avx2<8>(y + r, w, first + r, x, accumulate);
  for (; r < rows; ++r) mv_bf16_block_avx2<1>(y + r, w, first + r, x, accumulate);
}

template <int kRows>
TOVRIN_AVX512 void mv_bf16_block_avx512(float* y, const WeightView& w, std::int64_t first,
                                        const float* x, bool accumulate) {
  const std::uint16_t* base = bf16_row(w, first);
  const auto ld = w.ld;
  const auto k = w.cols;
  __m512 a[kRows];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) a[r] = _mm512_setzero_ps();
  for (std::int64_t j = 0; j < k; j += 16) {
    const auto tail = static_cast<__mmask16>(k - j >= 16 ? 0xffffu : (1u << (k - j)) - 1u);
    const __m512 xv = _mm512_maskz_loadu_ps(tail, x + j);
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      const __m512 wv = simd::widen_bf16x16(_mm256_maskz_loadu_epi16(tail, base + r * ld + j));
      a[r] = _mm512_fmadd_ps(wv, xv, a[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
    const float sum = horizontal_sum(a[r]);
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX512 void mv_bf16_avx512(float* y, const WeightView& w, std::int64_t first,
                                  std::int64_t rows, const float* x, bool accumulate) {
  std::int64_t r = 0;
  for (; r + 16 <= rows; r += 16) mv_bf16_block_avx512<16>(y + r, w, first + r, x, accumulate);
  for (; r < rows; ++r) mv_bf16_block_avx512<1>(y + r, w, first + r, x, accumulate);
}

// 8-bit: each block of 32 is summed against x unscaled, then scaled once into the row's total,
// so a block costs one multiply more than bfloat16 and reads 36 bytes instead of 64.
template <int kRows>
TOVRIN_AVX2 void mv_int8_block_avx2(float* y, const WeightView& w, std::int64_t first,
                                    const float* x, bool accumulate) {
  const std::int8_t* base = int8_row(w, first);
  const float* scales = scale_row(w, first);
  const auto ld = w.ld;
  const auto sld = w.scales_ld;
  const auto k = w.cols;
  const auto full = k / kInt8Block;
  __m256 a[kRows];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) a[r] = _mm256_setzero_ps();
  for (std::int64_t b = 0; b < full; ++b) {
    const float* xb = x + b * kInt8Block;
    const __m256 x0 = _mm256_loadu_ps(xb);
    const __m256 x1 = _mm256_loadu_ps(xb + 8);
    const __m256 x2 = _mm256_loadu_ps(xb + 16);
    const __m256 x3 = _mm256_loadu_ps(xb + 24);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const std::int8_t* q = base + r * ld + b * kInt8Block;
      __m256 t = _mm256_mul_ps(simd::widen_i8x8(q), x0);
      t = _mm256_fmadd_ps(simd::widen_i8x8(q + 8), x1, t);
      t = _mm256_fmadd_ps(simd::widen_i8x8(q + 16), x2, t);
      t = _mm256_fmadd_ps(simd::widen_i8x8(q + 24), x3, t);
      a[r] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(scales + r * sld + b), a[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    const float sum = horizontal_sum(a[r]) + partial_block(w, first + r, full, x);
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX2 void mv_int8_avx2(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                              const float* x, bool accumulate) {
  std::int64_t r = 0;
  for (; r + 8 <= rows; r += 8) mv_int8_block_avx2<8>(y + r, w, first + r, x, accumulate);
  for (; r < rows; ++r) mv_int8_block_avx2<1>(y + r, w, first + r, x, accumulate);
}

template <int kRows>
TOVRIN_AVX512 void mv_int8_block_avx512(float* y, const WeightView& w, std::int64_t first,
                                        const float* x, bool accumulate) {
  const std::int8_t* base = int8_row(w, first);
  const float* scales = scale_row(w, first);
  const auto ld = w.ld;
  const auto sld = w.scales_ld;
  const auto k = w.cols;
  const auto full = k / kInt8Block;
  __m512 a[kRows];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) a[r] = _mm512_setzero_ps();
  for (std::int64_t b = 0; b < full; ++b) {
    const float* xb = x + b * kInt8Block;
    const __m512 x0 = _mm512_loadu_ps(xb);
    const __m512 x1 = _mm512_loadu_ps(xb + 16);
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      const std::int8_t* q = base + r * ld + b * kInt8Block;
      __m512 t = _mm512_mul_ps(simd::widen_i8x16(q), x0);
      t = _mm512_fmadd_ps(simd::widen_i8x16(q + 16), x1, t);
      a[r] = _mm512_fmadd_ps(t, _mm512_set1_ps(scales[r * sld + b]), a[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
    const float sum = horizontal_sum(a[r]) + partial_block(w, first + r, full, x);
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX512 void mv_int8_avx512(float* y, const WeightView& w, std::int64_t first,
                                  std::int64_t rows, const float* x, bool accumulate) {
  std::int64_t r = 0;
  for (; r + 16 <= rows; r += 16) mv_int8_block_avx512<16>(y + r, w, first + r, x, accumulate);
  for (; r < rows; ++r) mv_int8_block_avx512<1>(y + r, w, first + r, x, accumulate);
}

TOVRIN_AVX2 void widen_bf16_row_avx2(const std::uint16_t* in, std::int64_t k, float* out) {
  std::int64_t j = 0;
  for (; j + 8 <= k; j += 8) _mm256_storeu_ps(out + j, simd::widen_bf16x8(in + j));
  for (; j < k; ++j) out[j] = bf16_to_float(in[j]);
}

TOVRIN_AVX2 void widen_int8_row_avx2(const std::int8_t* in, const float* scales, std::int64_t k,
                                     float* out) {
  const auto full = k / kInt8Block;
  for (std::int64_t b = 0; b < full; ++b) {
    const __m256 s = _mm256_broadcast_ss(scales + b);
    for (int j = 0; j < kInt8Block; j += 8) {
      const auto at = b * kInt8Block + j;
      _mm256_storeu_ps(out + at, _mm256_mul_ps(simd::widen_i8x8(in + at), s));
    }
  }
  for (std::int64_t j = full * kInt8Block; j < k; ++j) {
    out[j] = static_cast<float>(in[j]) * scales[full];
  }
}
#endif

void widen_row_portable(const WeightView& w, std::int64_t r, float* out) {
  if (w.format == WeightFormat::BFloat16) {
    const std::uint16_t* in = bf16_row(w, r);
    for (std::int64_t j = 0; j < w.cols; ++j) out[j] = bf16_to_float(in[j]);
  } else if (w.format == WeightFormat::Int8) {
    const std::int8_t* in = int8_row(w, r);
    const float* scales = scale_row(w, r);
    for (std::int64_t j = 0; j < w.cols; ++j) {
      out[j] = static_cast<float>(in[j]) * scales[j / kInt8Block];
    }
  } else {
    std::memcpy(out, static_cast<const float*>(w.data) + r * w.ld,
                static_cast<std::size_t>(w.cols) * sizeof(float));
  }
}

}  // namespace

bool widening_matrix_vector(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                            const float* x, bool accumulate, MatrixVectorKernel kernel) {
  if (rows <= 0) return true;
  if (w.format == WeightFormat::Float32) {
    const float* base = static_cast<const float*>(w.data) + first * w.ld;
    if (matrix_vector_product(y, base, w.ld, rows, w.cols, x, accumulate, kernel)) return true;
    if (kernel != MatrixVectorKernel::Best) return false;
    return matrix_vector_product(y, base, w.ld, rows, w.cols, x, accumulate,
                                 MatrixVectorKernel::Portable);
  }
  const auto& cpu = cpu_features();
  using K = MatrixVectorKernel;
  if (kernel == K::Best) {
    kernel = cpu.has_avx512() ? K::Avx512 : cpu.has_avx2_fma() ? K::Avx2 : K::Portable;
  }
  const bool bf16 = w.format == WeightFormat::BFloat16;
  switch (kernel) {
#ifdef TOVRIN_X86_KERNELS
    case K::Avx512:
      if (!cpu.has_avx512()) return false;
      (bf16 ? mv_bf16_avx512 : mv_int8_avx512)(y, w, first, rows, x, accumulate);
      return true;
    case K::Avx2:
      if (!cpu.has_avx2_fma()) return false;
      (bf16 ? mv_bf16_avx2 : mv_int8_avx2)(y, w, first, rows, x, accumulate);
      return true;
#endif
    case K::Portable:
      (bf16 ? mv_bf16_portable : mv_int8_portable)(y, w, first, rows, x, accumulate);
      return true;
    default:
      return false;
  }
}

void widen_rows(const WeightView& w, std::int64_t first, std::int64_t rows, float* out,
                std::int64_t ld_out) {
#ifdef TOVRIN_X86_KERNELS
  if (cpu_features().has_avx2_fma() && w.format != WeightFormat::Float32) {
    for (std::int64_t r = 0; r < rows; ++r) {
      if (w.format == WeightFormat::BFloat16) {
        widen_bf16_row_avx2(bf16_row(w, first + r), w.cols, out + r * ld_out);
      } else {
        widen_int8_row_avx2(int8_row(w, first + r), scale_row(w, first + r), w.cols,
                            out + r * ld_out);
      }
    }
    return;
  }
#endif
  for (std::int64_t r = 0; r < rows; ++r) widen_row_portable(w, first + r, out + r * ld_out);
}

}  // namespace tovrin::vlm
