// The chat layout the model expects, byte for byte as the model's own template renders it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemma3_tokenizer_fixture.h"
#include "tovrin/model/inference.h"
#include "util/errors.h"
#include "vlm/text/chat_template.h"

namespace tovrin::vlm {
namespace {

using testing::read_text;
using testing::text_image_data;

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content_is_text = true;
  m.text = std::move(text);
  return m;
}

TEST(ChatTemplate, FrameQuestionRendersAsTheReference) {
  ASSERT_EQ(std::string(PROMPT), read_text(text_image_data("prompt.txt")));
  const std::string rendered = render_chat_prompt(PROMPT);
  EXPECT_EQ(rendered, read_text(text_image_data("rendered_prompt.txt")));
  EXPECT_EQ(expand_image_tokens(rendered), read_text(text_image_data("expanded_prompt.txt")));
}

TEST(ChatTemplate, ConversationRules) {
  // A system message joins the first user turn; assistant turns are the model's; texts lose
  // Unicode white space at both ends (here a no-break and an ideographic space).
  const std::vector<ChatMessage> chat = {
      text_message("system", " Be brief. "), text_message("user", "\xC2\xA0Hi\xE3\x80\x80"),
      text_message("assistant", "Hello\n"), text_message("user", "Bye")};
  EXPECT_EQ(apply_chat_template(chat, false),
            "<bos><start_of_turn>user\n Be brief. \n\nHi<end_of_turn>\n"
            "<start_of_turn>model\nHello<end_of_turn>\n"
            "<start_of_turn>user\nBye<end_of_turn>\n");

  EXPECT_THROW(apply_chat_template({}), ValueError);
  EXPECT_THROW(apply_chat_template({text_message("assistant", "x")}), ValueError);
  EXPECT_THROW(apply_chat_template({text_message("user", "a"), text_message("user", "b")}),
               ValueError);
}

TEST(ChatTemplate, EveryImageMarkerIsExpanded) {
  const std::string block = expand_image_tokens("<start_of_image>", 2);
  EXPECT_EQ(block, "\n\n<start_of_image><image_soft_token><image_soft_token><end_of_image>\n\n");
  EXPECT_EQ(expand_image_tokens("a<start_of_image>b<start_of_image>", 2),
            "a" + block + "b" + block);
  EXPECT_EQ(expand_image_tokens("no image"), "no image");
}

TEST(ChatTemplate, EmbeddedTemplateIsVerbatim) {
  EXPECT_TRUE(is_gemma3_chat_template(read_text(text_image_data("chat_template.jinja"))));
  EXPECT_FALSE(is_gemma3_chat_template("{{ bos_token }}"));
}

}  // namespace
}  // namespace tovrin::vlm
