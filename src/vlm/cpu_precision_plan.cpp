#include "vlm/cpu_precision_plan.h"

namespace tovrin::vlm {

CpuPrecisionPlan plan_cpu_precision(CpuPrecision precision, const CpuFeatures& cpu) {
  CpuPrecisionPlan plan;
  auto& w = plan.weights;
  w.dtype = at::kFloat;
  w.keep_bfloat16 = true;
  const bool native = cpu.native_bfloat16();
  switch (precision) {
    case CpuPrecision::BFloat16:
      if (native) {
        w.dtype = at::kBFloat16;
      } else {
        plan.bfloat16_as_float32 = true;
      }
      break;
    case CpuPrecision::Int8:
      w.int8 = true;
      if (native) w.vision_dtype = at::kBFloat16;
      break;
    case CpuPrecision::Float32:
      break;
  }
  return plan;
}

}  // namespace tovrin::vlm
