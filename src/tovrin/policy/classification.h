#pragma once
// The model's answer for one frame turned into a validated observation, and a clip's
// observations turned into a decision by Tovrin's own fixed policy.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"

namespace tovrin {

// What one frame's answer says about a person. The words are the model's and the files':
// read once (parse_model_response, person_status_from_text) and written back only where a
// record leaves the program (person_status_text).
enum class PersonStatus { PRESENT, ABSENT, UNCERTAIN };

// "present", "absent", "uncertain".
std::string_view person_status_text(PersonStatus status);
// Exactly one of those words (case and spaces count), else none.
std::optional<PersonStatus> person_status_from_text(std::string_view text);

// How sure the answer is, in rising order.
enum class Confidence { LOW, MEDIUM, HIGH };

struct ConfidenceEntry {
  Confidence confidence;
  std::string_view word;
  double score;
};

// Accepted confidence words and their scores, in order: the only words an answer may use.
inline constexpr std::array<ConfidenceEntry, 3> CONFIDENCE_SCORES = {{
    {Confidence::LOW, "low", 0.35},
    {Confidence::MEDIUM, "medium", 0.65},
    {Confidence::HIGH, "high", 0.9},
}};

// "low", "medium", "high".
std::string_view confidence_text(Confidence confidence);
// Exactly one of those words (the answer's own word is lower-cased first), else none.
std::optional<Confidence> confidence_from_text(std::string_view text);
double confidence_score(Confidence confidence);

struct FrameAssessment {
  PersonStatus person_status = PersonStatus::UNCERTAIN;
  Confidence assessment_confidence = Confidence::LOW;
  std::string description;
  double timestamp_seconds = 0.0;
  std::string raw_response;
  std::optional<std::string> parse_error;

  bool person_visible() const { return person_status == PersonStatus::PRESENT; }
  Confidence confidence() const { return assessment_confidence; }
  // Decided here, never read from the model: only a well-formed, confident "absent" is free
  // of review.
  bool review_required() const {
    return parse_error.has_value() || person_status != PersonStatus::ABSENT ||
           assessment_confidence == Confidence::LOW;
  }
  double score() const;
};

// Any bytes in, an observation out: a malformed answer becomes the "uncertain"/"low"
// fallback carrying the reason in parse_error. Never throws on the answer's content.
FrameAssessment parse_model_response(std::string_view raw_response, double timestamp_seconds);

// The text to read as the JSON object: a fenced block first, else first "{" to last "}".
// Throws ValueError "model response did not contain a JSON object".
std::string _extract_json_object(std::string_view text);

// Ordered map of the observation (no raw_response, no score); empty for no observation.
JsonValue assessment_to_dict(const std::optional<FrameAssessment>& assessment);

enum class ClipStatus { PERSON_DETECTED, NEEDS_REVIEW, NO_PERSON_DETECTED };

// "Person Detected", "Needs Review", "No Person Detected".
std::string_view clip_status_text(ClipStatus status);
std::optional<ClipStatus> clip_status_from_text(std::string_view text);

struct ClipDecision {
  ClipStatus status = ClipStatus::NEEDS_REVIEW;
  std::optional<FrameAssessment> strongest_frame;
  int person_votes = 0;
  int review_votes = 0;
  int frames_analysed = 0;
  std::string rationale;
};

// The observations in analysis (time) order. Never fails.
ClipDecision decide_clip(const std::vector<FrameAssessment>& assessments);

}  // namespace tovrin
