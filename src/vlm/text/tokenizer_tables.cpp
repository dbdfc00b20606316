/*
 * Text helpers for the tokenizer: literal replacement, reading a byte token's value and quoting a
 * token for messages. They share no state, and only replace_all changes its argument.
 */
#include "vlm/text/tokenizer_tables.h"

#include <utility>

#include "util/text.h"

namespace tovrin::vlm::detail {

void replace_all(std::string& text, std::string_view pattern, std::string_view content) {
  if (pattern.empty() || text.find(pattern) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(pattern, start);
    if (hit == std::string::npos) break;
    out.append(text, start, hit - start);
    out.append(content);
    // Continues after the match in the old text, so inserted content is not searched again:
    // replacing "a" by "aa" in "ba" gives "baa" and ends.
    start = hit + pattern.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

int byte_token_value(std::string_view token) {
  if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return -1;
  int value = 0;
  for (std::size_t i = 3; i < 5; ++i) {
    const char c = token[i];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return -1;
    // For "<0x1f>" this goes from 1 to 1 * 16 + 15 = 31.
    value = value * 16 + h;
  }
  return value;
}

std::string show_token(std::string_view text) {
  // Token texts can hold anything; show them safely and briefly in messages.
  std::string shown = sanitize_utf8(text.substr(0, 60));
  std::string out = "'";
  for (const char c : shown) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  if (text.size() > 60) out += "...";
  return out + "'";
}

}  // namespace tovrin::vlm::detail
