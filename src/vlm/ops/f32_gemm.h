#pragma once
// The float32 matrix product of the vision tower and the prefill, y = x W^T (+ bias), on AVX2
// with FMA, shared out by the runtime's threads.
//
// A product split into tiles that each call a single-threaded BLAS packs both operands again
// for every tile: with enough tiles to share out well on a busy PC, the packing and the memory
// traffic it makes cost a fifth to a third of the time at 8 threads. Here both operands are
// packed once, by all threads together (the weight in panels of 16 of its rows, the input in
// panels of 6 rows, both in blocks of 256 along the sum), and the threads then claim tiles of
// the output, each a run of the 6 x 16 kernel over panels every thread reads.
//
// Measured on an AMD EPYC (Zen 3, AVX2 only), 8 threads, 8 vision and 8 text layers at full
// width, runs interleaved on a shared machine: the vision tower at 89-96% of the product peak
// against 73-80% on BLAS tiles, the prefill at 72% against 60%. One thread: within a few
// percent of OpenBLAS's own kernel.
//
// Numerics: float32 throughout; each output is its bias (or zero) plus the sums of blocks of
// 256 products, each block summed from zero by fused multiply-adds in order: only the order of
// the float32 sums differs from a BLAS product's.
//
// Plain pointers only: no LibTorch in here.

#include <cstddef>
#include <cstdint>

namespace tovrin::vlm {

// True when this processor runs the kernel (AVX2 and FMA).
bool f32_gemm_runs();

// True when the runtime takes this product instead of BLAS tiles: where the kernel runs and
// the processor has no AVX-512, whose BLAS kernels are twice as wide as this one.
bool f32_gemm_preferred();

// Bytes of packed operands f32_gemm needs for these sizes (the caller's scratch).
std::size_t f32_gemm_scratch_bytes(std::int64_t m, std::int64_t n, std::int64_t k);

// y [m, n] (row stride ldy) = x [m, k] (row stride ldx) times the transpose of w [n, k] (row
// stride ldw), plus bias [n] when it is not null, on a team of `threads`. scratch:
// f32_gemm_scratch_bytes(m, n, k) bytes aligned to 64. Only call when f32_gemm_runs.
void f32_gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* x, std::int64_t ldx,
              const float* w, std::int64_t ldw, const float* bias, float* y, std::int64_t ldy,
              std::int64_t threads, void* scratch);

// The same with w as bfloat16 bits, widened (exactly) as it is packed.
void f32_gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* x, std::int64_t ldx,
              const std::uint16_t* w, std::int64_t ldw, const float* bias, float* y,
              std::int64_t ldy, std::int64_t threads, void* scratch);

}  // namespace tovrin::vlm
