#pragma once
// Which frame of a clip triggered its class: the frame saved as evidence and whose time and
// confidence the window shows.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrin/policy/classification.h"

namespace tovrin {

// Person Detected: the earliest "present" frame; Needs Review: the earliest frame that
// requires review; No Person Detected: none.
std::optional<FrameAssessment> resolve_trigger_assessment(
    const std::vector<FrameAssessment>& assessments, ClipStatus status);

// The trigger's (time, confidence); without a trigger, no time and the best confidence of a
// well-formed "absent" frame (empty when there is none).
std::pair<std::optional<double>, std::string> resolve_trigger_metadata(
    const std::vector<FrameAssessment>& assessments, ClipStatus status);

}  // namespace tovrin
