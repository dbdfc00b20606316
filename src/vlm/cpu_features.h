#pragma once
// What the processor can do: read once per process, asked by the compute-precision choice and
// by every kernel family that picks an instruction set.

#include <optional>
#include <string_view>

namespace tovrin::vlm {

struct CpuFeatures {
  // 256-bit vectors with fused multiply-add: every x86 PC of the last decade.
  bool avx2 = false;
  bool fma = false;
  // 512-bit vectors (F: the base; BW and VL: bytes, words and the 256-bit forms).
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512dq = false;
  // Integer dot products of bytes (VNNI), in 256-bit (AVX) or 512-bit form.
  bool avx_vnni = false;
  bool avx512_vnni = false;
  // Dot products of bfloat16 pairs into float32 in the vector unit (AVX-512-BF16).
  bool avx512_bf16 = false;
  // Tile products of bfloat16 matrices into float32 (AMX-BF16).
  bool amx_bf16 = false;

  // bfloat16 matrix products run on dedicated instructions rather than being widened to
  // float32 first, which is what makes bfloat16 faster than float32 at all.
  bool native_bfloat16() const { return avx512_bf16 || amx_bf16; }
  // The levels the kernels are written for.
  bool has_avx2_fma() const { return avx2 && fma; }
  bool has_avx512() const { return avx512f && avx512bw && avx512vl && has_avx2_fma(); }
  bool has_avx512_bf16() const { return avx512_bf16 && has_avx512(); }
};

// The flags of the first processor in /proc/cpuinfo text; nothing when the text has no
// "flags" line (another architecture, or not that file at all).
std::optional<CpuFeatures> cpu_features_from_cpuinfo(std::string_view text);

// The processor's own answer (CPUID, and XCR0 for the register state the operating system
// saves); nothing on a processor that is not x86.
std::optional<CpuFeatures> cpu_features_from_cpuid();

// This machine's processor, asked once and remembered. On Linux the kernel's flags are
// trusted first, since they also say whether the kernel enabled the register state (AMX needs
// kernel support); elsewhere CPUID and the register state the operating system saves (XCR0).
const CpuFeatures& cpu_features();

}  // namespace tovrin::vlm
