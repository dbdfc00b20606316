// Any bytes a model may answer with must give an observation, never an exception or a crash,
// and the observation must keep the answer exactly and obey the fallback rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrin/policy/classification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const tovrin::FrameAssessment a = tovrin::parse_model_response(raw, 1.0);
  if (a.raw_response != raw) std::abort();
  if (a.parse_error) {
    if (a.person_status != "uncertain" || a.assessment_confidence != "low") std::abort();
  } else if (!tovrin::CONFIDENCE_SCORES.contains(a.assessment_confidence)) {
    std::abort();
  }
  (void)tovrin::assessment_to_dict(a);
  (void)tovrin::decide_clip({a});
  return 0;
}
