#include "vlm/ops/bf16_layer_norm.h"

#include <algorithm>
#include <cmath>

#include "vlm/cpu_features.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/simd.h"

// Built with -ffp-contract=off (src/CMakeLists.txt): every product and sum below must round
// exactly where LibTorch's does, so the compiler may not fuse them; fused steps are written out.

namespace tovrin::vlm {
namespace {

// Values per vector and vectors per Welford chunk, as LibTorch's 16-wide kernels have them.
constexpr std::int64_t kLanes = 16;
constexpr std::int64_t kChunk = 16;
// The cascade's depth is at most the ceiling of log2 of a 64-bit count.
constexpr int kMaxDepth = 64;

// One step of bfloat16 arithmetic: the float32 result rounded to bfloat16 (ties to even).
inline float rnd(float v) { return bf16_to_float(float_to_bf16(v)); }

int ceil_log2(std::int64_t x) {
  if (x <= 2) return 1;
  return 64 - __builtin_clzll(static_cast<std::uint64_t>(x - 1));
}

// Merging the moments (count, mean, sum of squared deviations) of one part into those of
// another, in bfloat16 steps; the scalar form of the vector merge below.
void add_moments(std::int64_t m0_add, float m1_add, float m2_add, std::int64_t& m0, float& m1,
                 float& m2) {
  const std::int64_t n = m0 + m0_add;
  const float c = n == 0 ? 0.0f : rnd(rnd(static_cast<float>(m0_add)) / rnd(static_cast<float>(n)));
  const float delta = rnd(m1_add - m1);
  m1 = rnd(m1 + rnd(c * delta));
  m2 = rnd(m2 + rnd(m2_add + rnd(rnd(rnd(delta * delta) * c) * rnd(static_cast<float>(m0)))));
  m0 = n;
}

#ifdef TOVRIN_X86_KERNELS
#define TOVRIN_AVX512_DQ __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma")))

// rnd() on 16 lanes. NaNs stay NaNs (no NaN an arithmetic step or a bfloat16 input makes
// carries into the sign), and only the final store decides their bits.
TOVRIN_AVX512_DQ inline __m512 vrnd(__m512 v) {
  const auto all = static_cast<__mmask16>(0xffff);
  const __m512i b = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_maskz_srli_epi32(all, b, 16), _mm512_set1_epi32(1));
  const __m512i t = _mm512_add_epi32(_mm512_add_epi32(b, _mm512_set1_epi32(0x7fff)), lsb);
  return _mm512_castsi512_ps(_mm512_and_si512(t, _mm512_set1_epi32(static_cast<int>(0xffff0000u))));
}

// The zero-masked forms throughout: GCC 12 warns about the plain ones' undefined start value.
TOVRIN_AVX512_DQ inline __m512 widen16(const std::uint16_t* p, __mmask16 part = 0xffff) {
  const auto all = static_cast<__mmask16>(0xffff);
  const __m256i raw = _mm256_maskz_loadu_epi16(part, p);
  return _mm512_castsi512_ps(
      _mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, raw), 16));
}

// LibTorch's vector store: rounded as vrnd, every NaN becomes 0xffff.
TOVRIN_AVX512_DQ inline void store16(std::uint16_t* p, __m512 v, __mmask16 part) {
  const auto all = static_cast<__mmask16>(0xffff);
  const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
  const __m512i rounded = _mm512_maskz_srli_epi32(all, _mm512_castps_si512(vrnd(v)), 16);
  const __m512i bits = _mm512_mask_blend_epi32(ordered, _mm512_set1_epi32(0xffff), rounded);
  _mm256_mask_storeu_epi16(p, part, _mm512_maskz_cvtepi32_epi16(all, bits));
}

struct Moments {
  std::int64_t m0;  // vectors summed
  __m512 m1;        // mean per lane
  __m512 m2;        // sum of squared deviations per lane
};

TOVRIN_AVX512_DQ inline Moments empty_moments() {
  return {0, _mm512_setzero_ps(), _mm512_setzero_ps()};
}

TOVRIN_AVX512_DQ inline void add_moments_vec(const Moments& a, Moments& s) {
  const std::int64_t n = s.m0 + a.m0;
  const float c = n == 0 ? 0.0f : rnd(rnd(static_cast<float>(a.m0)) / rnd(static_cast<float>(n)));
  const __m512 cv = _mm512_set1_ps(c);
  const __m512 m0v = _mm512_set1_ps(rnd(static_cast<float>(s.m0)));
  const __m512 delta = vrnd(_mm512_sub_ps(a.m1, s.m1));
  s.m1 = vrnd(_mm512_add_ps(s.m1, vrnd(_mm512_mul_ps(cv, delta))));
  const __m512 spread =
      vrnd(_mm512_mul_ps(vrnd(_mm512_mul_ps(vrnd(_mm512_mul_ps(delta, delta)), cv)), m0v));
  s.m2 = vrnd(_mm512_add_ps(s.m2, vrnd(_mm512_add_ps(a.m2, spread))));
  s.m0 = n;
}

// One row. The moments: a Welford sum per lane over chunks of 16 vectors, the chunks merged
// pairwise as a binary counter would carry, the values after the last whole vector summed one
// by one, and the 16 lanes merged into them in order. Then the map over the whole row in
// vectors, the last one partly filled (LibTorch has no scalar tail here).
template <bool kFused>
TOVRIN_AVX512_DQ void norm_row(std::uint16_t* y, const std::uint16_t* x, const std::uint16_t* w,
                            const std::uint16_t* b, std::int64_t len, float eps) {
  const std::int64_t n = len / kLanes;
  const std::int64_t m = (n + kChunk - 1) / kChunk;
  const int depth = ceil_log2(m);
  Moments stack[kMaxDepth];
  for (int d = 0; d < depth; ++d) stack[d] = empty_moments();
  for (std::int64_t i = 0; i < m; ++i) {
    const std::uint16_t* xp = x + i * kChunk * kLanes;
    Moments chunk = empty_moments();
    chunk.m0 = std::min(kChunk, n - i * kChunk);
    for (std::int64_t j = 0; j < chunk.m0; ++j) {
      const __m512 c = _mm512_set1_ps(rnd(1.0f / static_cast<float>(j + 1)));
      const __m512 xv = widen16(xp + j * kLanes);
      const __m512 delta = vrnd(_mm512_sub_ps(xv, chunk.m1));
      chunk.m1 = vrnd(_mm512_add_ps(chunk.m1, vrnd(_mm512_mul_ps(delta, c))));
      const __m512 dev = vrnd(_mm512_sub_ps(xv, chunk.m1));
      chunk.m2 = vrnd(_mm512_add_ps(chunk.m2, vrnd(_mm512_mul_ps(delta, dev))));
    }
    add_moments_vec(chunk, stack[0]);
    std::int64_t mask = i + 1;
    for (int d = 1; d < depth && (mask & 1) == 0; ++d) {
      add_moments_vec(stack[d - 1], stack[d]);
      stack[d - 1] = empty_moments();
      mask >>= 1;
    }
  }
  for (int d = 1; d < depth; ++d) add_moments_vec(stack[d], stack[0]);

  alignas(64) float lane_m1[kLanes];
  alignas(64) float lane_m2[kLanes];
  _mm512_store_ps(lane_m1, stack[0].m1);
  _mm512_store_ps(lane_m2, stack[0].m2);
  std::int64_t m0 = 0;
  float m1 = 0.0f;
  float m2 = 0.0f;
  for (std::int64_t i = n * kLanes; i < len; ++i) {
    const float xi = bf16_to_float(x[i]);
    const float delta = rnd(xi - m1);
    ++m0;
    m1 = rnd(m1 + rnd(delta / rnd(static_cast<float>(m0))));
    m2 = rnd(m2 + rnd(delta * rnd(xi - m1)));
  }
  for (std::int64_t l = 0; l < kLanes; ++l) add_moments(n, lane_m1[l], lane_m2[l], m0, m1, m2);
  const float variance = rnd(m2 / rnd(static_cast<float>(len)));

  // The row's scale and shift are bfloat16 too, eps included, every step rounded.
  const float scale = rnd(1.0f / rnd(std::sqrt(rnd(variance + rnd(eps)))));
  const float shift = rnd(-scale * m1);
  const __m512 sv = _mm512_set1_ps(scale);
  const __m512 hv = _mm512_set1_ps(shift);
  for (std::int64_t d = 0; d < len; d += kLanes) {
    const auto part = static_cast<__mmask16>(len - d >= kLanes ? 0xffffu : (1u << (len - d)) - 1u);
    const __m512 xv = widen16(x + d, part);
    const __m512 wv = widen16(w + d, part);
    const __m512 bv = widen16(b + d, part);
    __m512 v;
    if constexpr (kFused) {
      v = _mm512_fmadd_ps(_mm512_fmadd_ps(xv, sv, hv), wv, bv);
    } else {
      v = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(xv, sv), hv), wv), bv);
    }
    store16(y + d, v, part);
  }
}

template <bool kFused>
TOVRIN_AVX512_DQ void norm_rows(std::uint16_t* y, const std::uint16_t* x, const std::uint16_t* w,
                             const std::uint16_t* b, const Bf16LayerNormShape& s) {
  for (std::int64_t i = 0; i < s.rows; ++i) {
    norm_row<kFused>(y + i * s.n, x + i * s.n, w, b, s.n, s.eps);
  }
}

#endif

bool has_avx512() { return cpu_features().has_avx512() && cpu_features().avx512dq; }

}  // namespace

bool bf16_layer_norm(std::uint16_t* y, const std::uint16_t* x, const std::uint16_t* weight,
                     const std::uint16_t* bias, const Bf16LayerNormShape& shape) {
#ifdef TOVRIN_X86_KERNELS
  if (!has_avx512()) return false;
  if (shape.fused_map) {
    norm_rows<true>(y, x, weight, bias, shape);
  } else {
    norm_rows<false>(y, x, weight, bias, shape);
  }
  return true;
#else
  (void)y, (void)x, (void)weight, (void)bias, (void)shape;
  return false;
#endif
}

}  // namespace tovrin::vlm
