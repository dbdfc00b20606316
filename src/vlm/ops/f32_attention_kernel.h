#pragma once
// One head of unmasked float32 attention on AVX2 with FMA (the vision tower's: 4,096 patches,
// head size 72).
//
// A general matrix product is a poor fit here: the score product's reduction is the head size
// (72), so a BLAS call per block of queries spends much of its time re-packing keys and values
// and writing scores out, and the softmax then reads them three times. This kernel packs a
// head's keys (16 keys side by side per element of the head) and values (in column groups of
// 24) once, and goes through the queries in blocks of 24 rows whose scores (24 x keys, 384 KB
// at 4,096 keys) stay in the core's second-level cache. Both products walk the keys in chunks
// small enough to stay in the first-level cache while every row strip of the block uses them.
// Each row's largest score is kept while the scores are made, so the softmax reads them only
// once, to turn them into exponentials in place.
//
// Numerics are float32 throughout: scores are (q * scale) k^T summed in float32 (the queries
// scaled first, as the plain computation scales them); the softmax's exponential is the
// polynomial every softmax kernel uses (simd::exp_poly: within two units in the last place for
// arguments <= 0; below -87 it gives 0, as softmax_rows does); the output is the float32 sum of
// exponentials times values, divided by the row's sum of exponentials at the end instead of
// dividing each exponential first. The sums over keys go in chunks of 256 started from zero and
// added up, so no chain of thousands of float32 additions builds up; only the order of the sums
// differs from the plain computation's.
//
// Measured on an AMD EPYC (Zen 3) with AVX2 and no AVX-512, 2 threads pinned, 4,096 x 1,152, 16
// heads, a shared and busy machine: 0.48-0.53 s per layer, 80-90% of the same run's float32
// product peak, against 0.63-0.82 s (54-65%) for single-threaded OpenBLAS products in blocks
// of 256 queries with softmax_rows between them (model_bench, runs interleaved).
//
// Split a head's rows over threads with f32_attention_pack once per thread and head, then
// f32_attention_rows on any rows: the packed keys and values are only read. Or pack each head
// once into a buffer of f32_attention_packed_bytes that every thread reads, and give each
// thread work buffers of its own (f32_attention_rows_packed).
//
// Plain pointers only: no LibTorch in here.

#include <cstddef>
#include <cstdint>

namespace tovrin::vlm {

// Query rows the kernel takes at a time: ranges of rows given to f32_attention_rows that start
// at multiples of this and hold whole multiples of it (but the last) leave no partial blocks.
inline constexpr std::int64_t kF32AttentionBlockRows = 24;

// True when this processor runs the kernel (AVX2 and FMA) and the head size fits it (1-256).
bool f32_attention_kernel_runs(std::int64_t head_dim);

// Scratch bytes one thread needs for a head of n rows (keys) and head size head_dim.
std::size_t f32_attention_scratch_bytes(std::int64_t n, std::int64_t head_dim);

// Packs one head's keys and values (n x head_dim float32, row strides ldk and ldv elements)
// into scratch (f32_attention_scratch_bytes(n, head_dim) bytes, aligned to 64) for the calls
// of f32_attention_rows that follow on the same scratch.
void f32_attention_pack(const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
                        std::int64_t n, std::int64_t head_dim, void* scratch);

// o = softmax(scale * q k^T) v for `rows` query rows q (row stride ldq) against the n keys and
// values last packed into scratch; o has row stride ldo. Only call when
// f32_attention_kernel_runs.
void f32_attention_rows(const float* q, std::int64_t ldq, float* o, std::int64_t ldo,
                        std::int64_t rows, std::int64_t n, std::int64_t head_dim, float scale,
                        void* scratch);

// Bytes of the packed keys and values alone (the start of a scratch), and of the work buffers
// f32_attention_rows_packed needs besides them.
std::size_t f32_attention_packed_bytes(std::int64_t n, std::int64_t head_dim);
std::size_t f32_attention_work_bytes(std::int64_t n, std::int64_t head_dim);

// f32_attention_rows with the keys and values packed (by f32_attention_pack) into `packed`,
// which this call only reads, and the rest in `work` (f32_attention_work_bytes, aligned to 64).
void f32_attention_rows_packed(const float* q, std::int64_t ldq, float* o, std::int64_t ldo,
                               std::int64_t rows, std::int64_t n, std::int64_t head_dim,
                               float scale, const void* packed, void* work);

// Both for one whole head: q, k, v, o are n x head_dim with their own row strides.
void f32_attention_head(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk,
                        const float* v, std::int64_t ldv, float* o, std::int64_t ldo,
                        std::int64_t n, std::int64_t head_dim, float scale, void* scratch);

}  // namespace tovrin::vlm
