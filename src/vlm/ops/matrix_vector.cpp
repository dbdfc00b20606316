/*
 * Multiplies a row-major float32 matrix by a vector on the calling thread, storing the result in y
 * or adding it there. matrix_vector_product chooses a kernel from the caller's request and the
 * processor's features; the vector kernels then cut the rows into blocks, widest first, and walk
 * each block along k once. y must not overlap w or x, because later rows still read both after
 * earlier results are stored. Kernels add the products in different orders, so their results can
 * differ in the last bits.
 */
#include "vlm/ops/matrix_vector.h"

#include "vlm/cpu_features.h"
#include "vlm/ops/simd.h"

namespace tovrin::vlm {
namespace {

void product_portable(float* y, const float* w, std::int64_t ld, std::int64_t rows, std::int64_t k,
                      const float* x, bool accumulate) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = w + r * ld;
    float sum = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) sum += row[j] * x[j];
    // Without accumulate, y[r] is not read, so y may start uninitialised.
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

#ifdef TOVRIN_X86_KERNELS
using simd::horizontal_sum;

// kRows rows at once, one accumulator each: the rows' reads are independent streams, and
// more of them in flight read faster (8 rows: 48 GB/s on two cores, 4 rows with two
// accumulators each: 38 GB/s).
template <int kRows>
TOVRIN_AVX2 void block_avx2(float* y, const float* w, std::int64_t ld, std::int64_t k,
                            const float* x, bool accumulate) {
  __m256 a[kRows];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) a[r] = _mm256_setzero_ps();
  std::int64_t j = 0;
  // With k = 19 this takes j = 0 and 8, leaving elements 16 to 18 to the scalar tail below.
  for (; j + 8 <= k; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
    // Unrolled, so the accumulators stay in registers.
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
      a[r] = _mm256_fmadd_ps(_mm256_loadu_ps(w + r * ld + j), xv, a[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    float sum = horizontal_sum(a[r]);
    // j is shared by the rows, so each tail starts where the vectors stopped and adds to the
    // already reduced sum.
    for (std::int64_t t = j; t < k; ++t) sum += w[r * ld + t] * x[t];
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX2 void product_avx2(float* y, const float* w, std::int64_t ld, std::int64_t rows,
                              std::int64_t k, const float* x, bool accumulate) {
  std::int64_t r = 0;
  // 15 rows go as one block of 8, one of 4 and three single rows.
  for (; r + 8 <= rows; r += 8) block_avx2<8>(y + r, w + r * ld, ld, k, x, accumulate);
  if (r + 4 <= rows) {
    block_avx2<4>(y + r, w + r * ld, ld, k, x, accumulate);
    r += 4;
  }
  for (; r < rows; ++r) block_avx2<1>(y + r, w + r * ld, ld, k, x, accumulate);
}

// The same with 512-bit registers: a load is a whole cache line and the 32 registers hold 16
// rows' accumulators, so more reads are in flight (measured 66 GB/s against 48 GB/s for the
// 256-bit kernel on two cores).
template <int kRows>
TOVRIN_AVX512 void block_avx512(float* y, const float* w, std::int64_t ld, std::int64_t k,
                                const float* x, bool accumulate) {
  __m512 a[kRows];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) a[r] = _mm512_setzero_ps();
  std::int64_t j = 0;
  for (; j + 16 <= k; j += 16) {
    const __m512 xv = _mm512_loadu_ps(x + j);
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r)
      a[r] = _mm512_fmadd_ps(_mm512_loadu_ps(w + r * ld + j), xv, a[r]);
  }
  if (j < k) {
    // Here k - j is 1 to 15, so the shift fits. With k = 19, j is 16 and the mask is 0b111.
    const auto tail = static_cast<__mmask16>((1u << (k - j)) - 1u);
    // Masked-off lanes load as zero without touching memory, so nothing past the end of x or of
    // the last row is read, and those lanes add nothing to the sums.
    const __m512 xv = _mm512_maskz_loadu_ps(tail, x + j);
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      a[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, w + r * ld + j), xv, a[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
    const float sum = horizontal_sum(a[r]);
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

TOVRIN_AVX512 void product_avx512(float* y, const float* w, std::int64_t ld, std::int64_t rows,
                                  std::int64_t k, const float* x, bool accumulate) {
  std::int64_t r = 0;
  for (; r + 16 <= rows; r += 16) block_avx512<16>(y + r, w + r * ld, ld, k, x, accumulate);
  // At most 15 rows remain, so one block of 8 and one of 4 are enough before single rows: 31 = 16
  // + 8 + 4 + 1 + 1 + 1.
  if (r + 8 <= rows) {
    block_avx512<8>(y + r, w + r * ld, ld, k, x, accumulate);
    r += 8;
  }
  if (r + 4 <= rows) {
    block_avx512<4>(y + r, w + r * ld, ld, k, x, accumulate);
    r += 4;
  }
  for (; r < rows; ++r) block_avx512<1>(y + r, w + r * ld, ld, k, x, accumulate);
}

#endif

bool has_avx512() { return cpu_features().has_avx512(); }
bool has_avx2() { return cpu_features().has_avx2_fma(); }

}  // namespace

bool fast_matrix_vector_available() { return has_avx512() || has_avx2(); }

// Returns false with y untouched when the requested kernel can't run. Best does not fall back to
// Portable, so the caller must handle false.
bool matrix_vector_product(float* y, const float* w, std::int64_t ld, std::int64_t rows,
                           std::int64_t k, const float* x, bool accumulate,
                           MatrixVectorKernel kernel) {
  if (kernel == MatrixVectorKernel::Portable) {
    product_portable(y, w, ld, rows, k, x, accumulate);
    return true;
  }
#ifdef TOVRIN_X86_KERNELS
  if (kernel == MatrixVectorKernel::Avx2 || (kernel == MatrixVectorKernel::Best && !has_avx512())) {
    if (!has_avx2()) return false;
    product_avx2(y, w, ld, rows, k, x, accumulate);
    return true;
  }
  // Best gets here only with AVX-512 present; the check is for an explicit request, which would
  // otherwise execute unsupported instructions.
  if (!has_avx512()) return false;
  product_avx512(y, w, ld, rows, k, x, accumulate);
  return true;
#else
  return false;
#endif
}

}  // namespace tovrin::vlm
