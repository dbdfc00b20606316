#pragma once
// The precision the model computes in on the CPU: "float32" (the default: float32 arithmetic
// on the checkpoint's bfloat16 weights), "bfloat16" (bfloat16 arithmetic, several times the
// speed where the processor multiplies bfloat16 natively; elsewhere float32's arithmetic on
// the same weights), "int8" (the text decoder's weights in 8 bits: the least memory, an
// approximation of the model) or "auto" (bfloat16 exactly where it is native, else float32;
// never int8). A GPU keeps the data type its device selection gives it.

#include <string>
#include <string_view>

namespace tovrin {

// The choice as the program holds it; its text only where it enters (the option, the
// environment) and where it leaves (device records, messages).
enum class CpuPrecision { FLOAT32, BFLOAT16, INT8, AUTO };

// Read by both programs; the command line's --cpu-precision takes precedence over it.
inline constexpr const char* CPU_PRECISION_VARIABLE = "TOVRIN_CPU_PRECISION";

// "float32", "bfloat16", "int8", "auto".
std::string_view cpu_precision_name(CpuPrecision precision);

// `text` trimmed and lower-cased, if it names one of the four choices; otherwise ValueError
// "{source} must be float32, bfloat16, int8 or auto, not '{text}'".
CpuPrecision parse_cpu_precision(const std::string& text, const std::string& source);

// The choice in TOVRIN_CPU_PRECISION; float32 when it is unset or empty. ValueError for a
// value that is not a choice.
CpuPrecision cpu_precision_from_environment();

// auto becomes bfloat16 when the processor multiplies bfloat16 natively, else float32; the
// other choices stay as they are.
CpuPrecision resolve_cpu_precision(CpuPrecision choice, bool native_bfloat16);

// The one-line remark for bfloat16 on a processor that does not multiply it natively: what
// runs instead.
extern const char* const BFLOAT16_AS_FLOAT32_NOTICE;

}  // namespace tovrin
