#pragma once
// Gemma 3's chat template and its processor's image-marker expansion.
//
// The model was trained on conversations laid out by the template in its
// tokenizer_config.json ("chat_template"). That template is small and fixed, so it is
// rendered here in code, byte for byte as the template engine renders it;
// gemma3_chat_template() holds the template text it was written from, so a model whose
// template differs can be noticed (is_gemma3_chat_template).
//
// Usage (one frame, one question):
//   std::string text = render_chat_prompt(tovrin::PROMPT);  // "<bos><start_of_turn>user\n..."
//   text = expand_image_tokens(text);                         // 256 image tokens per image
//   auto ids = tokenizer.encode(text);                        // no add_special_tokens: one <bos>

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::vlm {

// One item of a message's content: an image (its place in the text) or a piece of text.
struct ChatContent {
  enum class Type { image, text };
  Type type = Type::text;
  std::string text;  // text items only
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" (shown as "model"), or another role
  // The content is either plain text (`content_is_text`) or a list of items.
  bool content_is_text = false;
  std::string text;
  std::vector<ChatContent> items;
};

// Renders `messages` as Gemma 3's template does: "<bos>", a leading system message folded
// into the first user turn (its text + "\n\n"), turns "<start_of_turn>{role}\n...<end_of_turn>\n"
// with every text trimmed of Unicode white space, an image item as "<start_of_image>",
// and "<start_of_turn>model\n" when `add_generation_prompt`. Throws ValueError for an empty
// conversation, roles that do not alternate user/model starting with user, or a system
// message without text.
std::string apply_chat_template(const std::vector<ChatMessage>& messages,
                                bool add_generation_prompt = true,
                                std::string_view bos_token = "<bos>");

// The conversation Tovrin asks about every frame: one user message holding an image and
// then `prompt_text`, with the generation prompt appended.
std::string render_chat_prompt(std::string_view prompt_text);

// The processor's expansion: every "<start_of_image>" in `text` becomes
// "\n\n<start_of_image>" + `image_seq_length` x "<image_soft_token>" + "<end_of_image>\n\n".
// The text must be tokenised as a whole afterwards (the new line feeds merge with their
// neighbours into single tokens).
std::string expand_image_tokens(std::string_view text, int image_seq_length = 256);

// The template text (tokenizer_config.json "chat_template") this rendering reproduces.
std::string_view gemma3_chat_template();
// True when `template_text` is exactly that template.
bool is_gemma3_chat_template(std::string_view template_text);

inline constexpr std::string_view kStartOfImage = "<start_of_image>";
inline constexpr std::string_view kEndOfImage = "<end_of_image>";
inline constexpr std::string_view kImageSoftToken = "<image_soft_token>";
inline constexpr std::string_view kEndOfTurn = "<end_of_turn>";

}  // namespace tovrin::vlm
