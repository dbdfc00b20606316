#pragma once
// The x86 vector helpers the kernels share. Everything here is compiled for one instruction
// set through a target attribute, so the rest of the build keeps the baseline flags and a
// kernel runs only after cpu_features() has said the processor has its instructions. On
// another architecture TOVRIN_X86_KERNELS stays undefined and only the portable kernels are
// built.

#include <cstdint>

namespace tovrin::vlm::simd {

// exp(x) for x <= 0, as every softmax kernel computes it: x = k ln2 + r with |r| <= ln2/2,
// a degree-6 polynomial for e^r, scaled by 2^k. ln2 is split in two so that k * ln2_hi is
// exact. Within two units in the last place over the range a softmax sees.
namespace exp_poly {
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
// e^r = 1 + r + r^2 (c0 + c1 r + ... + c5 r^5), highest first.
inline constexpr float kCoefficients[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                           4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
}  // namespace exp_poly

}  // namespace tovrin::vlm::simd

#if defined(__x86_64__) || defined(__i386__)
#define TOVRIN_X86_KERNELS 1
#include <immintrin.h>

#define TOVRIN_AVX2 __attribute__((target("avx2,fma")))
#define TOVRIN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma")))

namespace tovrin::vlm::simd {

TOVRIN_AVX2 inline float horizontal_sum(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

TOVRIN_AVX512 inline float horizontal_sum(__m512 v) {
  // Through memory: GCC 12 warns about its own _mm512_reduce_add_ps.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  return horizontal_sum(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

// Eight bfloat16 values widened to float32: the bits move to the upper half, which is exact.
TOVRIN_AVX2 inline __m256 widen_bf16x8(const std::uint16_t* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

TOVRIN_AVX512 inline __m512 widen_bf16x16(__m256i raw) {
  // The zero-masked forms: GCC 12 warns about the plain ones' undefined start value.
  const auto all = static_cast<__mmask16>(0xffff);
  return _mm512_castsi512_ps(
      _mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, raw), 16));
}

// Eight signed bytes as float32.
TOVRIN_AVX2 inline __m256 widen_i8x8(const std::int8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

TOVRIN_AVX512 inline __m512 widen_i8x16(const std::int8_t* p) {
  const auto all = static_cast<__mmask16>(0xffff);
  return _mm512_maskz_cvtepi32_ps(
      all, _mm512_maskz_cvtepi8_epi32(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace tovrin::vlm::simd
#endif
