#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tovrin/policy/classification.h"
#include "util/errors.h"
#include "util/text.h"

namespace tovrin {
namespace {

constexpr const char* kNoObject = "model response did not contain a JSON object";
constexpr const char* kStatus = "person_status must be present, absent, or uncertain";
constexpr const char* kVisible = "person_visible must be a JSON boolean";
constexpr const char* kConfidence = "assessment confidence must be low, medium, or high";
constexpr const char* kDescription = "description must be a string";

const std::string kGood =
    R"({"person_status": "present", "assessment_confidence": "high", "description": "a man"})";

TEST(ExtractJsonObject, FencedFormThenBraces) {
  const struct {
    std::string answer;
    std::string object;
  } cases[] = {
      {"Here:\n```json\n{\"a\": 1}\n```\nbye", "{\"a\": 1}"},
      {"```JSON {\"a\": 1} ```", "{\"a\": 1}"},
      {"```Json\n{\"a\": {\"b\": 2}}\n```", "{\"a\": {\"b\": 2}}"},
      {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},
      // A fenced object wins over an earlier bare one.
      {"{\"bare\": 1} then ```json\n{\"f\": 2}```", "{\"f\": 2}"},
      // The lazy capture stops at the first "}" followed by space and a closing fence.
      {"```json {\"a\": \"}\"} ``` and {\"z\": 1} ```", "{\"a\": \"}\"}"},
      // Another language word is not the fenced form: first "{" to last "}".
      {"```jsonc\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"Sure! {\"a\": 1} Hope that helps.", "{\"a\": 1}"},
      {"{\"a\": 1} and {\"b\": 2}", "{\"a\": 1} and {\"b\": 2}"},
      // Unicode white space (U+3000) between fence and brace.
      {"```json\xe3\x80\x80{\"a\": 1}\xc2\xa0```", "{\"a\": 1}"},
      // An unterminated fence falls back to the braces.
      {"```json {\"a\": 1}", "{\"a\": 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_json_object(c.answer), c.object) << c.answer;

  for (const std::string bad : {"", "no braces", "} before {", "only {", "only }"}) {
    try {
      _extract_json_object(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), kNoObject);
    }
  }
}

TEST(ParseModelResponse, AcceptedAnswers) {
  const struct {
    std::string answer;
    const char* status;
    const char* confidence;
    const char* description;
  } cases[] = {
      {kGood, "present", "high", "a man"},
      {"```json\n" + kGood + "\n```", "present", "high", "a man"},
      {R"({"person_status": "absent", "assessment_confidence": "HIGH", "description": "x"})",
       "absent", "high", "x"},
      // Both shapes present: the current one wins, person_visible ignored.
      {R"({"person_status": "uncertain", "person_visible": true, "assessment_confidence": "low",
          "confidence": "bogus", "description": "y"})",
       "uncertain", "low", "y"},
      // Older shape, trimmed description, confidence lower-cased.
      {R"({"person_visible": false, "confidence": "Medium", "description": " empty yard "})",
       "absent", "medium", "empty yard"},
      {R"({"person_visible": true, "confidence": "low", "description": "z",
          "assessment_confidence": 5})",
       "present", "low", "z"},
      // White-space-only description is accepted as empty text.
      {R"({"person_status": "absent", "assessment_confidence": "medium", "description": " \t"})",
       "absent", "medium", ""},
      // Repeated member: the last one counts.
      {R"({"person_status": "bogus", "person_status": "absent",
          "assessment_confidence": "high", "description": "d", "extra": [1, {"k": null}]})",
       "absent", "high", "d"},
  };
  for (const auto& c : cases) {
    const FrameAssessment a = parse_model_response(c.answer, 2.5);
    EXPECT_FALSE(a.parse_error.has_value()) << c.answer << " -> " << a.parse_error.value_or("");
    EXPECT_EQ(person_status_text(a.person_status), c.status) << c.answer;
    EXPECT_EQ(confidence_text(a.assessment_confidence), c.confidence) << c.answer;
    EXPECT_EQ(a.description, c.description) << c.answer;
    EXPECT_EQ(a.timestamp_seconds, 2.5);
    EXPECT_EQ(a.raw_response, c.answer);
  }
}

TEST(ParseModelResponse, RejectedAnswersFallBackWithTheFirstFailingCheck) {
  const struct {
    std::string answer;
    std::optional<std::string> error;  // no value: the JSON reader's own message
  } cases[] = {
      {"I cannot see anything.", kNoObject},
      {"} {", kNoObject},
      {"{\"a\": 1} words {\"b\": 2}", std::nullopt},
      {"{not json}", std::nullopt},
      // The reader's "last read" snippet would end inside a multi-byte character.
      {"{\"person_status\": \xc3\xa9}", std::nullopt},
      {"{\"a\": \xe2\x82\xac\xe2\x82}", std::nullopt},
      {R"({"person_status": "Present", "assessment_confidence": "high", "description": "d"})",
       kStatus},
      {R"({"person_status": null, "person_visible": true, "confidence": "high",
          "description": "d"})",
       kStatus},
      {R"({"person_status": ["present"], "assessment_confidence": "high", "description": "d"})",
       kStatus},
      {R"({"person_status": " present", "assessment_confidence": "high", "description": "d"})",
       kStatus},
      {R"({"person_visible": 1, "confidence": "high", "description": "d"})", kVisible},
      {R"({"person_visible": "true", "confidence": "high", "description": "d"})", kVisible},
      {"{}", kVisible},
      {R"({"person_status": "absent", "assessment_confidence": " high", "description": "d"})",
       kConfidence},
      {R"({"person_status": "absent", "assessment_confidence": 3, "description": "d"})",
       kConfidence},
      {R"({"person_status": "absent", "description": "d"})", kConfidence},
      {R"({"person_visible": true, "assessment_confidence": "high", "description": "d"})",
       kConfidence},
      {R"({"person_status": "absent", "assessment_confidence": "high"})", kDescription},
      {R"({"person_status": "absent", "assessment_confidence": "high", "description": null})",
       kDescription},
      {R"({"person_status": "absent", "assessment_confidence": "high", "description": [1]})",
       kDescription},
      // Checks run in order: the status failure is reported before the missing description.
      {R"({"person_status": "maybe", "assessment_confidence": "high"})", kStatus},
  };
  for (const auto& c : cases) {
    const FrameAssessment a = parse_model_response(c.answer, 7.0);
    ASSERT_TRUE(a.parse_error.has_value()) << c.answer;
    if (c.error) {
      EXPECT_EQ(*a.parse_error, *c.error) << c.answer;
    } else {
      EXPECT_FALSE(a.parse_error->empty());
      EXPECT_EQ(a.parse_error->find('\n'), std::string::npos);
      EXPECT_TRUE(is_valid_utf8(*a.parse_error)) << *a.parse_error;
    }
    EXPECT_EQ(a.person_status, PersonStatus::UNCERTAIN);
    EXPECT_EQ(a.assessment_confidence, Confidence::LOW);
    EXPECT_EQ(a.description, "Model response could not be parsed safely.");
    EXPECT_EQ(a.timestamp_seconds, 7.0);
    EXPECT_EQ(a.raw_response, c.answer);
    EXPECT_TRUE(a.review_required());
    EXPECT_EQ(a.score(), 0.0);
  }
}

TEST(ParseModelResponse, AnyBytesNeverThrow) {
  const std::string nasty[] = {
      std::string("{\"description\": \"\xff\xfe\"}"),
      std::string("\0{\0}\0", 5),
      std::string(100000, '{') + std::string(100000, '}'),
      "{\"person_status\": \"present\", \"assessment_confidence\": \"high\", \"description\": "
      "\"\\ud800\"}",
      "```json\n{\n```",
  };
  for (const auto& raw : nasty) {
    const FrameAssessment a = parse_model_response(raw, 0.0);
    EXPECT_TRUE(a.parse_error.has_value());
    EXPECT_EQ(a.raw_response, raw);
  }
}

TEST(FrameAssessment, DerivedValues) {
  const struct {
    const char* status;
    const char* confidence;
    bool review;
    double score;
  } cases[] = {
      {"present", "low", true, 0.35}, {"present", "medium", true, 0.65},
      {"present", "high", true, 0.9}, {"uncertain", "high", true, 0.0},
      {"absent", "low", true, 0.0},   {"absent", "medium", false, 0.0},
      {"absent", "high", false, 0.0},
  };
  for (const auto& c : cases) {
    const FrameAssessment a{.person_status = *person_status_from_text(c.status),
                            .assessment_confidence = *confidence_from_text(c.confidence)};
    EXPECT_EQ(a.review_required(), c.review) << c.status << c.confidence;
    EXPECT_EQ(a.score(), c.score) << c.status << c.confidence;
    EXPECT_EQ(a.person_visible(), std::string(c.status) == "present");
  }
  // An empty parse error still counts as a parse error.
  const FrameAssessment empty_error{
      .person_status = PersonStatus::ABSENT, .assessment_confidence = Confidence::HIGH,
      .parse_error = ""};
  EXPECT_TRUE(empty_error.review_required());
}

TEST(AssessmentToDict, OrderedKeysAndFallback) {
  EXPECT_EQ(to_json_text(assessment_to_dict(std::nullopt), "\n"), "{}");
  const FrameAssessment fb = parse_model_response("nothing", 1.5);
  EXPECT_EQ(to_json_text(assessment_to_dict(fb), "\n"),
            "{\n"
            "  \"person_status\": \"uncertain\",\n"
            "  \"assessment_confidence\": \"low\",\n"
            "  \"person_visible\": false,\n"
            "  \"confidence\": \"low\",\n"
            "  \"description\": \"Model response could not be parsed safely.\",\n"
            "  \"review_required\": true,\n"
            "  \"timestamp_seconds\": 1.5,\n"
            "  \"parse_error\": \"model response did not contain a JSON object\"\n"
            "}");
  const JsonValue ok = assessment_to_dict(parse_model_response(kGood, 3.0));
  ASSERT_NE(ok.find("parse_error"), nullptr);
  EXPECT_TRUE(ok.find("parse_error")->is_null());
}

}  // namespace
}  // namespace tovrin
