#include "tovrin/scan/scanner_trigger.h"

namespace tovrin {

std::optional<FrameAssessment> resolve_trigger_assessment(
    const std::vector<FrameAssessment>& assessments, ClipStatus status) {
  for (const auto& a : assessments) {
    if (status == ClipStatus::PERSON_DETECTED && a.person_status == PersonStatus::PRESENT) return a;
    if (status == ClipStatus::NEEDS_REVIEW && a.review_required()) return a;
  }
  return std::nullopt;
}

std::pair<std::optional<double>, std::string> resolve_trigger_metadata(
    const std::vector<FrameAssessment>& assessments, ClipStatus status) {
  if (const auto trigger = resolve_trigger_assessment(assessments, status)) {
    return {trigger->timestamp_seconds, std::string(confidence_text(trigger->confidence()))};
  }
  const FrameAssessment* best = nullptr;
  for (const auto& a : assessments) {
    if (a.person_status != PersonStatus::ABSENT || a.parse_error) continue;
    if (best == nullptr || a.confidence() > best->confidence()) {
      best = &a;
    }
  }
  return {std::nullopt, best ? std::string(confidence_text(best->confidence())) : std::string()};
}

}  // namespace tovrin
