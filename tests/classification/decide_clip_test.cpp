#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tovrin/policy/classification.h"
#include "tovrin/scan/scanner_trigger.h"

namespace tovrin {
namespace {

FrameAssessment frame(const char* status, const char* confidence, double t,
                      std::optional<std::string> error = std::nullopt) {
  return FrameAssessment{.person_status = *person_status_from_text(status),
                         .assessment_confidence = *confidence_from_text(confidence),
                         .description = "d",
                         .timestamp_seconds = t,
                         .parse_error = std::move(error)};
}

struct Case {
  const char* name;
  std::vector<FrameAssessment> frames;
  ClipStatus status;
  int person_votes;
  int review_votes;
  std::optional<double> strongest_time;
  std::optional<double> trigger_time;
  std::string trigger_confidence;
};

TEST(DecideClip, PolicyVotesStrongestFrameAndTrigger) {
  const Case cases[] = {
      {"empty", {}, ClipStatus::NEEDS_REVIEW, 0, 1, std::nullopt, std::nullopt, ""},
      {"confident absences",
       {frame("absent", "high", 1.0), frame("absent", "medium", 2.0)},
       ClipStatus::NO_PERSON_DETECTED,
       0,
       0,
       std::nullopt,
       std::nullopt,
       "high"},
      {"medium-only absences",
       {frame("absent", "medium", 1.0), frame("absent", "medium", 2.0)},
       ClipStatus::NO_PERSON_DETECTED,
       0,
       0,
       std::nullopt,
       std::nullopt,
       "medium"},
      {"low absence needs review",
       {frame("absent", "high", 1.0), frame("absent", "low", 2.0)},
       ClipStatus::NEEDS_REVIEW,
       0,
       1,
       std::nullopt,
       2.0,
       "low"},
      {"uncertain",
       {frame("uncertain", "high", 3.0)},
       ClipStatus::NEEDS_REVIEW,
       0,
       1,
       std::nullopt,
       3.0,
       "high"},
      {"parse error",
       {frame("uncertain", "low", 4.0, "bad")},
       ClipStatus::NEEDS_REVIEW,
       0,
       1,
       std::nullopt,
       4.0,
       "low"},
      {"single low sighting",
       {frame("present", "low", 5.0)},
       ClipStatus::PERSON_DETECTED,
       1,
       1,
       5.0,
       5.0,
       "low"},
      {"earliest sighting triggers, strongest is later",
       {frame("present", "low", 1.0), frame("present", "high", 5.0)},
       ClipStatus::PERSON_DETECTED,
       2,
       2,
       5.0,
       1.0,
       "low"},
      {"equal scores: earliest is strongest",
       {frame("present", "medium", 2.0), frame("present", "medium", 4.0)},
       ClipStatus::PERSON_DETECTED,
       2,
       2,
       2.0,
       2.0,
       "medium"},
      {"absence then sighting",
       {frame("absent", "high", 1.0), frame("present", "medium", 2.0)},
       ClipStatus::PERSON_DETECTED,
       1,
       1,
       2.0,
       2.0,
       "medium"},
      {"parse error beside confident absence",
       {frame("absent", "high", 1.0), frame("uncertain", "low", 2.0, "")},
       ClipStatus::NEEDS_REVIEW,
       0,
       1,
       std::nullopt,
       2.0,
       "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipDecision d = decide_clip(c.frames);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.person_votes, c.person_votes);
    EXPECT_EQ(d.review_votes, c.review_votes);
    EXPECT_EQ(d.frames_analysed, static_cast<int>(c.frames.size()));
    EXPECT_EQ(d.strongest_frame.has_value(), c.strongest_time.has_value());
    if (d.strongest_frame && c.strongest_time) {
      EXPECT_EQ(d.strongest_frame->timestamp_seconds, *c.strongest_time);
    }
    const auto trigger = resolve_trigger_assessment(c.frames, d.status);
    EXPECT_EQ(trigger.has_value(), c.trigger_time.has_value());
    const auto [time, confidence] = resolve_trigger_metadata(c.frames, d.status);
    EXPECT_EQ(time, c.trigger_time);
    EXPECT_EQ(confidence, c.trigger_confidence);
  }
}

TEST(DecideClip, RationaleSentencesAndStatusTexts) {
  EXPECT_EQ(decide_clip({}).rationale, "No frames were analysed, so human review is required.");
  EXPECT_EQ(decide_clip({frame("present", "low", 0)}).rationale,
            "At least one frame reported a person present, so Tovrin requires human review.");
  EXPECT_EQ(decide_clip({frame("uncertain", "low", 0)}).rationale,
            "The evidence is ambiguous or one sampled frame needs manual review.");
  EXPECT_EQ(decide_clip({frame("absent", "high", 0)}).rationale,
            "No sampled frame produced a likely person detection.");
  EXPECT_EQ(clip_status_text(ClipStatus::PERSON_DETECTED), "Person Detected");
  EXPECT_EQ(clip_status_text(ClipStatus::NEEDS_REVIEW), "Needs Review");
  EXPECT_EQ(clip_status_text(ClipStatus::NO_PERSON_DETECTED), "No Person Detected");
  EXPECT_EQ(clip_status_from_text("Needs Review"), ClipStatus::NEEDS_REVIEW);
  EXPECT_EQ(clip_status_from_text("needs review"), std::nullopt);
}

TEST(ResolveTrigger, StatusDecidesWhichFrameCounts) {
  const std::vector<FrameAssessment> frames = {frame("uncertain", "high", 1.0),
                                               frame("present", "low", 2.0)};
  EXPECT_EQ(resolve_trigger_assessment(frames, ClipStatus::PERSON_DETECTED)->timestamp_seconds,
            2.0);
  EXPECT_EQ(resolve_trigger_assessment(frames, ClipStatus::NEEDS_REVIEW)->timestamp_seconds, 1.0);
  EXPECT_FALSE(resolve_trigger_assessment(frames, ClipStatus::NO_PERSON_DETECTED));
  // No present frame under Person Detected: no trigger, fall back to absent confidences.
  EXPECT_FALSE(
      resolve_trigger_assessment({frame("absent", "high", 1.0)}, ClipStatus::PERSON_DETECTED));
}

}  // namespace
}  // namespace tovrin
