#include "tovrin/model/cpu_precision.h"

#include <cstdlib>

#include "util/errors.h"
#include "util/text.h"

namespace tovrin {

const char* const BFLOAT16_AS_FLOAT32_NOTICE =
    "This processor does not multiply bfloat16 natively (no AVX-512-BF16 or AMX-BF16), so the "
    "bfloat16 weights are multiplied in float32 here: the same memory, float32's answers.";

std::string_view cpu_precision_name(CpuPrecision precision) {
  switch (precision) {
    case CpuPrecision::FLOAT32:
      return "float32";
    case CpuPrecision::BFLOAT16:
      return "bfloat16";
    case CpuPrecision::INT8:
      return "int8";
    case CpuPrecision::AUTO:
      return "auto";
  }
  return "float32";
}

CpuPrecision parse_cpu_precision(const std::string& text, const std::string& source) {
  const std::string choice = ascii_lower(strip_unicode_space(text));
  for (const CpuPrecision precision :
       {CpuPrecision::FLOAT32, CpuPrecision::BFLOAT16, CpuPrecision::INT8, CpuPrecision::AUTO}) {
    if (choice == cpu_precision_name(precision)) return precision;
  }
  throw ValueError(source + " must be float32, bfloat16, int8 or auto, not '" + text + "'");
}

CpuPrecision cpu_precision_from_environment() {
  const char* value = std::getenv(CPU_PRECISION_VARIABLE);
  if (value == nullptr || *value == '\0') return CpuPrecision::FLOAT32;
  return parse_cpu_precision(value, CPU_PRECISION_VARIABLE);
}

CpuPrecision resolve_cpu_precision(CpuPrecision choice, bool native_bfloat16) {
  if (choice == CpuPrecision::AUTO) {
    return native_bfloat16 ? CpuPrecision::BFLOAT16 : CpuPrecision::FLOAT32;
  }
  return choice;
}

}  // namespace tovrin
