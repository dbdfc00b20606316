#include "terminal_text.h"

#include <cstdio>

#include "util/text.h"

namespace tovrin::cli {

namespace {

void append_escape(std::string& out, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
  out += buffer;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    const bool invalid = c == 0xFFFD && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      for (std::size_t i = start; i < pos; ++i) append_escape(out, static_cast<unsigned char>(text[i]));
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      append_escape(out, static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string with_own_login_advice(std::string text) {
  for (const std::string_view advice : {std::string_view("run 'hf auth login'"),
                                        std::string_view("run hf auth login")}) {
    for (std::size_t at = text.find(advice); at != std::string::npos;
         at = text.find(advice, at)) {
      constexpr std::string_view own = "run 'tovrin-scan --login'";
      text.replace(at, advice.size(), own);
      at += own.size();
    }
  }
  return text;
}

}  // namespace tovrin::cli
