#pragma once
// A strict, allocation-light pull reader for large JSON documents (RFC 8259), used where a
// full document tree would cost too much: tokenizer.json holds ~800,000 small strings. It
// reads in place, checks UTF-8, escapes and nesting, and reports errors as ValueError with
// the byte offset. Small sub-values can be handed to nlohmann::json via skip_value().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::vlm::detail {

class JsonCursor {
 public:
  enum class Kind { object, array, string, number, boolean, null };

  // `origin` prefixes every error message, e.g. "tokenizer.json".
  JsonCursor(std::string_view text, std::string_view origin);

  // Kind of the next value (after white space); throws at the end of the text or on a
  // character that cannot start a value.
  Kind peek();

  // Objects: begin_object() consumes '{'; next_key() reads the next member's key and its
  // ':' (true) or consumes the closing '}' (false).
  void begin_object(std::string_view what);
  bool next_key(std::string& scratch, std::string_view& key);
  // Arrays: begin_array() consumes '['; next_element() is true while another element
  // follows and false after consuming the closing ']'.
  void begin_array(std::string_view what);
  bool next_element();

  // A string value. The view points into the text when the string has no escapes, and
  // into `scratch` otherwise; it stays valid until `scratch` or the cursor changes.
  std::string_view read_string(std::string& scratch, std::string_view what);
  // An integer value without fraction or exponent, within [min, max].
  std::int64_t read_integer(std::string_view what, std::int64_t min, std::int64_t max);
  // Skips one value of any kind (checking it) and returns its raw text.
  std::string_view skip_value();
  // Checks that only white space follows the top-level value.
  void finish();

  std::size_t offset() const { return pos_; }
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at(std::size_t offset, std::string_view message) const;

 private:
  void skip_space();
  void scan_string(std::string* out, bool& escaped);
  void scan_number();
  void scan_literal(std::string_view word);
  void enter();
  void leave();

  std::string_view text_;
  std::string origin_;
  std::size_t pos_ = 0;
  // One entry per open object or array: true until its first member/element was read.
  std::vector<bool> first_;
};

// Deepest nesting the cursor accepts; tokenizer.json needs five levels.
inline constexpr std::size_t kJsonMaxDepth = 128;

}  // namespace tovrin::vlm::detail
