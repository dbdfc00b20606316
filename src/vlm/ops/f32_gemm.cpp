#include "vlm/ops/f32_gemm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vlm/cpu_features.h"
#include "vlm/ops/simd.h"
#include "vlm/ops/work_sharing.h"

namespace tovrin::vlm {
#ifdef TOVRIN_X86_KERNELS
namespace {

constexpr std::int64_t kRows = 6;     // rows of x per panel and per kernel call
constexpr std::int64_t kCols = 16;    // rows of W (columns of y) per panel: two vectors
constexpr std::int64_t kDepth = 256;  // the sum's block: a W panel of it is 16 KB, in L1
// A tile of y is at most this many panels of each side: 96 x 256, whose x panels (96 KB per
// block of the sum) stay in the second-level cache while each W panel passes through them.
constexpr std::int64_t kTilePanels = 16;
// Tiles per thread, at least, while tiles keep 4 panels a side: enough that a thread whose
// core is taken for a while costs about its own share.
constexpr std::int64_t kTilesPerThread = 6;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

struct Shape {
  std::int64_t m, n, k;
  std::int64_t row_panels() const { return ceil_div(m, kRows); }
  std::int64_t col_panels() const { return ceil_div(n, kCols); }
  std::int64_t blocks() const { return ceil_div(k, kDepth); }
  std::int64_t depth(std::int64_t block) const { return std::min(kDepth, k - block * kDepth); }
  // Floats of each packed operand: every panel of every block at full depth.
  std::int64_t x_floats() const { return blocks() * row_panels() * kDepth * kRows; }
  std::int64_t w_floats() const { return blocks() * col_panels() * kDepth * kCols; }
};

// Panel p of block b of x: [depth][6] (rows past m are zero).
void pack_x(float* dst, const float* x, std::int64_t ldx, const Shape& s, std::int64_t b,
            std::int64_t p) {
  const auto d = s.depth(b);
  const auto r0 = p * kRows;
  const float* src[kRows];
  for (std::int64_t i = 0; i < kRows; ++i) {
    src[i] = r0 + i < s.m ? x + (r0 + i) * ldx + b * kDepth : nullptr;
  }
  // Along the sum outside, so each destination line is written whole, once.
  for (std::int64_t j = 0; j < d; ++j) {
    for (std::int64_t i = 0; i < kRows; ++i) dst[j * kRows + i] = src[i] ? src[i][j] : 0.0f;
  }
}

// Eight consecutive weights as float32, from float32 or from bfloat16 bits (exact).
TOVRIN_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
TOVRIN_AVX2 inline __m256 load8(const std::uint16_t* p) { return simd::widen_bf16x8(p); }
inline float load1(const float* p) { return *p; }
inline float load1(const std::uint16_t* p) {
  const std::uint32_t bits = std::uint32_t{*p} << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// dst[c * 16 + r] = rows[r][c] for r < 8, c < 8: an 8 x 8 transpose in registers.
template <typename T>
TOVRIN_AVX2 void transpose_8x8(float* dst, const T* const* rows, std::int64_t j) {
  __m256 r0 = load8(rows[0] + j), r1 = load8(rows[1] + j);
  __m256 r2 = load8(rows[2] + j), r3 = load8(rows[3] + j);
  __m256 r4 = load8(rows[4] + j), r5 = load8(rows[5] + j);
  __m256 r6 = load8(rows[6] + j), r7 = load8(rows[7] + j);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * kCols, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + 1 * kCols, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * kCols, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * kCols, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * kCols, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * kCols, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * kCols, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * kCols, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// Panel q of block b of W: [depth][16] (rows of W past n are zero). Whole panels go through
// the registers 8 x 8 at a time: element by element, 16 rows a few kilobytes apart fall in
// the same first-level cache set and packing ran at under 1 GB/s.
template <typename T>
TOVRIN_AVX2 void pack_w(float* dst, const T* w, std::int64_t ldw, const Shape& s,
                        std::int64_t b, std::int64_t q) {
  const auto d = s.depth(b);
  const auto c0 = q * kCols;
  const T* src[kCols];
  bool whole = true;
  for (std::int64_t i = 0; i < kCols; ++i) {
    src[i] = c0 + i < s.n ? w + (c0 + i) * ldw + b * kDepth : nullptr;
    whole = whole && src[i] != nullptr;
  }
  std::int64_t j = 0;
  if (whole) {
    for (; j + 8 <= d; j += 8) {
      transpose_8x8(dst + j * kCols, src, j);
      transpose_8x8(dst + j * kCols + 8, src + 8, j);
    }
  }
  for (; j < d; ++j) {
    for (std::int64_t i = 0; i < kCols; ++i) dst[j * kCols + i] = src[i] ? load1(src[i] + j) : 0.0f;
  }
}

// y[0..rows, 0..cols] (row stride ldy) = (first ? bias or 0 : y) + the panels' product over
// `depth`. The twelve sums are named one by one: as an array GCC keeps them in memory.
TOVRIN_AVX2 void kernel(std::int64_t depth, const float* a, const float* b, float* y,
                        std::int64_t ldy, std::int64_t rows, std::int64_t cols, bool first,
                        const float* bias) {
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
  __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  for (std::int64_t j = 0; j < depth; ++j, a += kRows, b += kCols) {
    const __m256 b0 = _mm256_load_ps(b);
    const __m256 b1 = _mm256_load_ps(b + 8);
    __m256 av = _mm256_broadcast_ss(a);
    c00 = _mm256_fmadd_ps(av, b0, c00);
    c01 = _mm256_fmadd_ps(av, b1, c01);
    av = _mm256_broadcast_ss(a + 1);
    c10 = _mm256_fmadd_ps(av, b0, c10);
    c11 = _mm256_fmadd_ps(av, b1, c11);
    av = _mm256_broadcast_ss(a + 2);
    c20 = _mm256_fmadd_ps(av, b0, c20);
    c21 = _mm256_fmadd_ps(av, b1, c21);
    av = _mm256_broadcast_ss(a + 3);
    c30 = _mm256_fmadd_ps(av, b0, c30);
    c31 = _mm256_fmadd_ps(av, b1, c31);
    av = _mm256_broadcast_ss(a + 4);
    c40 = _mm256_fmadd_ps(av, b0, c40);
    c41 = _mm256_fmadd_ps(av, b1, c41);
    av = _mm256_broadcast_ss(a + 5);
    c50 = _mm256_fmadd_ps(av, b0, c50);
    c51 = _mm256_fmadd_ps(av, b1, c51);
  }
  alignas(32) float part[kRows][kCols];
  _mm256_store_ps(part[0], c00);
  _mm256_store_ps(part[0] + 8, c01);
  _mm256_store_ps(part[1], c10);
  _mm256_store_ps(part[1] + 8, c11);
  _mm256_store_ps(part[2], c20);
  _mm256_store_ps(part[2] + 8, c21);
  _mm256_store_ps(part[3], c30);
  _mm256_store_ps(part[3] + 8, c31);
  _mm256_store_ps(part[4], c40);
  _mm256_store_ps(part[4] + 8, c41);
  _mm256_store_ps(part[5], c50);
  _mm256_store_ps(part[5] + 8, c51);
  if (cols == kCols) {
    const __m256 bias0 = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
    const __m256 bias1 = bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
    for (std::int64_t i = 0; i < rows; ++i) {
      float* out = y + i * ldy;
      const __m256 base0 = first ? bias0 : _mm256_loadu_ps(out);
      const __m256 base1 = first ? bias1 : _mm256_loadu_ps(out + 8);
      _mm256_storeu_ps(out, _mm256_add_ps(base0, _mm256_load_ps(part[i])));
      _mm256_storeu_ps(out + 8, _mm256_add_ps(base1, _mm256_load_ps(part[i] + 8)));
    }
    return;
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    float* out = y + i * ldy;
    for (std::int64_t c = 0; c < cols; ++c) {
      const float base = first ? (bias ? bias[c] : 0.0f) : out[c];
      out[c] = base + part[i][c];
    }
  }
}

// Tile sides in panels: at most kTilePanels, smaller (down to 4) until every thread has
// kTilesPerThread tiles.
struct Tiling {
  std::int64_t row_panels, col_panels, row_tiles, col_tiles;
  std::int64_t count() const { return row_tiles * col_tiles; }
};

Tiling tiling(const Shape& s, std::int64_t threads) {
  Tiling t{std::min(kTilePanels, s.row_panels()), std::min(kTilePanels, s.col_panels()), 0, 0};
  auto update = [&] {
    t.row_tiles = ceil_div(s.row_panels(), t.row_panels);
    t.col_tiles = ceil_div(s.col_panels(), t.col_panels);
  };
  update();
  while (t.count() < threads * kTilesPerThread) {
    // Halve the longer side, down to 4 panels.
    auto& side = t.row_panels >= t.col_panels ? t.row_panels : t.col_panels;
    auto& other = &side == &t.row_panels ? t.col_panels : t.row_panels;
    if (side > 4) {
      side = ceil_div(side, 2);
    } else if (other > 4) {
      other = ceil_div(other, 2);
    } else {
      break;
    }
    update();
  }
  return t;
}

}  // namespace

bool f32_gemm_runs() { return cpu_features().has_avx2_fma(); }

bool f32_gemm_preferred() { return f32_gemm_runs() && !cpu_features().has_avx512(); }

std::size_t f32_gemm_scratch_bytes(std::int64_t m, std::int64_t n, std::int64_t k) {
  const Shape s{m, n, k};
  return static_cast<std::size_t>(s.x_floats() + s.w_floats()) * sizeof(float);
}

namespace {

template <typename T>
void gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* x, std::int64_t ldx,
          const T* w, std::int64_t ldw, const float* bias, float* y, std::int64_t ldy,
          std::int64_t threads, void* scratch) {
  if (m <= 0 || n <= 0) return;
  const Shape s{m, n, k};
  if (k <= 0) {
    for (std::int64_t r = 0; r < m; ++r) {
      for (std::int64_t c = 0; c < n; ++c) y[r * ldy + c] = bias ? bias[c] : 0.0f;
    }
    return;
  }
  auto* packed_x = static_cast<float*>(scratch);
  float* packed_w = packed_x + s.x_floats();
  const auto rp = s.row_panels(), cp = s.col_panels(), blocks = s.blocks();
  auto x_panel = [&](std::int64_t b, std::int64_t p) {
    return packed_x + (b * rp + p) * kDepth * kRows;
  };
  auto w_panel = [&](std::int64_t b, std::int64_t q) {
    return packed_w + (b * cp + q) * kDepth * kCols;
  };
  // Both operands packed once, all threads together.
  for_each_item(blocks * (rp + cp), threads, [&](std::int64_t item) {
    const auto b = item / (rp + cp);
    const auto p = item % (rp + cp);
    if (p < rp) {
      pack_x(x_panel(b, p), x, ldx, s, b, p);
    } else {
      pack_w(w_panel(b, p - rp), w, ldw, s, b, p - rp);
    }
  });
  // Then tiles of y, each over the whole sum; a column of tiles (one stretch of W) after
  // another, so the threads working at the same time read the same W panels.
  const Tiling t = tiling(s, threads);
  for_each_item(t.count(), threads, [&](std::int64_t item) {
    const auto p0 = item % t.row_tiles * t.row_panels;
    const auto q0 = item / t.row_tiles * t.col_panels;
    const auto p1 = std::min(rp, p0 + t.row_panels);
    const auto q1 = std::min(cp, q0 + t.col_panels);
    for (std::int64_t b = 0; b < blocks; ++b) {
      const auto d = s.depth(b);
      for (std::int64_t q = q0; q < q1; ++q) {
        const auto col = q * kCols;
        const float* wp = w_panel(b, q);
        for (std::int64_t p = p0; p < p1; ++p) {
          const auto row = p * kRows;
          kernel(d, x_panel(b, p), wp, y + row * ldy + col, ldy, std::min(kRows, m - row),
                 std::min(kCols, n - col), b == 0, bias ? bias + col : nullptr);
        }
      }
    }
  });
}

}  // namespace

void f32_gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* x, std::int64_t ldx,
              const float* w, std::int64_t ldw, const float* bias, float* y, std::int64_t ldy,
              std::int64_t threads, void* scratch) {
  gemm(m, n, k, x, ldx, w, ldw, bias, y, ldy, threads, scratch);
}

void f32_gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* x, std::int64_t ldx,
              const std::uint16_t* w, std::int64_t ldw, const float* bias, float* y,
              std::int64_t ldy, std::int64_t threads, void* scratch) {
  gemm(m, n, k, x, ldx, w, ldw, bias, y, ldy, threads, scratch);
}

#else  // not x86: the kernel never runs, and nothing calls the rest.

bool f32_gemm_runs() { return false; }

bool f32_gemm_preferred() { return false; }

std::size_t f32_gemm_scratch_bytes(std::int64_t, std::int64_t, std::int64_t) { return 0; }

void f32_gemm(std::int64_t, std::int64_t, std::int64_t, const float*, std::int64_t,
              const float*, std::int64_t, const float*, float*, std::int64_t, std::int64_t,
              void*) {
  std::abort();
}

void f32_gemm(std::int64_t, std::int64_t, std::int64_t, const float*, std::int64_t,
              const std::uint16_t*, std::int64_t, const float*, float*, std::int64_t,
              std::int64_t, void*) {
  std::abort();
}

#endif  // TOVRIN_X86_KERNELS
}  // namespace tovrin::vlm
