#include "vlm/cpu_features.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#define TOVRIN_X86 1
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace tovrin::vlm {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

#ifdef TOVRIN_X86
struct Registers {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  Registers r;
#if defined(_MSC_VER)
  int v[4];
  __cpuidex(v, static_cast<int>(leaf), static_cast<int>(subleaf));
  r = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
       static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The register state the operating system saves on a task switch: an instruction set whose
// registers it does not save cannot be used even when the processor has it.
std::uint64_t saved_state() {
#if defined(_MSC_VER)
  return _xgetbv(0);
#else
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
#endif
}

CpuFeatures from_cpuid() {
  CpuFeatures f;
  if (cpuid(0, 0).eax < 7) return f;
  const bool os_saves_avx = (cpuid(1, 0).ecx >> 27) & 1U;  // OSXSAVE: XCR0 is readable
  if (!os_saves_avx) return f;
  const std::uint64_t xcr0 = saved_state();
  constexpr std::uint64_t kAvxState = 0x6;          // SSE, AVX
  constexpr std::uint64_t kAvx512State = 0xE6;      // SSE, AVX, opmask, ZMM upper halves, ZMM16-31
  constexpr std::uint64_t kTileState = 0x60000;     // XTILECFG, XTILEDATA
  const Registers leaf7 = cpuid(7, 0);
  const Registers leaf7_1 = leaf7.eax >= 1 ? cpuid(7, 1) : Registers{};
  if ((xcr0 & kAvxState) == kAvxState) {
    f.avx2 = (leaf7.ebx >> 5) & 1U;
    f.fma = (cpuid(1, 0).ecx >> 12) & 1U;
    f.avx_vnni = (leaf7_1.eax >> 4) & 1U;
  }
  if ((xcr0 & kAvx512State) == kAvx512State) {
    f.avx512f = (leaf7.ebx >> 16) & 1U;
    f.avx512bw = (leaf7.ebx >> 30) & 1U;
    f.avx512vl = (leaf7.ebx >> 31) & 1U;
    f.avx512dq = (leaf7.ebx >> 17) & 1U;
    f.avx512_vnni = f.avx512f && ((leaf7.ecx >> 11) & 1U);
    f.avx512_bf16 = f.avx512f && ((leaf7_1.eax >> 5) & 1U);
  }
  f.amx_bf16 = ((leaf7.edx >> 22) & 1U) && (xcr0 & kTileState) == kTileState;
  return f;
}
#endif

CpuFeatures detect() {
#ifdef __linux__
  std::ifstream in("/proc/cpuinfo");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (const auto f = cpu_features_from_cpuinfo(text.str())) return *f;
  }
#endif
  return cpu_features_from_cpuid().value_or(CpuFeatures{});
}

}  // namespace

std::optional<CpuFeatures> cpu_features_from_cpuid() {
#ifdef TOVRIN_X86
  return from_cpuid();
#else
  return std::nullopt;
#endif
}

std::optional<CpuFeatures> cpu_features_from_cpuinfo(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // "flags\t\t: fpu vme ..." (x86); other architectures name theirs "Features".
    if (line.substr(0, 5) != "flags") continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::size_t key_end = 5;
    while (key_end < colon && is_space(line[key_end])) ++key_end;
    if (key_end != colon) continue;  // another key that merely begins with "flags"
    CpuFeatures f;
    std::size_t i = colon + 1;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      const std::string_view flag = line.substr(i, j - i);
      if (flag == "avx2") f.avx2 = true;
      if (flag == "fma") f.fma = true;
      if (flag == "avx512f") f.avx512f = true;
      if (flag == "avx512bw") f.avx512bw = true;
      if (flag == "avx512vl") f.avx512vl = true;
      if (flag == "avx512dq") f.avx512dq = true;
      if (flag == "avx_vnni") f.avx_vnni = true;
      if (flag == "avx512_vnni") f.avx512_vnni = true;
      if (flag == "avx512_bf16") f.avx512_bf16 = true;
      if (flag == "amx_bf16") f.amx_bf16 = true;
      i = j;
    }
    return f;
  }
  return std::nullopt;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace tovrin::vlm
