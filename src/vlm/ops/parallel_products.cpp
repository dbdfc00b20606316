#include "vlm/ops/parallel_products.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "vlm/ops/bf16_linear.h"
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

// Piece boundaries on multiples of 16 so each piece starts on a cache line and a full tile.
std::int64_t boundary(std::int64_t total, std::int64_t part, std::int64_t parts) {
  if (part >= parts) return total;
  const auto raw = total * part / parts;
  return std::min(total, (raw + 8) / 16 * 16);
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

}  // namespace

int usable_cores() {
  // The processors this process may run on: a batch scheduler (Slurm's CPU allotment), a
  // container's cpuset or taskset narrow them, and one thread per machine core would then
  // crowd the allotted ones.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void use_all_cores() {
  const int cores = usable_cores();
  if (at::get_num_threads() != cores) at::set_num_threads(cores);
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
  const auto m = x.size(0);
  const auto n = w.size(0);
  const auto threads = static_cast<std::int64_t>(at::get_num_threads());
  const bool split = products_split_here() && x.device().is_cpu() && threads > 1 &&
                     !at::in_parallel_region() && std::max(m, n) >= 64 * threads;
  if (!split) {
    product(y, x, w.t(), bias);
    return;
  }
  // Split the larger side: pieces of the output rows share the weight, pieces of the output
  // columns each read their own part of it (what decoding and short prompts want).
  const bool by_rows = m > n;
  at::parallel_for(0, threads, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t part = first; part < last; ++part) {
      const auto total = by_rows ? m : n;
      const auto lo = boundary(total, part, threads);
      const auto hi = boundary(total, part + 1, threads);
      if (hi <= lo) continue;
      if (by_rows) {
        auto piece = y.narrow(0, lo, hi - lo);
        product(piece, x.narrow(0, lo, hi - lo), w.t(), bias);
      } else {
        auto piece = y.narrow(1, lo, hi - lo);
        const auto b = bias.defined() ? bias.narrow(0, lo, hi - lo) : bias;
        product(piece, x, w.narrow(0, lo, hi - lo).t(), b);
      }
    }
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
