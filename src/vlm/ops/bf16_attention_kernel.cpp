#include "vlm/ops/bf16_attention_kernel.h"


#include <algorithm>
#include <cstring>
#include <limits>

#include "vlm/cpu_features.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/simd.h"

#ifdef TOVRIN_X86_KERNELS
#define TOVRIN_BF16_KERNEL __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

namespace tovrin::vlm {
namespace {

constexpr std::int64_t kLanes = 16;
// Query rows per block: their scores (rows x keys bfloat16, 256 KB at 4,096 keys) and the
// packed keys or values together stay within a core's second-level cache.
constexpr std::int64_t kBlockRows = 32;
// Rows of the score tile (8 rows x 3 blocks of 16 keys: 24 accumulators) and of the output
// tile (4 rows x up to 5 vectors of the head: 20 accumulators), leaving registers for the
// operands.
constexpr std::int64_t kScoreRows = 8;
constexpr int kScoreBlocks = 3;
constexpr std::int64_t kOutRows = 4;
constexpr std::int64_t kMaxHeadVectors = 5;
// Keys per chunk of either product: 192 keys of packed keys (27 KB at head size 72) or values
// (30 KB) stay in the first-level cache while all row strips of the block pass over them.
constexpr std::int64_t kChunkKeyBlocks = 12;
constexpr std::int64_t kChunkPairs = kChunkKeyBlocks * kLanes / 2;

std::int64_t round_up(std::int64_t x, std::int64_t to) { return (x + to - 1) / to * to; }

std::size_t aligned_bytes(std::int64_t bytes) {
  return static_cast<std::size_t>(round_up(bytes, 64));
}

// Where each buffer lies in the scratch.
struct Layout {
  std::int64_t n, head_dim;
  std::int64_t pairs;    // of the head, the score product's reduction
  std::int64_t vectors;  // of 16 lanes across the head, the output product's width
  std::int64_t keys;     // n rounded up to whole blocks of 16 keys (padded keys are zero)
  std::int64_t rows;     // n rounded up to whole blocks of queries
  std::size_t keys_at, values_at, queries_at, scores_at, exps_at, sums_at, tops_at, total;

  Layout(std::int64_t n_, std::int64_t head_dim_)
      : n(n_),
        head_dim(head_dim_),
        pairs((head_dim_ + 1) / 2),
        vectors((head_dim_ + kLanes - 1) / kLanes),
        keys(round_up(n_, kLanes)),
        rows(round_up(n_, kBlockRows)) {
    keys_at = 0;
    values_at = keys_at + aligned_bytes(keys * pairs * 4);
    queries_at = values_at + aligned_bytes(keys / 2 * vectors * kLanes * 4);
    scores_at = queries_at + aligned_bytes(rows * pairs * 4);
    exps_at = scores_at + aligned_bytes(kBlockRows * keys * 2);
    sums_at = exps_at + aligned_bytes(keys * 4);
    tops_at = sums_at + aligned_bytes(kBlockRows * vectors * kLanes * 4);
    total = tops_at + aligned_bytes(kBlockRows * kLanes * 4);
  }
};

// Elements 2p and 2p + 1 of a row as one 32-bit lane, the first in the low half; past the
// head's end, 0.
std::uint32_t pair_of(const std::uint16_t* row, std::int64_t p, std::int64_t head_dim) {
  const std::uint32_t low = row[2 * p];
  const std::uint32_t high = 2 * p + 1 < head_dim ? row[2 * p + 1] : 0;
  return low | (high << 16);
}

// Queries as [row][pair], rows past n zero.
void pack_queries(std::uint32_t* out, const std::uint16_t* q, std::int64_t ldq, const Layout& l) {
  for (std::int64_t i = 0; i < l.rows; ++i) {
    std::uint32_t* row = out + i * l.pairs;
    if (i >= l.n) {
      std::fill(row, row + l.pairs, 0u);
    } else if (l.head_dim % 2 == 0) {
      std::memcpy(row, q + i * ldq, static_cast<std::size_t>(l.head_dim) * 2);
    } else {
      for (std::int64_t p = 0; p < l.pairs; ++p) row[p] = pair_of(q + i * ldq, p, l.head_dim);
    }
  }
}

// The zero-masked forms: GCC 12 warns about the plain ones' undefined start value.
TOVRIN_BF16_KERNEL inline __m512i zero_extend(__m256i halves) {
  return _mm512_maskz_cvtepu16_epi32(0xffff, halves);
}

TOVRIN_BF16_KERNEL inline __m512 widen(__m256i bits) {
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, zero_extend(bits), 16));
}

TOVRIN_BF16_KERNEL inline __mmask16 lanes_below(std::int64_t count) {
  if (count <= 0) return 0;
  return count >= kLanes ? __mmask16(0xffff) : __mmask16((1u << count) - 1);
}

// Keys as [key block][pair][16 keys]: one vector per pair of a block of keys. An even head
// size gathers each pair of 16 keys at once; an odd one would read past the head's last
// element and goes element by element.
TOVRIN_BF16_KERNEL void pack_keys(std::uint32_t* out, const std::uint16_t* k, std::int64_t ldk,
                                  const Layout& l) {
  const bool gather = l.head_dim % 2 == 0 && ldk * 2 * kLanes < (std::int64_t{1} << 31);
  const __m512i rows =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(static_cast<int>(gather ? ldk * 2 : 0)));
  for (std::int64_t j = 0; j < l.keys; j += kLanes) {
    std::uint32_t* block = out + (j / kLanes) * l.pairs * kLanes;
    if (gather) {
      const __mmask16 present = lanes_below(l.n - j);
      const std::uint16_t* first = k + j * ldk;
      for (std::int64_t p = 0; p < l.pairs; ++p) {
        _mm512_store_si512(
            block + p * kLanes,
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), present, rows, first + 2 * p, 1));
      }
      continue;
    }
    for (std::int64_t lane = 0; lane < kLanes; ++lane) {
      for (std::int64_t p = 0; p < l.pairs; ++p) {
        block[p * kLanes + lane] =
            j + lane < l.n ? pair_of(k + (j + lane) * ldk, p, l.head_dim) : 0;
      }
    }
  }
}

// Values as [key pair][head vector][16 lanes of the head]: each lane holds one head element
// of two consecutive keys, the first key in the low half. Padded keys and lanes are zero, but
// a last vector of at most 8 elements holds them twice (lanes 8-15 repeat lanes 0-7), so two
// rows can share it (split_output_tile).
TOVRIN_BF16_KERNEL void pack_values(std::uint32_t* out, const std::uint16_t* v, std::int64_t ldv,
                                    const Layout& l) {
  for (std::int64_t jp = 0; jp < l.keys / 2; ++jp) {
    const std::int64_t j = 2 * jp;
    for (std::int64_t b = 0; b < l.vectors; ++b) {
      const __mmask16 lanes = lanes_below(l.head_dim - b * kLanes);
      const __m256i first = j < l.n ? _mm256_maskz_loadu_epi16(lanes, v + j * ldv + b * kLanes)
                                    : _mm256_setzero_si256();
      const __m256i second = j + 1 < l.n
                                 ? _mm256_maskz_loadu_epi16(lanes, v + (j + 1) * ldv + b * kLanes)
                                 : _mm256_setzero_si256();
      __m512i both = _mm512_or_si512(zero_extend(first),
                                     _mm512_maskz_slli_epi32(0xffff, zero_extend(second), 16));
      if (l.head_dim - b * kLanes <= kLanes / 2)
        both = _mm512_maskz_shuffle_i64x2(0xff, both, both, 0x44);
      _mm512_store_si512(out + (jp * l.vectors + b) * kLanes, both);
    }
  }
}

// Scores of 8 query rows against `Blocks` blocks of 16 keys, rounded and scaled as the model
// rounds them, stored as bfloat16 (exact: they are bfloat16 numbers already).
// top (8 rows x 16 lanes) keeps each row's largest score so far over the keys present
// (`present` of them from this tile's first).
template <int Blocks>
TOVRIN_BF16_KERNEL inline void score_tile(const std::uint32_t* q, std::int64_t pairs,
                                          const std::uint32_t* keys, std::uint16_t* scores,
                                          std::int64_t ld_scores, __m512 scale, float* top,
                                          std::int64_t present) {
  __m512 acc[kScoreRows][Blocks];
#pragma GCC unroll 8
  for (auto& row : acc) {
#pragma GCC unroll 8
    for (auto& a : row) a = _mm512_setzero_ps();
  }
  for (std::int64_t p = 0; p < pairs; ++p) {
    __m512i k[Blocks];
#pragma GCC unroll 8
    for (int b = 0; b < Blocks; ++b) k[b] = _mm512_load_si512(keys + (b * pairs + p) * kLanes);
#pragma GCC unroll 8
    for (std::int64_t r = 0; r < kScoreRows; ++r) {
      const __m512i qr = _mm512_set1_epi32(static_cast<int>(q[r * pairs + p]));
#pragma GCC unroll 8
      for (int b = 0; b < Blocks; ++b) {
        acc[r][b] = _mm512_dpbf16_ps(acc[r][b], (__m512bh)qr, (__m512bh)k[b]);
      }
    }
  }
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kScoreRows; ++r) {
    __m512 row_top = _mm512_load_ps(top + r * kLanes);
#pragma GCC unroll 8
    for (int b = 0; b < Blocks; ++b) {
      const __m512 once = widen((__m256i)_mm512_cvtneps_pbh(acc[r][b]));
      const __m512 scaled = _mm512_mul_ps(once, scale);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores + r * ld_scores + b * kLanes),
                          (__m256i)_mm512_cvtneps_pbh(scaled));
      // Before its rounding: the largest rounded score is the largest score rounded.
      row_top = _mm512_mask_max_ps(row_top, lanes_below(present - b * kLanes), row_top, scaled);
    }
    _mm512_store_ps(top + r * kLanes, row_top);
  }
}

// exp(x) for x <= 0, as the other softmax kernels compute it: x = k ln2 + r, a degree-6
// polynomial for e^r, scaled by 2^k. Far below -87 the scaling underflows to subnormals and
// zero, where the others give zero: the products treat subnormal probabilities as zero.
TOVRIN_BF16_KERNEL inline __m512 exp_nonpositive(__m512 x) {
  const __m512 k =
      _mm512_maskz_roundscale_ps(0xffff, _mm512_mul_ps(x, _mm512_set1_ps(simd::exp_poly::kLog2e)),
                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(simd::exp_poly::kLn2Hi), x);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(simd::exp_poly::kLn2Lo), r);
  const auto& c = simd::exp_poly::kCoefficients;
  __m512 p = _mm512_set1_ps(c[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_maskz_scalef_ps(0xffff, p, k);
}

// One row of scores (n of them, then padding to `keys`) becomes its probabilities in place:
// softmax in float32, each rounded to bfloat16; padded keys get 0. top: the row's largest
// score in each of 16 lanes, before rounding.
TOVRIN_BF16_KERNEL void softmax_row(std::uint16_t* row, std::int64_t n, std::int64_t keys,
                                    const float* top, float* exps) {
  const float largest = *std::max_element(top, top + kLanes);
  const __m512 shift = _mm512_set1_ps(bf16_to_float(float_to_bf16(largest)));
  __m512 sum = _mm512_setzero_ps();
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t i = 0; i < whole; i += kLanes) {
    const __m512 s = widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    const __m512 e = exp_nonpositive(_mm512_sub_ps(s, shift));
    _mm512_store_ps(exps + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  for (std::int64_t i = whole; i < keys; i += kLanes) {
    const __m512 s = widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    const __m512 e =
        _mm512_maskz_mov_ps(lanes_below(n - i), exp_nonpositive(_mm512_sub_ps(s, shift)));
    _mm512_store_ps(exps + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  alignas(64) float lanes[kLanes];
  _mm512_store_ps(lanes, sum);
  double total = 0;
  for (const float lane : lanes) total += lane;
  const __m512 inverse = _mm512_set1_ps(static_cast<float>(1.0 / total));
  for (std::int64_t i = 0; i < keys; i += kLanes) {
    const __m256bh p = _mm512_cvtneps_pbh(_mm512_mul_ps(_mm512_load_ps(exps + i), inverse));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), (__m256i)p);
  }
}

// sums (4 rows x Vectors x 16, float32) += probabilities of 4 rows over `pair_count` key
// pairs x the packed values of those pairs. Each chunk's sum starts from zero and is added to
// the total: float32 sums of thousands of terms in one chain would lose more.
template <int Vectors>
TOVRIN_BF16_KERNEL inline void output_tile(const std::uint16_t* probs, std::int64_t ld_probs,
                                           const std::uint32_t* values, std::int64_t pair_count,
                                           float* sums) {
  constexpr std::int64_t width = Vectors * kLanes;
  __m512 acc[kOutRows][Vectors];
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kOutRows; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < Vectors; ++b) acc[r][b] = _mm512_setzero_ps();
  }
  for (std::int64_t jp = 0; jp < pair_count; ++jp) {
    __m512i v[Vectors];
#pragma GCC unroll 8
    for (int b = 0; b < Vectors; ++b) {
      v[b] = _mm512_load_si512(values + (jp * Vectors + b) * kLanes);
    }
#pragma GCC unroll 8
    for (std::int64_t r = 0; r < kOutRows; ++r) {
      std::uint32_t pair;
      std::memcpy(&pair, probs + r * ld_probs + 2 * jp, sizeof pair);
      const __m512i pr = _mm512_set1_epi32(static_cast<int>(pair));
#pragma GCC unroll 8
      for (int b = 0; b < Vectors; ++b) {
        acc[r][b] = _mm512_dpbf16_ps(acc[r][b], (__m512bh)pr, (__m512bh)v[b]);
      }
    }
  }
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kOutRows; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < Vectors; ++b) {
      float* sum = sums + r * width + b * kLanes;
      _mm512_store_ps(sum, _mm512_add_ps(_mm512_load_ps(sum), acc[r][b]));
    }
  }
}

// As output_tile for a head of Full vectors and a last one of at most 8 elements (72 = 4 x 16
// + 8): rows r and r + 1 share one accumulator for it, row r in lanes 0-7 and row r + 1 in
// lanes 8-15, so the product does a tenth less work than with a padded vector per row.
template <int Full>
TOVRIN_BF16_KERNEL inline void split_output_tile(const std::uint16_t* probs, std::int64_t ld_probs,
                                                 const std::uint32_t* values,
                                                 std::int64_t pair_count, float* sums) {
  constexpr std::int64_t vectors = Full + 1;
  constexpr std::int64_t width = vectors * kLanes;
  __m512 acc[kOutRows][Full];
  __m512 shared[kOutRows / 2];
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kOutRows; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < Full; ++b) acc[r][b] = _mm512_setzero_ps();
  }
#pragma GCC unroll 8
  for (auto& a : shared) a = _mm512_setzero_ps();
  for (std::int64_t jp = 0; jp < pair_count; ++jp) {
    __m512i v[vectors];
#pragma GCC unroll 8
    for (int b = 0; b < vectors; ++b) {
      v[b] = _mm512_load_si512(values + (jp * vectors + b) * kLanes);
    }
    __m512i pr[kOutRows];
#pragma GCC unroll 8
    for (std::int64_t r = 0; r < kOutRows; ++r) {
      std::uint32_t pair;
      std::memcpy(&pair, probs + r * ld_probs + 2 * jp, sizeof pair);
      pr[r] = _mm512_set1_epi32(static_cast<int>(pair));
#pragma GCC unroll 8
      for (int b = 0; b < Full; ++b) {
        acc[r][b] = _mm512_dpbf16_ps(acc[r][b], (__m512bh)pr[r], (__m512bh)v[b]);
      }
    }
#pragma GCC unroll 8
    for (std::int64_t h = 0; h < kOutRows / 2; ++h) {
      const __m512i both = _mm512_mask_blend_epi32(0xff00, pr[2 * h], pr[2 * h + 1]);
      shared[h] = _mm512_dpbf16_ps(shared[h], (__m512bh)both, (__m512bh)v[Full]);
    }
  }
#pragma GCC unroll 8
  for (std::int64_t r = 0; r < kOutRows; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < Full; ++b) {
      float* sum = sums + r * width + b * kLanes;
      _mm512_store_ps(sum, _mm512_add_ps(_mm512_load_ps(sum), acc[r][b]));
    }
  }
#pragma GCC unroll 8
  for (std::int64_t h = 0; h < kOutRows / 2; ++h) {
    float* first = sums + 2 * h * width + Full * kLanes;
    float* second = first + width;
    _mm256_store_ps(first, _mm256_add_ps(_mm256_load_ps(first),
                                         _mm512_maskz_extractf32x8_ps(0xff, shared[h], 0)));
    _mm256_store_ps(second, _mm256_add_ps(_mm256_load_ps(second),
                                          _mm512_maskz_extractf32x8_ps(0xff, shared[h], 1)));
  }
}

// The output rows of one block of queries (rows_done of them have probabilities).
template <int Vectors>
TOVRIN_BF16_KERNEL void block_outputs(const std::uint16_t* probs, const std::uint32_t* values,
                                      float* sums, std::int64_t rows_done, const Layout& l) {
  constexpr std::int64_t width = Vectors * kLanes;
  std::fill(sums, sums + rows_done * width, 0.0f);
  const std::int64_t pair_total = l.keys / 2;
  for (std::int64_t jp = 0; jp < pair_total; jp += kChunkPairs) {
    const std::int64_t count = std::min(kChunkPairs, pair_total - jp);
    for (std::int64_t r = 0; r < rows_done; r += kOutRows) {
      if constexpr (Vectors > 1) {
        if (l.head_dim - (Vectors - 1) * kLanes <= kLanes / 2) {
          split_output_tile<Vectors - 1>(probs + r * l.keys + 2 * jp, l.keys, values + jp * width,
                                         count, sums + r * width);
          continue;
        }
      }
      output_tile<Vectors>(probs + r * l.keys + 2 * jp, l.keys, values + jp * width, count,
                           sums + r * width);
    }
  }
}

TOVRIN_BF16_KERNEL void block_scores(const std::uint32_t* queries, const std::uint32_t* keys,
                                     std::uint16_t* scores, float* top, std::int64_t rows_done,
                                     const Layout& l, float scale) {
  const __m512 vscale = _mm512_set1_ps(scale);
  std::fill(top, top + rows_done * kLanes, -std::numeric_limits<float>::infinity());
  const std::int64_t blocks = l.keys / kLanes;
  const std::int64_t block_size = l.pairs * kLanes;
  for (std::int64_t c = 0; c < blocks; c += kChunkKeyBlocks) {
    const std::int64_t end = std::min(blocks, c + kChunkKeyBlocks);
    for (std::int64_t r = 0; r < rows_done; r += kScoreRows) {
      const std::uint32_t* q = queries + r * l.pairs;
      std::uint16_t* s = scores + r * l.keys;
      float* t = top + r * kLanes;
      std::int64_t b = c;
      for (; b + kScoreBlocks <= end; b += kScoreBlocks) {
        score_tile<kScoreBlocks>(q, l.pairs, keys + b * block_size, s + b * kLanes, l.keys, vscale,
                                 t, l.n - b * kLanes);
      }
      if (end - b == 2) {
        score_tile<2>(q, l.pairs, keys + b * block_size, s + b * kLanes, l.keys, vscale, t,
                      l.n - b * kLanes);
      }
      if (end - b == 1) {
        score_tile<1>(q, l.pairs, keys + b * block_size, s + b * kLanes, l.keys, vscale, t,
                      l.n - b * kLanes);
      }
    }
  }
}

TOVRIN_BF16_KERNEL void store_outputs(std::uint16_t* o, std::int64_t ldo, const float* sums,
                                      std::int64_t rows, const Layout& l) {
  const std::int64_t width = l.vectors * kLanes;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t b = 0; b < l.vectors; ++b) {
      const __m256bh rounded = _mm512_cvtneps_pbh(_mm512_load_ps(sums + r * width + b * kLanes));
      _mm256_mask_storeu_epi16(o + r * ldo + b * kLanes, lanes_below(l.head_dim - b * kLanes),
                               (__m256i)rounded);
    }
  }
}

bool processor_runs_kernel() {
  return cpu_features().has_avx512_bf16() && cpu_features().avx512dq;
}

}  // namespace

bool bf16_attention_kernel_runs(std::int64_t head_dim) {
  return head_dim >= 1 && head_dim <= kMaxHeadVectors * kLanes && processor_runs_kernel();
}

std::size_t bf16_attention_scratch_bytes(std::int64_t n, std::int64_t head_dim) {
  return Layout(n, head_dim).total;
}

TOVRIN_BF16_KERNEL void bf16_attention_head(const std::uint16_t* q, std::int64_t ldq,
                                            const std::uint16_t* k, std::int64_t ldk,
                                            const std::uint16_t* v, std::int64_t ldv,
                                            std::uint16_t* o, std::int64_t ldo, std::int64_t n,
                                            std::int64_t head_dim, float scale, void* scratch) {
  if (n <= 0) return;
  const Layout l(n, head_dim);
  auto* base = static_cast<unsigned char*>(scratch);
  auto* keys = reinterpret_cast<std::uint32_t*>(base + l.keys_at);
  auto* values = reinterpret_cast<std::uint32_t*>(base + l.values_at);
  auto* queries = reinterpret_cast<std::uint32_t*>(base + l.queries_at);
  auto* scores = reinterpret_cast<std::uint16_t*>(base + l.scores_at);
  auto* exps = reinterpret_cast<float*>(base + l.exps_at);
  auto* sums = reinterpret_cast<float*>(base + l.sums_at);
  auto* tops = reinterpret_cast<float*>(base + l.tops_at);
  pack_keys(keys, k, ldk, l);
  pack_values(values, v, ldv, l);
  pack_queries(queries, q, ldq, l);
  // A bfloat16 tensor times a number multiplies by that number rounded to bfloat16.
  scale = bf16_to_float(float_to_bf16(scale));
  for (std::int64_t r = 0; r < n; r += kBlockRows) {
    const std::int64_t rows = std::min(kBlockRows, n - r);
    // Whole tiles: rows past n are zero queries, computed and dropped.
    const std::int64_t rows_done = round_up(rows, kScoreRows);
    block_scores(queries + r * l.pairs, keys, scores, tops, rows_done, l, scale);
    for (std::int64_t i = 0; i < rows_done; ++i) {
      softmax_row(scores + i * l.keys, n, l.keys, tops + i * kLanes, exps);
    }
    switch (l.vectors) {
      case 1:
        block_outputs<1>(scores, values, sums, rows_done, l);
        break;
      case 2:
        block_outputs<2>(scores, values, sums, rows_done, l);
        break;
      case 3:
        block_outputs<3>(scores, values, sums, rows_done, l);
        break;
      case 4:
        block_outputs<4>(scores, values, sums, rows_done, l);
        break;
      default:
        block_outputs<5>(scores, values, sums, rows_done, l);
        break;
    }
    store_outputs(o + r * ldo, ldo, sums, rows, l);
  }
}

}  // namespace tovrin::vlm

#else
// Another architecture: the kernel never runs and the caller uses the general products.
namespace tovrin::vlm {
bool bf16_attention_kernel_runs(std::int64_t) { return false; }
std::size_t bf16_attention_scratch_bytes(std::int64_t, std::int64_t) { return 0; }
void bf16_attention_head(const std::uint16_t*, std::int64_t, const std::uint16_t*, std::int64_t,
                         const std::uint16_t*, std::int64_t, std::uint16_t*, std::int64_t,
                         std::int64_t, std::int64_t, float, void*) {}
}  // namespace tovrin::vlm
#endif
