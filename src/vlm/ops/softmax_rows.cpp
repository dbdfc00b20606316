#include "vlm/ops/softmax_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vlm/cpu_features.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/simd.h"

namespace tovrin::vlm {
namespace {

// Below this the result is under float's normal range: treated as 0, as -inf is.
constexpr float kExpFloor = -87.0f;

void softmax_row_portable(float* row, std::int64_t n) {
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < n; ++i) top = std::max(top, row[i]);
  if (std::isinf(top) && top < 0) {
    // Nothing may be attended to: LibTorch gives NaN; keep that.
    std::fill(row, row + n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    row[i] = std::exp(row[i] - top);
    sum += row[i];
  }
  const float scale = static_cast<float>(1.0 / sum);
  for (std::int64_t i = 0; i < n; ++i) row[i] *= scale;
}

#ifdef TOVRIN_X86_KERNELS
// exp(x) for x <= 0 (x - max): range reduction to x = k ln2 + r, |r| <= ln2/2, then a degree-6
// polynomial for e^r and k added into the exponent bits.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 x) {
  const __m256 floor = _mm256_set1_ps(kExpFloor);
  const __m256 underflow = _mm256_cmp_ps(x, floor, _CMP_LT_OQ);
  x = _mm256_max_ps(x, floor);
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(simd::exp_poly::kLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 split in two so k * ln2_hi is exact.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(simd::exp_poly::kLn2Hi), x);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(simd::exp_poly::kLn2Lo), r);
  const auto& c = simd::exp_poly::kCoefficients;
  __m256 p = _mm256_set1_ps(c[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c[i]));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i bits =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  return _mm256_andnot_ps(underflow, result);
}

// row[i] = exp(row[i] - top) in place (0 below the floor), and the sum of the results.
__attribute__((target("avx2,fma"))) double exp_shifted_sum(float* row, std::int64_t n, float top) {
  const __m256 shift = _mm256_set1_ps(top);
  __m256 vsum = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
    _mm256_storeu_ps(row + i, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vsum);
  double sum = 0;
  for (const float lane : lanes) sum += lane;
  for (; i < n; ++i) {
    const float d = row[i] - top;
    row[i] = d < kExpFloor ? 0.0f : std::exp(d);
    sum += row[i];
  }
  return sum;
}

__attribute__((target("avx2,fma"))) void softmax_row_avx2(float* row, std::int64_t n) {
  std::int64_t i = 0;
  __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(row + i));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  float top = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) top = std::max(top, row[i]);
  if (std::isinf(top) && top < 0) {
    std::fill(row, row + n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const double sum = exp_shifted_sum(row, n, top);
  const __m256 scale = _mm256_set1_ps(static_cast<float>(1.0 / sum));
  for (i = 0; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), scale));
  }
  for (; i < n; ++i) row[i] *= static_cast<float>(1.0 / sum);
}

#endif

float round_to_bf16(float v) { return bf16_to_float(float_to_bf16(v)); }

void bf16_softmax_row_portable(std::uint16_t* probs, float* row, std::int64_t n, float scale,
                               const float* mask) {
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < n; ++i) {
    row[i] = round_to_bf16(round_to_bf16(row[i]) * scale) + (mask ? mask[i] : 0.0f);
    top = std::max(top, row[i]);
  }
  if (std::isinf(top) && top < 0) {
    std::fill(probs, probs + n, float_to_bf16(std::numeric_limits<float>::quiet_NaN()));
    return;
  }
  double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const float d = row[i] - top;
    row[i] = d < kExpFloor ? 0.0f : std::exp(d);
    sum += row[i];
  }
  const auto inverse = static_cast<float>(1.0 / sum);
  for (std::int64_t i = 0; i < n; ++i) probs[i] = float_to_bf16(row[i] * inverse);
}

#ifdef TOVRIN_X86_KERNELS
// Round to nearest even at bfloat16 precision, kept as float32 (finite values and infinities).
__attribute__((target("avx2,fma"))) inline __m256 round_bf16(__m256 v) {
  __m256i bits = _mm256_castps_si256(v);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
  bits = _mm256_add_epi32(bits, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7fff)));
  return _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(-65536)));
}

// Eight values already at bfloat16 precision, stored as bfloat16 bits.
__attribute__((target("avx2,fma"))) inline void store_bf16(std::uint16_t* out, __m256 rounded) {
  const __m256i high = _mm256_srli_epi32(_mm256_castps_si256(rounded), 16);
  const __m128i packed =
      _mm_packus_epi32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

__attribute__((target("avx2,fma"))) void bf16_softmax_row_avx2(std::uint16_t* probs, float* row,
                                                               std::int64_t n, float scale,
                                                               const float* mask) {
  const __m256 vscale = _mm256_set1_ps(scale);
  __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = round_bf16(_mm256_mul_ps(round_bf16(_mm256_loadu_ps(row + i)), vscale));
    if (mask) s = _mm256_add_ps(s, _mm256_loadu_ps(mask + i));
    _mm256_storeu_ps(row + i, s);
    vmax = _mm256_max_ps(vmax, s);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  float top = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) {
    row[i] = round_to_bf16(round_to_bf16(row[i]) * scale) + (mask ? mask[i] : 0.0f);
    top = std::max(top, row[i]);
  }
  if (std::isinf(top) && top < 0) {
    std::fill(probs, probs + n, float_to_bf16(std::numeric_limits<float>::quiet_NaN()));
    return;
  }
  const double sum = exp_shifted_sum(row, n, top);
  const float inverse = static_cast<float>(1.0 / sum);
  const __m256 vinverse = _mm256_set1_ps(inverse);
  for (i = 0; i + 8 <= n; i += 8) {
    store_bf16(probs + i, round_bf16(_mm256_mul_ps(_mm256_loadu_ps(row + i), vinverse)));
  }
  for (; i < n; ++i) probs[i] = float_to_bf16(row[i] * inverse);
}

#endif

bool cpu_has_avx2_fma() { return cpu_features().has_avx2_fma(); }

}  // namespace

void softmax_rows_(at::Tensor& rows, SoftmaxKernel kernel) {
  if (rows.dim() != 2 || rows.scalar_type() != at::kFloat || !rows.device().is_cpu() ||
      rows.stride(1) != 1) {
    at::_softmax_out(rows, rows, -1, false);
    return;
  }
  const auto n = rows.size(1);
  const bool simd = kernel == SoftmaxKernel::Best && cpu_has_avx2_fma();
  float* base = rows.data_ptr<float>();
  for (std::int64_t r = 0; r < rows.size(0); ++r) {
    float* row = base + r * rows.stride(0);
#ifdef TOVRIN_X86_KERNELS
    if (simd) {
      softmax_row_avx2(row, n);
      continue;
    }
#endif
    softmax_row_portable(row, n);
  }
}

void bf16_softmax_rows(std::uint16_t* probs, std::int64_t ld_probs, float* scores,
                       std::int64_t ld_scores, std::int64_t rows, std::int64_t n, float scale,
                       const float* mask, std::int64_t mask_rows, SoftmaxKernel kernel) {
  // LibTorch multiplies a bfloat16 tensor by a number rounded to bfloat16 first.
  scale = round_to_bf16(scale);
  const bool simd = kernel == SoftmaxKernel::Best && cpu_has_avx2_fma();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* mask_row = mask ? mask + (r % mask_rows) * n : nullptr;
#ifdef TOVRIN_X86_KERNELS
    if (simd) {
      bf16_softmax_row_avx2(probs + r * ld_probs, scores + r * ld_scores, n, scale, mask_row);
      continue;
    }
#endif
    bf16_softmax_row_portable(probs + r * ld_probs, scores + r * ld_scores, n, scale, mask_row);
  }
}

}  // namespace tovrin::vlm
