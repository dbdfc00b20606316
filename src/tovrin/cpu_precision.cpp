/*
 * Turns the user's precision choice into one of four fixed names and, in a separate step, replaces
 * auto by a concrete one. The parser lets auto through, so it takes resolve_cpu_precision to
 * settle it for the processor at hand.
 */
#include "tovrin/cpu_precision.h"

#include <cstdlib>

#include "util/errors.h"
#include "util/text.h"

namespace tovrin {

const char* const BFLOAT16_AS_FLOAT32_NOTICE =
    "This processor does not multiply bfloat16 natively (no AVX-512-BF16 or AMX-BF16), so the "
    "bfloat16 weights are multiplied in float32 here: the same memory, float32's answers.";

std::string parse_cpu_precision(const std::string& text, const std::string& source) {
  const std::string choice = ascii_lower(strip_unicode_space(text));
  if (choice == CPU_PRECISION_FLOAT32 || choice == CPU_PRECISION_BFLOAT16 ||
      choice == CPU_PRECISION_INT8 || choice == CPU_PRECISION_AUTO) {
    return choice;
  }
  // The message quotes the text as it was given, not the lowered form, and names where it came
  // from.
  throw ValueError(source + " must be float32, bfloat16, int8 or auto, not '" + text + "'");
}

std::string cpu_precision_from_environment() {
  const char* value = std::getenv(CPU_PRECISION_VARIABLE);
  // A variable that is set but empty counts as unset, not as a bad choice.
  if (value == nullptr || *value == '\0') return CPU_PRECISION_FLOAT32;
  return parse_cpu_precision(value, CPU_PRECISION_VARIABLE);
}

std::string resolve_cpu_precision(const std::string& choice, bool native_bfloat16) {
  if (choice == CPU_PRECISION_AUTO) {
    return native_bfloat16 ? CPU_PRECISION_BFLOAT16 : CPU_PRECISION_FLOAT32;
  }
  return choice;
}

}  // namespace tovrin
