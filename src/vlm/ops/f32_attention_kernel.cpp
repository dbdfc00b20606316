#include "vlm/ops/f32_attention_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vlm/cpu_features.h"
#include "vlm/ops/simd.h"

namespace tovrin::vlm {
#ifdef TOVRIN_X86_KERNELS
namespace {

constexpr std::int64_t kLanes = 8;
// Query rows per block: their scores (24 x 4,096 float32, 384 KB) stay in a core's
// second-level cache between the two products. A multiple of both tiles' rows.
constexpr std::int64_t kBlockRows = kF32AttentionBlockRows;
// The score tile: 6 query rows x 16 keys (12 accumulators, two vectors of keys and one
// broadcast query element: 15 of the 16 registers).
constexpr std::int64_t kScoreRows = 6;
constexpr std::int64_t kKeyBlock = 16;
// The output tile: 4 query rows x up to 3 vectors of the head (12 accumulators, three vectors
// of values and one broadcast probability). 72 = 3 groups of 24 columns exactly.
constexpr std::int64_t kOutRows = 4;
constexpr std::int64_t kGroupVectors = 3;
constexpr std::int64_t kGroupWidth = kGroupVectors * kLanes;
// Rows both tiles divide: a block's rows are rounded up to these.
constexpr std::int64_t kTileRows = 12;
// Packed keys the score product keeps in the first-level cache at once (whole blocks of 16
// within 20 KB: 64 keys, 18 KB, at head size 72), next to the strip of queries and the scores
// it writes.
constexpr std::int64_t kScoreChunkBytes = 20 * 1024;
// Keys per chunk of the output product: a group's values for them take 24 KB. Each chunk's
// sum starts from zero and is added to the total.
constexpr std::int64_t kOutChunkKeys = 256;
constexpr std::int64_t kMaxHeadDim = 256;

std::int64_t round_up(std::int64_t x, std::int64_t to) { return (x + to - 1) / to * to; }

std::size_t aligned_floats(std::int64_t count) {
  return static_cast<std::size_t>(round_up(count * 4, 64));
}

// Where each buffer lies in the scratch.
struct Layout {
  std::int64_t n, head_dim;
  std::int64_t keys;   // n rounded up to whole blocks of 16 (padded keys and values are zero)
  std::int64_t width;  // the head rounded up to whole vectors (padded columns of values zero)
  std::size_t keys_at, values_at, queries_at, scores_at, tops_at, sums_at, inverses_at, total;

  Layout(std::int64_t n_, std::int64_t head_dim_)
      : n(n_),
        head_dim(head_dim_),
        keys(round_up(n_, kKeyBlock)),
        width(round_up(head_dim_, kLanes)) {
    keys_at = 0;
    values_at = keys_at + aligned_floats(keys * head_dim);
    queries_at = values_at + aligned_floats(keys * width);
    scores_at = queries_at + aligned_floats(kBlockRows * head_dim);
    tops_at = scores_at + aligned_floats(kBlockRows * keys);
    sums_at = tops_at + aligned_floats(kBlockRows * kLanes);
    inverses_at = sums_at + aligned_floats(kBlockRows * width);
    total = inverses_at + aligned_floats(kBlockRows);
  }

  // Column group g of the values: `vectors` vectors wide, its keys one after another.
  std::int64_t groups() const { return (width + kGroupWidth - 1) / kGroupWidth; }
  std::int64_t group_vectors(std::int64_t g) const {
    return std::min(kGroupVectors, width / kLanes - g * kGroupVectors);
  }
  std::int64_t group_offset(std::int64_t g) const { return g * keys * kGroupWidth; }
};

// What rows past the last key or query read instead.
alignas(32) constexpr float kZeros[kMaxHeadDim] = {};

// dst[0, count) = src[0, count) * scale.
TOVRIN_AVX2 inline void copy_scaled(float* dst, const float* src, std::int64_t count, float scale) {
  const __m256 vscale = _mm256_set1_ps(scale);
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_loadu_ps(src + i), vscale));
  }
  for (; i < count; ++i) dst[i] = src[i] * scale;
}

// Element i of the 8 rows r[0..7] becomes r[i] (a transposition of 8 x 8 in registers).
TOVRIN_AVX2 inline void transpose8(__m256 (&r)[kLanes]) {
  __m256 t[kLanes], u[kLanes];
#pragma GCC unroll 8
  for (int i = 0; i < kLanes; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < kLanes; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Keys as [block of 16 keys][head element][16 keys]: the score tile reads two vectors of keys
// per element of the head from one place. Eight keys at a time are transposed in registers.
TOVRIN_AVX2 void pack_keys(float* out, const float* k, std::int64_t ldk, const Layout& l) {
  const std::int64_t hd = l.head_dim;
  for (std::int64_t j0 = 0; j0 < l.keys; j0 += kLanes) {
    float* block = out + j0 / kKeyBlock * kKeyBlock * hd + j0 % kKeyBlock;
    const float* rows[kLanes];
    for (std::int64_t i = 0; i < kLanes; ++i) {
      const std::int64_t j = j0 + i;
      rows[i] = j < l.n ? k + j * ldk : kZeros;
    }
    std::int64_t e = 0;
    for (; e + kLanes <= hd; e += kLanes) {
      __m256 r[kLanes];
#pragma GCC unroll 8
      for (int i = 0; i < kLanes; ++i) r[i] = _mm256_loadu_ps(rows[i] + e);
      transpose8(r);
#pragma GCC unroll 8
      for (int i = 0; i < kLanes; ++i) _mm256_store_ps(block + (e + i) * kKeyBlock, r[i]);
    }
    for (; e < hd; ++e) {
      for (std::int64_t i = 0; i < kLanes; ++i) block[e * kKeyBlock + i] = rows[i][e];
    }
  }
}

// Values as column groups of up to 24, each [key][its columns].
TOVRIN_AVX2 void pack_values(float* out, const float* v, std::int64_t ldv, const Layout& l) {
  for (std::int64_t j = 0; j < l.keys; ++j) {
    const float* src = j < l.n ? v + j * ldv : kZeros;
    for (std::int64_t g = 0; g < l.groups(); ++g) {
      const std::int64_t w = l.group_vectors(g) * kLanes;
      const std::int64_t first = g * kGroupWidth;
      const std::int64_t real = std::min(w, l.head_dim - first);
      float* row = out + l.group_offset(g) + j * w;
      copy_scaled(row, src + first, real, 1.0f);
      std::fill(row + real, row + w, 0.0f);
    }
  }
}

// Queries of a block, scaled, as rows of the head size one after another. Rows past `rows`
// are zero.
TOVRIN_AVX2 void pack_queries(float* out, const float* q, std::int64_t ldq, std::int64_t rows,
                              std::int64_t rows_done, float scale, const Layout& l) {
  const std::int64_t hd = l.head_dim;
  for (std::int64_t r = 0; r < rows_done; ++r) {
    copy_scaled(out + r * hd, r < rows ? q + r * ldq : kZeros, hd, scale);
  }
}

// Below this the exponential is under float's normal range: 0, as in softmax_rows.
constexpr float kExpFloor = -87.0f;

// exp(x) for x <= 0 in each of Count vectors, as every softmax kernel computes it
// (simd::exp_poly): x = k ln2 + r, a degree-6 polynomial for e^r, k added into the exponent
// bits. The vectors go through each step together: one exponential is a chain of some 15
// dependent operations, which the processor alone would overlap too little with the next.
template <int Count>
TOVRIN_AVX2 inline void exp_nonpositive(__m256 (&x)[Count]) {
  namespace poly = simd::exp_poly;
  const __m256 floor = _mm256_set1_ps(kExpFloor);
  __m256 underflow[Count], k[Count], r[Count], p[Count];
#pragma GCC unroll 8
  for (int i = 0; i < Count; ++i) {
    underflow[i] = _mm256_cmp_ps(x[i], floor, _CMP_LT_OQ);
    x[i] = _mm256_max_ps(x[i], floor);
    k[i] = _mm256_round_ps(_mm256_mul_ps(x[i], _mm256_set1_ps(poly::kLog2e)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
#pragma GCC unroll 8
  for (int i = 0; i < Count; ++i) {
    r[i] = _mm256_fnmadd_ps(k[i], _mm256_set1_ps(poly::kLn2Hi), x[i]);
    r[i] = _mm256_fnmadd_ps(k[i], _mm256_set1_ps(poly::kLn2Lo), r[i]);
    p[i] = _mm256_set1_ps(poly::kCoefficients[0]);
  }
#pragma GCC unroll 8
  for (int c = 1; c < 6; ++c) {
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
      p[i] = _mm256_fmadd_ps(p[i], r[i], _mm256_set1_ps(poly::kCoefficients[c]));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Count; ++i) {
    p[i] =
        _mm256_fmadd_ps(p[i], _mm256_mul_ps(r[i], r[i]), _mm256_add_ps(r[i], _mm256_set1_ps(1.0f)));
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k[i]), _mm256_set1_epi32(127)), 23);
    x[i] = _mm256_andnot_ps(underflow[i], _mm256_mul_ps(p[i], _mm256_castsi256_ps(bits)));
  }
}

// Lanes [0, count) all ones, the rest zero.
TOVRIN_AVX2 inline __m256 lanes_below(std::int64_t count) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto bound = static_cast<int>(std::clamp<std::int64_t>(count, 0, kLanes));
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(bound), index));
}

// Scores of one strip of 6 query rows against one block of 16 keys, over the whole head, and
// each row's largest score so far (top: 6 rows x 8 lanes) over the keys present (`present`
// of them from this block's first).
TOVRIN_AVX2 inline void score_tile(const float* q, const float* keys, std::int64_t head_dim,
                                   float* scores, std::int64_t ld_scores, float* top,
                                   std::int64_t present) {
  __m256 acc[kScoreRows][2];
#pragma GCC unroll 8
  for (auto& row : acc) row[0] = row[1] = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (std::int64_t e = 0; e < head_dim; ++e) {
    const __m256 k0 = _mm256_load_ps(keys + e * kKeyBlock);
    const __m256 k1 = _mm256_load_ps(keys + e * kKeyBlock + kLanes);
#pragma GCC unroll 8
    for (std::int64_t r = 0; r < kScoreRows; ++r) {
      const __m256 qr = _mm256_broadcast_ss(q + r * head_dim + e);
      acc[r][0] = _mm256_fmadd_ps(qr, k0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(qr, k1, acc[r][1]);
    }
  }
  const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  const bool whole = present >= kKeyBlock;
  const __m256 first_present = whole ? _mm256_setzero_ps() : lanes_below(present);
  const __m256 second_present = whole ? _mm256_setzero_ps() : lanes_below(present - kLanes);
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kScoreRows; ++r) {
    _mm256_store_ps(scores + r * ld_scores, acc[r][0]);
    _mm256_store_ps(scores + r * ld_scores + kLanes, acc[r][1]);
    __m256 largest;
    if (whole) {
      largest = _mm256_max_ps(acc[r][0], acc[r][1]);
    } else {
      // The padding's scores (0) must not count when every real one lies below zero.
      largest = _mm256_max_ps(_mm256_blendv_ps(lowest, acc[r][0], first_present),
                              _mm256_blendv_ps(lowest, acc[r][1], second_present));
    }
    _mm256_store_ps(top + r * kLanes, _mm256_max_ps(_mm256_load_ps(top + r * kLanes), largest));
  }
}

TOVRIN_AVX2 void block_scores(const float* queries, const float* keys, float* scores, float* top,
                              std::int64_t rows_done, const Layout& l) {
  const std::int64_t hd = l.head_dim;
  std::fill(top, top + rows_done * kLanes, -std::numeric_limits<float>::infinity());
  const std::int64_t chunk =
      std::max<std::int64_t>(1, kScoreChunkBytes / (hd * kKeyBlock * 4)) * kKeyBlock;
  for (std::int64_t c = 0; c < l.keys; c += chunk) {
    const std::int64_t end = std::min(l.keys, c + chunk);
    for (std::int64_t r = 0; r < rows_done; r += kScoreRows) {
      for (std::int64_t j = c; j < end; j += kKeyBlock) {
        score_tile(queries + r * hd, keys + j * hd, hd, scores + r * l.keys + j, l.keys,
                   top + r * kLanes, l.n - j);
      }
    }
  }
}

// One row's scores become their exponentials less the row's largest score, in place (0 for
// the padding); returns 1 / their sum.
TOVRIN_AVX2 float exponentials(float* row, const float* top, const Layout& l) {
  constexpr int kTogether = 4;
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, _mm256_load_ps(top));
  const __m256 shift = _mm256_set1_ps(*std::max_element(lanes, lanes + kLanes));
  __m256 sum[kTogether] = {};
  const std::int64_t whole = l.n / (kTogether * kLanes) * (kTogether * kLanes);
  for (std::int64_t i = 0; i < whole; i += kTogether * kLanes) {
    __m256 x[kTogether];
#pragma GCC unroll 8
    for (int t = 0; t < kTogether; ++t) {
      x[t] = _mm256_sub_ps(_mm256_load_ps(row + i + t * kLanes), shift);
    }
    exp_nonpositive(x);
#pragma GCC unroll 8
    for (int t = 0; t < kTogether; ++t) {
      _mm256_store_ps(row + i + t * kLanes, x[t]);
      sum[t] = _mm256_add_ps(sum[t], x[t]);
    }
  }
  for (std::int64_t i = whole; i < l.keys; i += kLanes) {
    __m256 x[1] = {_mm256_sub_ps(_mm256_load_ps(row + i), shift)};
    exp_nonpositive(x);
    x[0] = _mm256_and_ps(lanes_below(l.n - i), x[0]);
    _mm256_store_ps(row + i, x[0]);
    sum[0] = _mm256_add_ps(sum[0], x[0]);
  }
  _mm256_store_ps(lanes,
                  _mm256_add_ps(_mm256_add_ps(sum[0], sum[1]), _mm256_add_ps(sum[2], sum[3])));
  double total = 0;
  for (const float lane : lanes) total += lane;
  return static_cast<float>(1.0 / total);
}

// sums (4 rows x Vectors x 8, row stride ld_sums) += exponentials of 4 rows over `count` keys
// x those keys' values in one column group.
template <int Vectors>
TOVRIN_AVX2 inline void output_tile(const float* probs, std::int64_t ld_probs, const float* values,
                                    std::int64_t count, float* sums, std::int64_t ld_sums) {
  constexpr std::int64_t width = Vectors * kLanes;
  __m256 acc[kOutRows][Vectors];
#pragma GCC unroll 8
  for (auto& row : acc) {
#pragma GCC unroll 8
    for (auto& a : row) a = _mm256_setzero_ps();
  }
  const float* p0 = probs;
  const float* p1 = probs + ld_probs;
  const float* p2 = probs + 2 * ld_probs;
  const float* p3 = probs + 3 * ld_probs;
#pragma GCC unroll 2
  for (std::int64_t j = 0; j < count; ++j) {
    __m256 v[Vectors];
#pragma GCC unroll 8
    for (int b = 0; b < Vectors; ++b) v[b] = _mm256_load_ps(values + j * width + b * kLanes);
    const float* rows[kOutRows] = {p0, p1, p2, p3};
#pragma GCC unroll 8
    for (std::int64_t r = 0; r < kOutRows; ++r) {
      const __m256 p = _mm256_broadcast_ss(rows[r] + j);
#pragma GCC unroll 8
      for (int b = 0; b < Vectors; ++b) acc[r][b] = _mm256_fmadd_ps(p, v[b], acc[r][b]);
    }
  }
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kOutRows; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < Vectors; ++b) {
      float* sum = sums + r * ld_sums + b * kLanes;
      _mm256_store_ps(sum, _mm256_add_ps(_mm256_load_ps(sum), acc[r][b]));
    }
  }
}

template <int Vectors>
TOVRIN_AVX2 void group_outputs(const float* probs, const float* values, float* sums,
                               std::int64_t rows_done, const Layout& l) {
  constexpr std::int64_t width = Vectors * kLanes;
  for (std::int64_t c = 0; c < l.keys; c += kOutChunkKeys) {
    const std::int64_t count = std::min(kOutChunkKeys, l.keys - c);
    for (std::int64_t r = 0; r < rows_done; r += kOutRows) {
      output_tile<Vectors>(probs + r * l.keys + c, l.keys, values + c * width, count,
                           sums + r * l.width, l.width);
    }
  }
}

TOVRIN_AVX2 void block_outputs(const float* probs, const float* values, float* sums,
                               std::int64_t rows_done, const Layout& l) {
  std::fill(sums, sums + rows_done * l.width, 0.0f);
  for (std::int64_t g = 0; g < l.groups(); ++g) {
    const float* group = values + l.group_offset(g);
    float* at = sums + g * kGroupWidth;
    switch (l.group_vectors(g)) {
      case 3:
        group_outputs<3>(probs, group, at, rows_done, l);
        break;
      case 2:
        group_outputs<2>(probs, group, at, rows_done, l);
        break;
      default:
        group_outputs<1>(probs, group, at, rows_done, l);
        break;
    }
  }
}

TOVRIN_AVX2 void store_outputs(float* o, std::int64_t ldo, const float* sums, const float* inverses,
                               std::int64_t rows, const Layout& l) {
  const std::int64_t whole = l.head_dim / kLanes * kLanes;
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* sum = sums + r * l.width;
    float* out = o + r * ldo;
    const __m256 inverse = _mm256_set1_ps(inverses[r]);
    std::int64_t c = 0;
    for (; c < whole; c += kLanes) {
      _mm256_storeu_ps(out + c, _mm256_mul_ps(_mm256_load_ps(sum + c), inverse));
    }
    for (; c < l.head_dim; ++c) out[c] = sum[c] * inverses[r];
  }
}

TOVRIN_AVX2 void attention_rows(const float* q, std::int64_t ldq, float* o, std::int64_t ldo,
                                std::int64_t rows, float scale, const Layout& l,
                                const unsigned char* packed, unsigned char* work) {
  const auto* keys = reinterpret_cast<const float*>(packed + l.keys_at);
  const auto* values = reinterpret_cast<const float*>(packed + l.values_at);
  // The work buffers follow the packed keys and values in a whole scratch; on their own they
  // start at `work`.
  auto at = [&](std::size_t offset) { return reinterpret_cast<float*>(work + offset - l.queries_at); };
  auto* queries = at(l.queries_at);
  auto* scores = at(l.scores_at);
  auto* tops = at(l.tops_at);
  auto* sums = at(l.sums_at);
  auto* inverses = at(l.inverses_at);
  for (std::int64_t r = 0; r < rows; r += kBlockRows) {
    const std::int64_t count = std::min(kBlockRows, rows - r);
    // Whole tiles of both products: rows past `count` are zero queries, computed and dropped.
    const std::int64_t rows_done = round_up(count, kTileRows);
    pack_queries(queries, q + r * ldq, ldq, count, rows_done, scale, l);
    block_scores(queries, keys, scores, tops, rows_done, l);
    for (std::int64_t i = 0; i < rows_done; ++i) {
      inverses[i] = exponentials(scores + i * l.keys, tops + i * kLanes, l);
    }
    block_outputs(scores, values, sums, rows_done, l);
    store_outputs(o + r * ldo, ldo, sums, inverses, count, l);
  }
}

}  // namespace

bool f32_attention_kernel_runs(std::int64_t head_dim) {
  return head_dim >= 1 && head_dim <= kMaxHeadDim && cpu_features().has_avx2_fma();
}

std::size_t f32_attention_scratch_bytes(std::int64_t n, std::int64_t head_dim) {
  return Layout(n, head_dim).total;
}

std::size_t f32_attention_packed_bytes(std::int64_t n, std::int64_t head_dim) {
  return Layout(n, head_dim).queries_at;
}

std::size_t f32_attention_work_bytes(std::int64_t n, std::int64_t head_dim) {
  const Layout l(n, head_dim);
  return l.total - l.queries_at;
}

void f32_attention_pack(const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
                        std::int64_t n, std::int64_t head_dim, void* scratch) {
  if (n <= 0) return;
  const Layout l(n, head_dim);
  auto* base = static_cast<unsigned char*>(scratch);
  pack_keys(reinterpret_cast<float*>(base + l.keys_at), k, ldk, l);
  pack_values(reinterpret_cast<float*>(base + l.values_at), v, ldv, l);
}

void f32_attention_rows(const float* q, std::int64_t ldq, float* o, std::int64_t ldo,
                        std::int64_t rows, std::int64_t n, std::int64_t head_dim, float scale,
                        void* scratch) {
  if (rows <= 0 || n <= 0) return;
  const Layout l(n, head_dim);
  auto* base = static_cast<unsigned char*>(scratch);
  attention_rows(q, ldq, o, ldo, rows, scale, l, base, base + l.queries_at);
}

void f32_attention_rows_packed(const float* q, std::int64_t ldq, float* o, std::int64_t ldo,
                               std::int64_t rows, std::int64_t n, std::int64_t head_dim,
                               float scale, const void* packed, void* work) {
  if (rows <= 0 || n <= 0) return;
  attention_rows(q, ldq, o, ldo, rows, scale, Layout(n, head_dim),
                 static_cast<const unsigned char*>(packed), static_cast<unsigned char*>(work));
}

#else  // not x86: the kernel never runs, and nothing calls the rest.

bool f32_attention_kernel_runs(std::int64_t) { return false; }

std::size_t f32_attention_scratch_bytes(std::int64_t, std::int64_t) { return 0; }

std::size_t f32_attention_packed_bytes(std::int64_t, std::int64_t) { return 0; }

std::size_t f32_attention_work_bytes(std::int64_t, std::int64_t) { return 0; }

void f32_attention_rows_packed(const float*, std::int64_t, float*, std::int64_t, std::int64_t,
                               std::int64_t, std::int64_t, float, const void*, void*) {
  std::abort();
}

void f32_attention_pack(const float*, std::int64_t, const float*, std::int64_t, std::int64_t,
                        std::int64_t, void*) {
  std::abort();
}

void f32_attention_rows(const float*, std::int64_t, float*, std::int64_t, std::int64_t,
                        std::int64_t, std::int64_t, float, void*) {
  std::abort();
}

#endif  // TOVRIN_X86_KERNELS

void f32_attention_head(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk,
                        const float* v, std::int64_t ldv, float* o, std::int64_t ldo,
                        std::int64_t n, std::int64_t head_dim, float scale, void* scratch) {
  f32_attention_pack(k, ldk, v, ldv, n, head_dim, scratch);
  f32_attention_rows(q, ldq, o, ldo, n, n, head_dim, scale, scratch);
}

}  // namespace tovrin::vlm
