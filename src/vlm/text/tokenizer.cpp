// Decoding and the lookups of a loaded tokenizer.
#include "vlm/text/tokenizer.h"

#include <utility>

#include "util/text.h"
#include "vlm/text/tokenizer_tables.h"

namespace tovrin::vlm {

using namespace detail;

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::string Tokenizer::decode(std::span<const std::int64_t> ids, bool skip_special_tokens) const {
  const Impl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= t.id_text.size()) continue;
    const TextSpan& span = t.id_text[static_cast<std::size_t>(id)];
    if (span.offset == kNoText) continue;
    if (skip_special_tokens && t.special[static_cast<std::size_t>(id)] != 0) continue;
    tokens.emplace_back(t.text_of(span));
  }
  for (const DecoderStep& step : t.decoder) {
    switch (step.kind) {
      case DecoderStep::Kind::replace:
        for (std::string& token : tokens) replace_all(token, step.pattern, step.content);
        break;
      case DecoderStep::Kind::byte_fallback: {
        std::vector<std::string> joined;
        joined.reserve(tokens.size());
        std::string run;
        const auto flush = [&]() {
          if (run.empty()) return;
          if (is_valid_utf8(run)) {
            joined.push_back(run);
          } else {
            for (std::size_t i = 0; i < run.size(); ++i) joined.emplace_back("\xEF\xBF\xBD");
          }
          run.clear();
        };
        for (std::string& token : tokens) {
          const int byte = byte_token_value(token);
          if (byte >= 0) {
            run.push_back(static_cast<char>(byte));
            continue;
          }
          flush();
          joined.push_back(std::move(token));
        }
        flush();
        tokens = std::move(joined);
        break;
      }
      case DecoderStep::Kind::fuse: {
        std::string all;
        for (const std::string& token : tokens) all += token;
        tokens.assign(1, std::move(all));
        break;
      }
    }
  }
  std::string out;
  for (const std::string& token : tokens) out += token;
  return out;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  const auto added = impl_->added_ids.find(token);
  if (added != impl_->added_ids.end()) return added->second;
  const std::int32_t id = impl_->vocab.find(token);
  if (id >= 0) return id;
  return std::nullopt;
}

std::int64_t Tokenizer::require_token_id(std::string_view token) const {
  const auto id = token_to_id(token);
  if (!id) impl_->fail("the tokenizer has no token " + show_token(token));
  return *id;
}

std::optional<std::string> Tokenizer::id_to_token(std::int64_t id) const {
  if (id < 0 || static_cast<std::uint64_t>(id) >= impl_->id_text.size()) return std::nullopt;
  const TextSpan& span = impl_->id_text[static_cast<std::size_t>(id)];
  if (span.offset == kNoText) return std::nullopt;
  return std::string(impl_->text_of(span));
}

bool Tokenizer::is_special(std::int64_t id) const {
  return id >= 0 && static_cast<std::uint64_t>(id) < impl_->special.size() &&
         impl_->special[static_cast<std::size_t>(id)] != 0;
}

std::int64_t Tokenizer::id_limit() const {
  return static_cast<std::int64_t>(impl_->id_text.size());
}

Gemma3TokenIds Gemma3TokenIds::from(const Tokenizer& tokenizer) {
  Gemma3TokenIds ids;
  ids.pad = tokenizer.require_token_id("<pad>");
  ids.eos = tokenizer.require_token_id("<eos>");
  ids.bos = tokenizer.require_token_id("<bos>");
  ids.start_of_turn = tokenizer.require_token_id("<start_of_turn>");
  ids.end_of_turn = tokenizer.require_token_id("<end_of_turn>");
  ids.start_of_image = tokenizer.require_token_id("<start_of_image>");
  ids.end_of_image = tokenizer.require_token_id("<end_of_image>");
  ids.image_soft_token = tokenizer.require_token_id("<image_soft_token>");
  return ids;
}

}  // namespace tovrin::vlm
