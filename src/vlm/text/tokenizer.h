#pragma once
// The model's tokenizer, read from the model's own tokenizer.json.
//
// It implements the pipeline Gemma 3's tokenizer.json describes and refuses files that ask
// for anything else, so a different tokenizer cannot be used silently with wrong ids:
//   1. added tokens (special or not) are found first, leftmost-longest, in the raw text;
//   2. every other piece is normalised (string replacements, e.g. " " -> "\u2581") and
//      pre-tokenised (split on a literal string);
//   3. BPE over Unicode code points, lowest merge rank first (leftmost on ties); a code point
//      that is not in the vocabulary becomes its UTF-8 bytes as <0xXX> tokens;
//   4. with add_special_tokens, the post-processor's tokens are put around the ids
//      (for Gemma 3 a single leading <bos>).
// Decoding maps ids back to token texts, optionally dropping special tokens, undoes the
// replacements, joins runs of byte tokens into UTF-8 (a run that is not valid UTF-8 becomes
// one U+FFFD per byte) and concatenates.
//
// Usage:
//   auto tok = tovrin::vlm::Tokenizer::from_file(snapshot / "tokenizer.json");
//   std::vector<std::int64_t> ids = tok.encode(expanded_prompt);   // no extra <bos>
//   std::string answer = tok.decode(new_ids, /*skip_special_tokens=*/true);
//   std::int64_t stop = tok.require_token_id("<end_of_turn>");
//
// Errors: tovrin::NotFoundError / OSError when the file cannot be read; tovrin::ValueError
// naming the place for malformed or unsupported content. A loaded Tokenizer is immutable and
// may be used from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::vlm {

class Tokenizer {
 public:
  // Reads and checks tokenizer.json. The real Gemma 3 file (33 MB) loads in well under a
  // second.
  static Tokenizer from_file(const std::filesystem::path& path);
  // The same from the file's text; `origin` names the source in error messages.
  static Tokenizer from_json_text(std::string_view json_text,
                                  std::string_view origin = "tokenizer.json");

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of UTF-8 `text`. Text that contains special-token strings such as
  // "<start_of_turn>" gets those control tokens. Without add_special_tokens nothing is
  // added (use that for text rendered by the chat template, which already starts with
  // <bos>). Throws ValueError when `text` is not valid UTF-8.
  std::vector<std::int64_t> encode(std::string_view text, bool add_special_tokens = false) const;

  // Text of `ids`. Ids that name no token are dropped, as the reference implementation does.
  std::string decode(std::span<const std::int64_t> ids, bool skip_special_tokens = true) const;

  // Id of a token text (added token or vocabulary entry), if there is one.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;
  // Like token_to_id, but throws ValueError naming the token when it is missing.
  std::int64_t require_token_id(std::string_view token) const;
  // Token text of an id, if there is one.
  std::optional<std::string> id_to_token(std::int64_t id) const;
  // True for ids of added tokens marked special (dropped by decode when skipping).
  bool is_special(std::int64_t id) const;

  // One more than the largest id the tokenizer knows (vocabulary and added tokens).
  std::int64_t id_limit() const;

  // The loaded tables; opaque outside tokenizer.cpp.
  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The ids of Gemma 3's control tokens, read from a loaded tokenizer (throws ValueError when
// one is missing, i.e. the tokenizer is not a Gemma 3 one).
struct Gemma3TokenIds {
  std::int64_t pad = 0;                    // <pad>
  std::int64_t eos = 1;                    // <eos>
  std::int64_t bos = 2;                    // <bos>
  std::int64_t start_of_turn = 105;        // <start_of_turn>
  std::int64_t end_of_turn = 106;          // <end_of_turn>: the model ends its answer with it
  std::int64_t start_of_image = 255999;    // <start_of_image>
  std::int64_t end_of_image = 256000;      // <end_of_image>
  std::int64_t image_soft_token = 262144;  // <image_soft_token>: replaced by image features

  static Gemma3TokenIds from(const Tokenizer& tokenizer);
};

}  // namespace tovrin::vlm
