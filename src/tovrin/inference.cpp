// Placeholder until the real adapter lands: the factory signature is final.
#include "tovrin/inference.h"

namespace tovrin {

const char* const PROMPT =
    "You are assisting with privacy-conscious CCTV triage.\n"
    "Look only for whether a person is likely visible in this frame. Do not identify anyone.\n"
    "Return only JSON with these keys:\n"
    "{\n"
    "  \"person_status\": \"present\" or \"absent\" or \"uncertain\",\n"
    "  \"assessment_confidence\": \"low\" or \"medium\" or \"high\",\n"
    "  \"description\": \"brief neutral description\"\n"
    "}\n"
    "Confidence means confidence in the complete visual assessment. Do not decide whether\n"
    "human review is required; Tovrin applies that policy deterministically.\n"
    "A clear scene with definitely no person can be absent with high confidence.\n"
    "A small, obscured, or distant possible figure must be uncertain.\n"
    "A clearly visible person must be present.\n"
    "If frame quality prevents a reliable decision, use uncertain or low confidence.\n";

std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& /*model_name*/,
                                                      const std::string& /*device*/,
                                                      const std::string& /*preset*/) {
  throw ModelLoadError("The Gemma model runtime is not built into this program yet.");
}

ModelFactory default_model_factory() { return &build_gemma_vision_model; }

}  // namespace tovrin
