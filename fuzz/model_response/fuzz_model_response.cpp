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
    if (a.person_status != tovrin::PersonStatus::UNCERTAIN ||
        a.assessment_confidence != tovrin::Confidence::LOW) {
      std::abort();
    }
  }
  // Whatever was read must print back as one of the accepted words.
  if (!tovrin::person_status_from_text(tovrin::person_status_text(a.person_status)) ||
      !tovrin::confidence_from_text(tovrin::confidence_text(a.assessment_confidence))) {
    std::abort();
  }
  (void)tovrin::assessment_to_dict(a);
  (void)tovrin::decide_clip({a});
  return 0;
}
