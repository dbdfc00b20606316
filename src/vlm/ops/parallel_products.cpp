#include "vlm/ops/parallel_products.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "vlm/ops/bf16_linear.h"
#include "vlm/ops/f32_gemm.h"
#include "vlm/ops/matrix_vector.h"
#include "vlm/ops/row_pieces.h"
#include "vlm/ops/widening_products.h"

namespace tovrin::vlm {
namespace {

// The CBLAS entry points of OpenBLAS itself (values of the CBLAS enums are fixed by the
// standard interface).
constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                       float, float*, int);
using Sgemv = void (*)(int, int, int, int, float, const float*, int, const float*, int, float,
                       float*, int);
using SetThreads = void (*)(int);

struct DirectBlas {
  Sgemm sgemm = nullptr;
  Sgemv sgemv = nullptr;
};

std::atomic<const DirectBlas*> g_blas{nullptr};

// The library LibTorch already loaded (through the BLAS alternative) or, failing that, the
// one installed; never a second copy of a BLAS LibTorch does not use.
const DirectBlas* open_openblas() {
  void* handle = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) handle = dlopen("libopenblas.so.0", RTLD_NOW);
  if (!handle) return nullptr;
  auto* set = reinterpret_cast<SetThreads>(dlsym(handle, "openblas_set_num_threads"));
  auto* sgemm = reinterpret_cast<Sgemm>(dlsym(handle, "cblas_sgemm"));
  auto* sgemv = reinterpret_cast<Sgemv>(dlsym(handle, "cblas_sgemv"));
  if (!set || !sgemm || !sgemv) return nullptr;
  set(1);
  static const DirectBlas blas{sgemm, sgemv};
  return &blas;
}

// A 2-D float32 operand as BLAS sees it: row-major with a leading dimension, or the
// transpose of one.
struct Operand {
  const float* data;
  int ld;
  bool transposed;
};

bool fits_int(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); }

std::optional<Operand> as_operand(const at::Tensor& t) {
  if (t.dim() != 2 || t.scalar_type() != at::kFloat || !t.device().is_cpu()) return std::nullopt;
  const auto rows = t.size(0);
  const auto cols = t.size(1);
  const auto s0 = t.stride(0);
  const auto s1 = t.stride(1);
  if ((s1 == 1 || cols == 1) && s0 >= std::max<std::int64_t>(cols, 1) && fits_int(s0)) {
    return Operand{t.data_ptr<float>(), static_cast<int>(s0), false};
  }
  if ((s0 == 1 || rows == 1) && s1 >= std::max<std::int64_t>(rows, 1) && fits_int(s1)) {
    return Operand{t.data_ptr<float>(), static_cast<int>(s1), true};
  }
  return std::nullopt;
}

// y = a b (+ bias) on this thread; false when the operands do not suit a direct call.
bool direct_product(at::Tensor& y, const at::Tensor& a, const at::Tensor& b,
                    const at::Tensor& bias) {
  const auto* blas = g_blas.load(std::memory_order_relaxed);
  if (!blas) return false;
  const auto m = a.size(0);
  const auto k = a.size(1);
  const auto n = b.size(1);
  if (m == 0 || n == 0 || k == 0 || !fits_int(m) || !fits_int(n) || !fits_int(k)) return false;
  if (y.scalar_type() != at::kFloat || !y.device().is_cpu() || y.stride(1) != 1 ||
      (m > 1 && y.stride(0) < n) || !fits_int(y.stride(0))) {
    return false;
  }
  const auto oa = m == 1 ? std::optional<Operand>(Operand{nullptr, 0, false}) : as_operand(a);
  const auto ob = as_operand(b);
  if (!oa || !ob || a.scalar_type() != at::kFloat || !a.device().is_cpu()) return false;
  const auto x_inc = k == 1 ? std::int64_t{1} : a.stride(1);
  if (m == 1 && (!fits_int(x_inc) || x_inc == 0)) return false;
  float beta = 0.0f;
  if (bias.defined()) {
    y.copy_(bias.expand({m, n}));
    beta = 1.0f;
  }
  float* out = y.data_ptr<float>();
  if (m == 1) {
    // Some BLAS builds scale y by beta = 0 rather than overwrite it, which keeps a NaN left
    // in uninitialised memory.
    if (!bias.defined()) y.zero_();
    // One row (a decoding step) is a matrix-vector product: gemv streams the weight once
    // instead of packing it as a matrix product would. y^T = b^T a^T.
    if (ob->transposed && x_inc == 1 &&
        matrix_vector_product(out, ob->data, ob->ld, n, k, a.data_ptr<float>(), bias.defined())) {
      return true;
    }
    if (ob->transposed) {
      // b is W^T with W [n, k] row-major.
      blas->sgemv(kRowMajor, kNoTrans, static_cast<int>(n), static_cast<int>(k), 1.0f, ob->data,
                  ob->ld, a.data_ptr<float>(), static_cast<int>(x_inc), beta, out, 1);
    } else {
      blas->sgemv(kRowMajor, kTrans, static_cast<int>(k), static_cast<int>(n), 1.0f, ob->data,
                  ob->ld, a.data_ptr<float>(), static_cast<int>(x_inc), beta, out, 1);
    }
    return true;
  }
  const int ldc = static_cast<int>(y.stride(0));
  blas->sgemm(kRowMajor, oa->transposed ? kTrans : kNoTrans, ob->transposed ? kTrans : kNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, oa->data, oa->ld,
              ob->data, ob->ld, beta, out, ldc);
  return true;
}

void product(at::Tensor& y, const at::Tensor& a, const at::Tensor& b, const at::Tensor& bias) {
  if (direct_product(y, a, b, bias)) return;
  if (bias.defined()) {
    at::addmm_out(y, bias, a, b);
  } else {
    at::mm_out(y, a, b);
  }
}

// Rows of x from which the project's own product takes over from BLAS: below it packing x
// costs more than it saves.
constexpr std::int64_t kPackedProductRows = 16;

// The smallest side of a product's tile. Each tile is a BLAS call that packs its own share of
// both operands again, so tiles narrower than this spend a noticeable part of their time
// packing.
constexpr std::int64_t kMinTileSide = 128;

// Tiles per thread: with this many, a thread whose core another program holds for a while
// costs about its own share of the product, not the whole product's wait for its last tile.
constexpr std::int64_t kTilesPerThread = 6;

// A product's output [m, n] in tiles of whole multiples of 16 rows and columns (the last of
// each side takes the rest), as few as give every thread kTilesPerThread, cut on the longer
// side first so neither operand is packed again much more often than the other.
struct Tiles {
  std::int64_t m, n, tile_rows, tile_cols, row_tiles, col_tiles;
  std::int64_t count() const { return row_tiles * col_tiles; }
  std::pair<std::int64_t, std::int64_t> rows_at(std::int64_t i) const {
    const auto first = i * tile_rows;
    return {first, std::min(tile_rows, m - first)};
  }
  std::pair<std::int64_t, std::int64_t> cols_at(std::int64_t j) const {
    const auto first = j * tile_cols;
    return {first, std::min(tile_cols, n - first)};
  }
};

std::int64_t round_up_16(std::int64_t v) { return (v + 15) / 16 * 16; }

// Rows of the output (tokens) up to which a product is cut along its columns alone: a short
// prompt's rows are few, and cutting them too would pack the weight once more per cut.
constexpr std::int64_t kShortRows = 512;

Tiles product_tiles(std::int64_t m, std::int64_t n, std::int64_t threads) {
  Tiles t{m, n, round_up_16(m), round_up_16(n), 1, 1};
  if (m <= kShortRows) {
    // Columns only: as many tiles per thread as keep them kMinTileSide / 2 wide or more, and
    // at least one per thread however narrow.
    std::int64_t per = kTilesPerThread;
    while (per > 1 && n / (threads * per) < kMinTileSide / 2) --per;
    const auto pieces = threads * per;
    t.tile_cols = std::max<std::int64_t>(16, round_up_16((n + pieces - 1) / pieces));
    t.col_tiles = (n + t.tile_cols - 1) / t.tile_cols;
    return t;
  }
  const auto wanted = threads * kTilesPerThread;
  while (t.count() < wanted) {
    // Halve the longer side, or the shorter once the longer is down to kMinTileSide.
    std::int64_t* longer = t.tile_rows >= t.tile_cols ? &t.tile_rows : &t.tile_cols;
    std::int64_t* shorter = longer == &t.tile_rows ? &t.tile_cols : &t.tile_rows;
    std::int64_t* cut = *longer >= 2 * kMinTileSide    ? longer
                        : *shorter >= 2 * kMinTileSide ? shorter
                                                       : nullptr;
    if (cut == nullptr) break;
    *cut = round_up_16(*cut / 2);
    t.row_tiles = (m + t.tile_rows - 1) / t.tile_rows;
    t.col_tiles = (n + t.tile_cols - 1) / t.tile_cols;
  }
  return t;
}

// y [1, n] = x [1, k] W^T (+ bias) with the fast kernel, in pieces of the weight's rows
// (row_pieces.h).
// False when the operands or the processor do not suit it.
bool one_row_product(at::Tensor& y, const at::Tensor& x, const at::Tensor& w,
                     const at::Tensor& bias) {
  if (x.size(0) != 1 || !fast_matrix_vector_available()) return false;
  for (const at::Tensor* t : {static_cast<const at::Tensor*>(&y), &x, &w}) {
    if (t->scalar_type() != at::kFloat || !t->device().is_cpu() || t->stride(1) != 1) return false;
  }
  if (bias.defined() && (bias.scalar_type() != at::kFloat || !bias.device().is_cpu())) {
    return false;
  }
  const auto n = w.size(0);
  const auto k = w.size(1);
  const auto ld = n > 1 ? w.stride(0) : k;
  if (ld < k) return false;
  if (bias.defined()) y.copy_(bias.unsqueeze(0));
  float* out = y.data_ptr<float>();
  const float* weights = w.data_ptr<float>();
  const float* in = x.data_ptr<float>();
  const bool accumulate = bias.defined();
  for_each_row_piece(n, [&](std::int64_t lo, std::int64_t rows) {
    matrix_vector_product(out + lo, weights + lo * ld, ld, rows, k, in, accumulate);
  });
  return true;
}

// y = x W^T (+ bias) on the project's own product (f32_gemm.h), for float32 operands whose
// rows are contiguous; false when they or the processor do not suit it.
bool packed_product(at::Tensor& y, const at::Tensor& x, const at::Tensor& w,
                    const at::Tensor& bias) {
  if (!f32_gemm_preferred() || omp_in_parallel()) return false;
  for (const at::Tensor* t : {static_cast<const at::Tensor*>(&y), &x, &w}) {
    if (t->dim() != 2 || t->scalar_type() != at::kFloat || !t->device().is_cpu() ||
        (t->stride(1) != 1 && t->size(1) > 1)) {
      return false;
    }
  }
  if (bias.defined() &&
      (bias.scalar_type() != at::kFloat || !bias.device().is_cpu() || bias.dim() != 1)) {
    return false;
  }
  const auto m = x.size(0), n = w.size(0), k = x.size(1);
  if (m < kPackedProductRows || w.size(1) != k) return false;
  const auto b = bias.defined() ? bias.contiguous() : bias;
  // LibTorch's allocations are aligned to 64 bytes.
  auto scratch = at::empty({static_cast<std::int64_t>(f32_gemm_scratch_bytes(m, n, k))}, at::kByte);
  f32_gemm(m, n, k, x.data_ptr<float>(), m > 1 ? x.stride(0) : k, w.data_ptr<float>(),
           n > 1 ? w.stride(0) : k, b.defined() ? b.data_ptr<float>() : nullptr,
           y.data_ptr<float>(), m > 1 ? y.stride(0) : n, compute_threads(), scratch.data_ptr());
  return true;
}

}  // namespace

void open_direct_blas() {
  static const DirectBlas* blas = open_openblas();
  g_blas.store(blas);
}

bool products_split_here() { return g_blas.load(std::memory_order_relaxed) != nullptr; }

void product_on_this_thread(at::Tensor& y, const at::Tensor& a, const at::Tensor& b) {
  product(y, a, b, at::Tensor());
}

void linear_product_out(at::Tensor& y, const at::Tensor& x, const at::Tensor& w,
                        const at::Tensor& bias) {
  if (w.scalar_type() == at::kBFloat16 && w.device().is_cpu()) {
    // Float32 arithmetic on weights kept in bfloat16: widened as they are used.
    if (x.scalar_type() == at::kFloat) {
      widening_linear_product_out(y, x, bf16_weight_view(w), bias);
      return;
    }
    bf16_linear_product_out(y, x, w, bias);
    return;
  }
  if (one_row_product(y, x, w, bias)) return;
  if (packed_product(y, x, w, bias)) return;
  const auto m = x.size(0);
  const auto n = w.size(0);
  const auto threads = static_cast<std::int64_t>(compute_threads());
  const bool split = products_split_here() && x.device().is_cpu() && threads > 1 &&
                     !omp_in_parallel() && std::max(m, n) >= 64;
  if (!split) {
    product(y, x, w.t(), bias);
    return;
  }
  const auto tiles = product_tiles(m, n, threads);
  // Tiles of one block of the weight's rows come one after another, so the threads that take
  // them at the same time read that block of the weight together.
  for_each_item(tiles.count(), threads, [&](std::int64_t item) {
    const auto r = tiles.rows_at(item % tiles.row_tiles);
    const auto c = tiles.cols_at(item / tiles.row_tiles);
    auto piece = y.narrow(0, r.first, r.second).narrow(1, c.first, c.second);
    const auto b = bias.defined() ? bias.narrow(0, c.first, c.second) : bias;
    product(piece, x.narrow(0, r.first, r.second), w.narrow(0, c.first, c.second).t(), b);
  });
}

at::Tensor linear_product(const at::Tensor& x, const at::Tensor& w, const at::Tensor& bias) {
  // The result is in the activations' type: float32 activations with bfloat16 weights give
  // float32 results.
  const auto type = x.scalar_type() == at::kFloat ? at::kFloat : w.scalar_type();
  auto y = at::empty({x.size(0), w.size(0)}, x.options().dtype(type));
  linear_product_out(y, x, w, bias);
  return y;
}

}  // namespace tovrin::vlm
