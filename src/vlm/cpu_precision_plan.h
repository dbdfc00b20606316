#pragma once
// How each CPU precision keeps its weights and does its arithmetic on this processor: the one
// place that maps the user's choice to the runtime's weight options.
//
// - float32: float32 arithmetic on the checkpoint's bfloat16 weights, widened as they are
//   used (exactly today's float32 answers, up to summation order, from half the memory);
// - bfloat16: bfloat16 arithmetic where the processor multiplies it natively; elsewhere the
//   float32 arithmetic of float32 on the same bfloat16 weights (same memory, float32's
//   answers, and nothing runs a scalar bfloat16 loop);
// - int8: the text decoder's matrices and embedding as blockwise 8-bit values with float32
//   arithmetic; the vision tower and projector as for bfloat16.

#include "vlm/cpu_features.h"
#include "vlm/quant/linear.h"

namespace tovrin::vlm {

enum class CpuPrecision { Float32, BFloat16, Int8 };

struct CpuPrecisionPlan {
  WeightOptions weights;
  // bfloat16 was asked for but its arithmetic is float32 here.
  bool bfloat16_as_float32 = false;
};

CpuPrecisionPlan plan_cpu_precision(CpuPrecision precision, const CpuFeatures& cpu);

}  // namespace tovrin::vlm
