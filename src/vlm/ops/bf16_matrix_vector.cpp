#include "vlm/ops/bf16_matrix_vector.h"

#include "vlm/ops/bfloat16.h"

#include "vlm/cpu_features.h"
#include "vlm/ops/simd.h"

namespace tovrin::vlm {
namespace {

void store(std::uint16_t* y, std::int64_t r, float sum, const std::uint16_t* bias) {
  if (bias) sum += bf16_to_float(bias[r]);
  y[r] = float_to_bf16(sum);
}

void product_portable(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld, std::int64_t rows,
                      std::int64_t k, const std::uint16_t* x, const std::uint16_t* bias) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint16_t* row = w + r * ld;
    float sum = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) sum += bf16_to_float(row[j]) * bf16_to_float(x[j]);
    store(y, r, sum, bias);
  }
}

#ifdef TOVRIN_X86_KERNELS
using simd::horizontal_sum;

using simd::widen_bf16x16;
using simd::widen_bf16x8;

template <int kRows>
TOVRIN_AVX2 void block_avx2(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld,
                            std::int64_t k, const std::uint16_t* x, const std::uint16_t* bias) {
  __m256 a[kRows];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) a[r] = _mm256_setzero_ps();
  std::int64_t j = 0;
  for (; j + 8 <= k; j += 8) {
    const __m256 xv = widen_bf16x8(x + j);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) a[r] = _mm256_fmadd_ps(widen_bf16x8(w + r * ld + j), xv, a[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    float sum = horizontal_sum(a[r]);
    for (std::int64_t t = j; t < k; ++t) sum += bf16_to_float(w[r * ld + t]) * bf16_to_float(x[t]);
    store(y, r, sum, bias);
  }
}

TOVRIN_AVX2 void product_avx2(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld,
                              std::int64_t rows, std::int64_t k, const std::uint16_t* x,
                              const std::uint16_t* bias) {
  std::int64_t r = 0;
  for (; r + 8 <= rows; r += 8) block_avx2<8>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
  for (; r < rows; ++r) block_avx2<1>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
}

template <int kRows>
TOVRIN_AVX512 void block_avx512(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld,
                                std::int64_t k, const std::uint16_t* x, const std::uint16_t* bias) {
  __m512 a[kRows];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) a[r] = _mm512_setzero_ps();
  for (std::int64_t j = 0; j < k; j += 16) {
    const auto tail = static_cast<__mmask16>(k - j >= 16 ? 0xffffu : (1u << (k - j)) - 1u);
    const __m512 xv = widen_bf16x16(_mm256_maskz_loadu_epi16(tail, x + j));
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      a[r] =
          _mm512_fmadd_ps(widen_bf16x16(_mm256_maskz_loadu_epi16(tail, w + r * ld + j)), xv, a[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) store(y, r, horizontal_sum(a[r]), bias);
}

TOVRIN_AVX512 void product_avx512(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld,
                                  std::int64_t rows, std::int64_t k, const std::uint16_t* x,
                                  const std::uint16_t* bias) {
  std::int64_t r = 0;
  for (; r + 16 <= rows; r += 16) {
    block_avx512<16>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
  }
  for (; r < rows; ++r) block_avx512<1>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
}

// One vdpbf16ps per cache line of weights: 32 products summed pairwise into 16 lanes.
template <int kRows>
__attribute__((target("avx512bf16,avx512f,avx512bw,avx512vl,avx2,fma"))) void block_avx512_bf16(
    std::uint16_t* y, const std::uint16_t* w, std::int64_t ld, std::int64_t k,
    const std::uint16_t* x, const std::uint16_t* bias) {
  __m512 a[kRows];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) a[r] = _mm512_setzero_ps();
  std::int64_t j = 0;
  for (; j + 32 <= k; j += 32) {
    const auto xv = reinterpret_cast<__m512bh>(_mm512_loadu_si512(x + j));
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      const auto wv = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w + r * ld + j));
      a[r] = _mm512_dpbf16_ps(a[r], wv, xv);
    }
  }
  if (j < k) {
    // Masked-off pairs load as zeros on both sides and add nothing.
    const auto tail = static_cast<__mmask32>((std::uint64_t{1} << (k - j)) - 1u);
    const auto xv = reinterpret_cast<__m512bh>(_mm512_maskz_loadu_epi16(tail, x + j));
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
      const auto wv = reinterpret_cast<__m512bh>(_mm512_maskz_loadu_epi16(tail, w + r * ld + j));
      a[r] = _mm512_dpbf16_ps(a[r], wv, xv);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) store(y, r, horizontal_sum(a[r]), bias);
}

__attribute__((target("avx512bf16,avx512f,avx512bw,avx512vl,avx2,fma"))) void product_avx512_bf16(
    std::uint16_t* y, const std::uint16_t* w, std::int64_t ld, std::int64_t rows, std::int64_t k,
    const std::uint16_t* x, const std::uint16_t* bias) {
  std::int64_t r = 0;
  for (; r + 16 <= rows; r += 16) {
    block_avx512_bf16<16>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
  }
  for (; r < rows; ++r) block_avx512_bf16<1>(y + r, w + r * ld, ld, k, x, bias ? bias + r : bias);
}

#endif

bool has_avx512_bf16() { return cpu_features().has_avx512_bf16(); }
bool has_avx512() { return cpu_features().has_avx512(); }
bool has_avx2() { return cpu_features().has_avx2_fma(); }

}  // namespace

bool bf16_matrix_vector_product(std::uint16_t* y, const std::uint16_t* w, std::int64_t ld,
                                std::int64_t rows, std::int64_t k, const std::uint16_t* x,
                                const std::uint16_t* bias, Bf16MatrixVectorKernel kernel) {
  using K = Bf16MatrixVectorKernel;
  if (kernel == K::Best) {
    kernel = has_avx512_bf16() ? K::Avx512Bf16
             : has_avx512()    ? K::Avx512
             : has_avx2()      ? K::Avx2
                               : K::Portable;
  }
  switch (kernel) {
#ifdef TOVRIN_X86_KERNELS
    case K::Avx512Bf16:
      if (!has_avx512_bf16()) return false;
      product_avx512_bf16(y, w, ld, rows, k, x, bias);
      return true;
    case K::Avx512:
      if (!has_avx512()) return false;
      product_avx512(y, w, ld, rows, k, x, bias);
      return true;
    case K::Avx2:
      if (!has_avx2()) return false;
      product_avx2(y, w, ld, rows, k, x, bias);
      return true;
#endif
    case K::Portable:
      product_portable(y, w, ld, rows, k, x, bias);
      return true;
    default:
      if (kernel != K::Best) return false;
      product_portable(y, w, ld, rows, k, x, bias);
      return true;
  }
}

}  // namespace tovrin::vlm
