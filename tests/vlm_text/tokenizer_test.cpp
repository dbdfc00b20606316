// Parity with the real Gemma 3 tokenizer: ids and decoded texts recorded from an independent
// implementation (tests/data/text-image).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gemma3_tokenizer_fixture.h"
#include "tovrin/model/inference.h"
#include "vlm/text/chat_template.h"
#include "vlm/text/tokenizer.h"

namespace tovrin::vlm {
namespace {

using testing::read_json;
using testing::read_text;
using testing::text_image_data;

std::vector<std::int64_t> ids_of(const nlohmann::json& array) {
  return array.get<std::vector<std::int64_t>>();
}

TEST(Gemma3Tokenizer, FrameQuestionBecomesTheReferenceIds) {
  TOVRIN_REQUIRE_GEMMA3_TOKENIZER(tok);
  const auto ref = read_json(text_image_data("expanded_prompt_ids.json"));
  // The whole road from the question to the ids, as the model adapter takes it.
  const std::string text = expand_image_tokens(render_chat_prompt(PROMPT));
  ASSERT_EQ(text, read_text(text_image_data("expanded_prompt.txt")));
  const std::vector<std::int64_t> ids = tok->encode(text);
  EXPECT_EQ(ids, ids_of(ref["ids"]));
  EXPECT_EQ(ids.size(), 437u);
  // Without the expansion (one <start_of_image> marker).
  EXPECT_EQ(tok->encode(render_chat_prompt(PROMPT)),
            ids_of(ref["rendered_prompt_without_expansion"]["ids"]));
  // add_special_tokens puts a second <bos> in front: the form the adapter must not use.
  const auto doubled = tok->encode(text, true);
  ASSERT_EQ(doubled.size(), 438u);
  EXPECT_EQ(std::vector<std::int64_t>(doubled.begin(), doubled.begin() + 8),
            ids_of(ref["double_bos_variant"]["first_ids"]));
}

TEST(Gemma3Tokenizer, EveryReferenceStringEncodesIdentically) {
  TOVRIN_REQUIRE_GEMMA3_TOKENIZER(tok);
  const auto ref = read_json(text_image_data("tokenizer_encode_reference.json"));
  ASSERT_GE(ref["cases"].size(), 60u);
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"].get<std::string>();
    const auto ids = tok->encode(text);
    EXPECT_EQ(ids, ids_of(c["ids"])) << c["name"].get<std::string>();
    // Token texts too, so a wrong id table cannot hide behind right ids.
    std::vector<std::string> pieces;
    for (const auto id : ids) pieces.push_back(tok->id_to_token(id).value_or("?"));
    EXPECT_EQ(pieces, c["pieces"].get<std::vector<std::string>>()) << c["name"].get<std::string>();
  }
  for (const auto& c : ref["with_add_special_tokens"]) {
    EXPECT_EQ(tok->encode(c["text"].get<std::string>(), true), ids_of(c["ids"]))
        << c["text"].get<std::string>();
  }
}

TEST(Gemma3Tokenizer, DecodeMatchesTheReference) {
  TOVRIN_REQUIRE_GEMMA3_TOKENIZER(tok);
  const auto ref = read_json(text_image_data("tokenizer_decode_reference.json"));
  ASSERT_GE(ref["cases"].size(), 14u);
  for (const auto& c : ref["cases"]) {
    const auto ids = ids_of(c["ids"]);
    const std::string name = c["name"].get<std::string>();
    EXPECT_EQ(tok->decode(ids, true), c["decoded_skip_special_tokens"].get<std::string>()) << name;
    EXPECT_EQ(tok->decode(ids, false), c["decoded_keep_special_tokens"].get<std::string>()) << name;
  }
}

TEST(Gemma3Tokenizer, ControlTokenIds) {
  TOVRIN_REQUIRE_GEMMA3_TOKENIZER(tok);
  const Gemma3TokenIds ids = Gemma3TokenIds::from(*tok);
  EXPECT_EQ(ids.pad, 0);
  EXPECT_EQ(ids.eos, 1);
  EXPECT_EQ(ids.bos, 2);
  EXPECT_EQ(ids.start_of_turn, 105);
  EXPECT_EQ(ids.end_of_turn, 106);
  EXPECT_EQ(ids.start_of_image, 255999);
  EXPECT_EQ(ids.end_of_image, 256000);
  EXPECT_EQ(ids.image_soft_token, 262144);
  EXPECT_EQ(tok->id_limit(), 262145);
  EXPECT_TRUE(tok->is_special(262144));
  EXPECT_FALSE(tok->is_special(107));  // "\n" is an added token but printed
  // Ids the network can produce beyond the tokenizer's table are dropped, not fatal.
  const std::vector<std::int64_t> with_padding_ids{9259, 262150, -1, 106};
  EXPECT_EQ(tok->decode(with_padding_ids), "Hello");
  EXPECT_THROW(tok->require_token_id("<no_such_token>"), ValueError);
  EXPECT_THROW(tok->encode("\xff"), ValueError);
}

TEST(Gemma3Tokenizer, ModelsChatTemplateIsTheOneRenderedHere) {
  const auto config = testing::gemma3_tokenizer_dir() / "tokenizer_config.json";
  if (!std::filesystem::exists(config)) GTEST_SKIP() << testing::gemma3_tokenizer_missing_reason();
  const auto j = read_json(config);
  EXPECT_TRUE(is_gemma3_chat_template(j["chat_template"].get<std::string>()));
}

}  // namespace
}  // namespace tovrin::vlm
