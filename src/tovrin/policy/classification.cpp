/*
 * Turns the raw text of a model answer into a FrameAssessment, and a clip's assessments into one
 * ClipDecision. parse_model_response passes the text to parse_or_throw, which cuts out the JSON
 * object, parses it and checks status, confidence and description in that order. The first check
 * that fails throws Rejected, and the answer then becomes an uncertain, low-confidence fallback
 * that keeps the raw text and the reason. decide_clip later counts votes over the finished
 * assessments and picks the one with the highest score. No state is kept between calls.
 */
#include "tovrin/policy/classification.h"

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/text.h"

namespace tovrin {

std::string_view person_status_text(PersonStatus status) {
  switch (status) {
    case PersonStatus::PRESENT:
      return "present";
    case PersonStatus::ABSENT:
      return "absent";
    case PersonStatus::UNCERTAIN:
      return "uncertain";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; "uncertain" is the
  // reading that still leads to review.
  return "uncertain";
}

std::optional<PersonStatus> person_status_from_text(std::string_view text) {
  // Compares against person_status_text, so the spelling of each word lives in one place and
  // reading cannot drift from writing.
  for (PersonStatus s : {PersonStatus::PRESENT, PersonStatus::ABSENT, PersonStatus::UNCERTAIN}) {
    if (person_status_text(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view confidence_text(Confidence confidence) {
  // The enum value is the table index (HIGH is 2, the "high" entry), so CONFIDENCE_SCORES must
  // stay in the enum's order. The index is not range-checked.
  return CONFIDENCE_SCORES[static_cast<std::size_t>(confidence)].word;
}

std::optional<Confidence> confidence_from_text(std::string_view text) {
  for (const ConfidenceEntry& entry : CONFIDENCE_SCORES) {
    if (entry.word == text) return entry.confidence;
  }
  return std::nullopt;
}

double confidence_score(Confidence confidence) {
  return CONFIDENCE_SCORES[static_cast<std::size_t>(confidence)].score;
}

// Confidence counts only for a present person: a "high" absent frame scores 0.0 and so ranks below
// a "low" present one at 0.35.
double FrameAssessment::score() const {
  return person_status == PersonStatus::PRESENT ? confidence_score(assessment_confidence) : 0.0;
}

namespace {

constexpr std::string_view kNoObject = "model response did not contain a JSON object";
constexpr std::string_view kStatusError = "person_status must be present, absent, or uncertain";
constexpr std::string_view kVisibleError = "person_visible must be a JSON boolean";
constexpr std::string_view kConfidenceError = "assessment confidence must be low, medium, or high";
constexpr std::string_view kDescriptionError = "description must be a string";
constexpr std::string_view kFallbackDescription = "Model response could not be parsed safely.";

// Skips Unicode white space from `pos`; returns the first position that is not.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = decode_utf8(text, next);
    if (!is_unicode_space(c) || (c == 0xFFFD && next == pos + 1)) break;
    pos = next;
  }
  return pos;
}

bool starts_with_json_word(std::string_view text, std::size_t pos) {
  // The length test comes first because substr throws when pos lies beyond the end of the text.
  return pos + 4 <= text.size() && ascii_lower(text.substr(pos, 4)) == "json";
}

// The fenced form, "```(?:json)?\s*(\{.*?\})\s*```" searched case-insensitively with "."
// matching line breaks: the leftmost fence that works, and within it the first "}" that is
// followed by optional space and a closing fence.
std::optional<std::string_view> find_fenced_object(std::string_view text) {
  // The search resumes one character after a failed fence, not three. With four backticks before
  // the object, the fence at offset 0 is followed by a backtick and fails, while the one at offset
  // 1 is followed by the brace and works.
  for (std::size_t fence = text.find("```"); fence != std::string_view::npos;
       fence = text.find("```", fence + 1)) {
    std::size_t pos = fence + 3;
    if (starts_with_json_word(text, pos)) pos += 4;
    pos = skip_space(text, pos);
    if (pos >= text.size() || text[pos] != '{') continue;
    const std::size_t open = pos;
    // Tries each closing brace in turn, so nested objects survive: in {"a":{"b":1}} before a
    // closing fence, the first brace is followed by another brace and is passed over, and the
    // second one ends the object.
    for (std::size_t close = text.find('}', open + 1); close != std::string_view::npos;
         close = text.find('}', close + 1)) {
      const std::size_t after = skip_space(text, close + 1);
      // skip_space never goes past the end, so this substr cannot throw; at the end of the text it
      // is shorter than a fence and the comparison fails.
      if (text.substr(after, 3) == "```") return text.substr(open, close - open + 1);
    }
  }
  return std::nullopt;
}

// A parser's message may quote the answer (the JSON reader's "last read: ..." snippet can
// cut a multi-byte character in two): the reason must be valid UTF-8 on one line wherever it
// is shown or written.
std::string one_line_reason(std::string_view error) {
  // Invalid bytes are replaced before the loop, which can then decode whole characters. The loop
  // has no step of its own: decode_utf8 moves pos forward.
  const std::string valid = sanitize_utf8(error);
  std::string reason;
  reason.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = decode_utf8(valid, pos);
    // Every character that some reader takes for a line break (and the other controls).
    const bool breaks_line = c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
    append_utf8(reason, breaks_line ? U' ' : c);
  }
  return reason;
}

// Uncertain status gives a score of 0.0, and the filled parse_error makes review_required() true,
// so an unreadable answer can ask for review but can never become the strongest frame.
FrameAssessment fallback(std::string_view raw, double timestamp, std::string_view error) {
  return FrameAssessment{.person_status = PersonStatus::UNCERTAIN,
                         .assessment_confidence = Confidence::LOW,
                         .description = std::string(kFallbackDescription),
                         .timestamp_seconds = timestamp,
                         .raw_response = std::string(raw),
                         .parse_error = one_line_reason(error)};
}

// One validation step failed; the message becomes parse_error.
struct Rejected {
  std::string message;
};

FrameAssessment parse_or_throw(std::string_view raw, double timestamp) {
  std::string object_text;
  try {
    object_text = _extract_json_object(raw);
  } catch (const ValueError& e) {
    throw Rejected{e.what()};
  }
  nlohmann::json object;
  try {
    // The whole extracted text must be one JSON value. An unfenced answer holding two objects with
    // words between them is cut from the first brace to the last, so it fails here and is
    // rejected.
    object = nlohmann::json::parse(object_text);
  } catch (const nlohmann::json::exception& e) {
    throw Rejected{e.what()};
  }
  if (!object.is_object()) throw Rejected{std::string(kNoObject)};

  std::optional<PersonStatus> status;
  // Points into `object`, so it is valid only while that lives. Null means the key was missing,
  // which ends in the same rejection as a wrong confidence.
  const nlohmann::json* confidence = nullptr;
  // The presence of person_status alone selects the form, and each form reads its own confidence
  // key. An answer with person_status and only "confidence" is rejected, and a bad person_status
  // does not fall back to person_visible.
  if (object.contains("person_status")) {
    const auto& value = object["person_status"];
    // get_ptr gives null for a value that is not a string instead of throwing, so a number or null
    // here gets the status message rather than a JSON type error.
    const std::string* text = value.get_ptr<const std::string*>();
    if (text != nullptr) status = person_status_from_text(*text);
    if (!status) throw Rejected{std::string(kStatusError)};
    if (object.contains("assessment_confidence")) confidence = &object["assessment_confidence"];
  } else {
    const auto it = object.find("person_visible");
    if (it == object.end() || !it->is_boolean()) throw Rejected{std::string(kVisibleError)};
    // The boolean form has no way to say "uncertain": false becomes ABSENT, and with medium or
    // high confidence such a frame needs no review.
    status = it->get<bool>() ? PersonStatus::PRESENT : PersonStatus::ABSENT;
    if (object.contains("confidence")) confidence = &object["confidence"];
  }

  std::optional<Confidence> confidence_word;
  {
    const std::string* text = confidence ? confidence->get_ptr<const std::string*>() : nullptr;
    // Case is forgiven for the confidence word but not for the status: "High" is accepted,
    // "Present" is not. Spaces are not stripped, so " high" is rejected.
    if (text != nullptr) confidence_word = confidence_from_text(ascii_lower(*text));
    if (!confidence_word) throw Rejected{std::string(kConfidenceError)};
  }

  const auto description = object.find("description");
  // The key must exist and hold a string; an empty string passes.
  if (description == object.end() || !description->is_string()) {
    throw Rejected{std::string(kDescriptionError)};
  }
  // Both optionals can be dereferenced here because the checks above threw for every path that
  // left one empty.
  return FrameAssessment{
      .person_status = *status,
      .assessment_confidence = *confidence_word,
      .description = strip_unicode_space(description->get_ref<const std::string&>()),
      .timestamp_seconds = timestamp,
      .raw_response = std::string(raw),
      .parse_error = std::nullopt};
}

}  // namespace

std::string _extract_json_object(std::string_view text) {
  if (const auto fenced = find_fenced_object(text)) return std::string(*fenced);
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  // Catches a missing brace of either kind and also the order "} {", where the length computed
  // below would wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    throw ValueError(std::string(kNoObject));
  }
  return std::string(text.substr(first, last - first + 1));
}

FrameAssessment parse_model_response(std::string_view raw_response, double timestamp_seconds) {
  try {
    return parse_or_throw(raw_response, timestamp_seconds);
  } catch (const Rejected& rejected) {
    // Rejected does not derive from std::exception, so it needs its own clause; the one below
    // would not catch it.
    return fallback(raw_response, timestamp_seconds, rejected.message);
  } catch (const std::exception& e) {
    // Anything unforeseen in the reader still must not stop a scan.
    return fallback(raw_response, timestamp_seconds, e.what());
  }
}

JsonValue assessment_to_dict(const std::optional<FrameAssessment>& assessment) {
  JsonValue out = JsonValue::object();
  if (!assessment) return out;
  const FrameAssessment& a = *assessment;
  // Both key forms that parse_or_throw accepts are written. person_visible is false for absent and
  // uncertain alike, so only person_status tells them apart.
  out.set("person_status", person_status_text(a.person_status))
      .set("assessment_confidence", confidence_text(a.assessment_confidence))
      .set("person_visible", a.person_visible())
      .set("confidence", confidence_text(a.confidence()))
      .set("description", a.description)
      .set("review_required", a.review_required())
      .set("timestamp_seconds", a.timestamp_seconds)
      .set("parse_error", a.parse_error);
  return out;
}

std::string_view clip_status_text(ClipStatus status) {
  switch (status) {
    case ClipStatus::PERSON_DETECTED:
      return "Person Detected";
    case ClipStatus::NEEDS_REVIEW:
      return "Needs Review";
    case ClipStatus::NO_PERSON_DETECTED:
      return "No Person Detected";
  }
  // As with person statuses, a value outside the enumerators reads as the status that asks for a
  // human.
  return "Needs Review";
}

std::optional<ClipStatus> clip_status_from_text(std::string_view text) {
  for (ClipStatus s :
       {ClipStatus::PERSON_DETECTED, ClipStatus::NEEDS_REVIEW, ClipStatus::NO_PERSON_DETECTED}) {
    // The match is exact, including case and spaces; the report reader relies on this to refuse an
    // unknown status.
    if (clip_status_text(s) == text) return s;
  }
  return std::nullopt;
}

ClipDecision decide_clip(const std::vector<FrameAssessment>& assessments) {
  if (assessments.empty()) {
    // The single review vote stands for the clip itself, not for a frame, so here review_votes is
    // larger than frames_analysed.
    return ClipDecision{.status = ClipStatus::NEEDS_REVIEW,
                        .strongest_frame = std::nullopt,
                        .person_votes = 0,
                        .review_votes = 1,
                        .frames_analysed = 0,
                        .rationale = "No frames were analysed, so human review is required."};
  }
  const FrameAssessment* strongest = &assessments.front();
  int person_votes = 0;
  int review_votes = 0;
  for (const auto& a : assessments) {
    // The strict comparison keeps the earliest frame on a tie: with scores 0.65, 0.9 and 0.9 the
    // second frame is chosen.
    if (a.score() > strongest->score()) strongest = &a;
    if (a.person_status == PersonStatus::PRESENT) ++person_votes;
    // A present frame is counted here as well as in person_votes, since review_required() is true
    // for every status but ABSENT.
    if (a.review_required()) ++review_votes;
  }
  ClipDecision decision{.status = ClipStatus::NO_PERSON_DETECTED,
                        .strongest_frame = std::nullopt,
                        .person_votes = person_votes,
                        .review_votes = review_votes,
                        .frames_analysed = static_cast<int>(assessments.size()),
                        .rationale = "No sampled frame produced a likely person detection."};
  // This test must come before the one on review votes: each person vote is also a review vote, so
  // in the other order every detection would end as Needs Review. One present frame is enough,
  // even at low confidence.
  if (person_votes >= 1) {
    decision.status = ClipStatus::PERSON_DETECTED;
    decision.rationale =
        "At least one frame reported a person present, so Tovrin requires human review.";
  } else if (review_votes > 0) {
    decision.status = ClipStatus::NEEDS_REVIEW;
    decision.rationale = "The evidence is ambiguous or one sampled frame needs manual review.";
  }
  // `strongest` starts at the first frame whatever its score, so a score of 0.0 means no frame
  // showed a person. As the lowest present score is 0.35, a strongest frame is attached exactly
  // when person_votes is at least 1.
  if (strongest->score() > 0.0) decision.strongest_frame = *strongest;
  return decision;
}

}  // namespace tovrin
