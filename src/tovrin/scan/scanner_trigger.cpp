#include "tovrin/scan/scanner_trigger.h"

namespace tovrin {

std::optional<FrameAssessment> resolve_trigger_assessment(
    const std::vector<FrameAssessment>& assessments, ClipStatus status) {
  for (const auto& a : assessments) {
    if (status == ClipStatus::PERSON_DETECTED && a.person_status == "present") return a;
    if (status == ClipStatus::NEEDS_REVIEW && a.review_required()) return a;
  }
  return std::nullopt;
}

namespace {

int confidence_rank(const std::string& word) {
  if (word == "low") return 0;
  if (word == "medium") return 1;
  if (word == "high") return 2;
  return -1;
}

}  // namespace

std::pair<std::optional<double>, std::string> resolve_trigger_metadata(
    const std::vector<FrameAssessment>& assessments, ClipStatus status) {
  if (const auto trigger = resolve_trigger_assessment(assessments, status)) {
    return {trigger->timestamp_seconds, trigger->confidence()};
  }
  const FrameAssessment* best = nullptr;
  for (const auto& a : assessments) {
    if (a.person_status != "absent" || a.parse_error) continue;
    if (best == nullptr || confidence_rank(a.confidence()) > confidence_rank(best->confidence())) {
      best = &a;
    }
  }
  return {std::nullopt, best ? best->confidence() : std::string()};
}

}  // namespace tovrin
