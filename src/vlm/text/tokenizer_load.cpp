// Loading tokenizer.json: one streaming pass over the file (its vocabulary and merges are
// millions of entries), the small sections parsed as JSON and checked against the pipeline
// this tokenizer implements.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "util/file_mapping.h"
#include "util/text.h"
#include "vlm/text/json_cursor.h"
#include "vlm/text/tokenizer_tables.h"

namespace tovrin::vlm {

using namespace detail;

namespace {

using detail::JsonCursor;
using Json = nlohmann::json;

// tokenizer.json of today's models is tens of megabytes; refuse absurd files up front.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// Turns one section's raw text into a JSON value. The library's exception is caught here and
// reported through impl.fail, which adds the file's origin and throws, so the function needs no
// return after the catch.
Json parse_small(const Tokenizer::Impl& impl, std::string_view text, std::string_view what) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    impl.fail(std::string(what) + ": " + e.what());
  }
}

// A missing key and an explicit null both give the fallback. A value of another type is refused
// rather than converted, so "true" in quotes or 1 stops the load.
bool get_bool(const Tokenizer::Impl& impl, const Json& object, const char* key, bool fallback,
              const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) impl.fail(where + "." + key + " must be true or false");
  return it->get<bool>();
}

// Unlike get_bool there is no fallback: a missing key, a null and a non-string all fail. An empty
// string passes, so a caller that needs text must test for it, as load_added does for "content".
std::string get_string(const Tokenizer::Impl& impl, const Json& object, const char* key,
                       const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) impl.fail(where + "." + key + " must be a string");
  return it->get<std::string>();
}

std::string string_pattern(const Tokenizer::Impl& impl, const Json& step,
                           const std::string& where) {
  const auto it = step.find("pattern");
  if (it == step.end() || !it->is_object()) impl.fail(where + ".pattern must be an object");
  const auto s = it->find("String");
  if (s == it->end()) impl.fail(where + ": only literal (\"String\") patterns are supported");
  // An empty literal would match at each position, and replace_all treats it as nothing to do, so
  // it is refused at load time.
  if (!s->is_string() || s->get_ref<const std::string&>().empty()) {
    impl.fail(where + ".pattern.String must be a non-empty string");
  }
  return s->get<std::string>();
}

// Appends to impl.normaliser in file order. A "Sequence" adds no step of its own: it recurses, so
// nesting is flattened. For example, a Prepend followed by an inner sequence holding one Replace
// ends up as two steps, prepend then replace. Null adds nothing, and `where` grows with each level
// so that an error names the exact element.
void load_normaliser(Tokenizer::Impl& impl, const Json& n, const std::string& where) {
  if (n.is_null()) return;
  if (!n.is_object()) impl.fail(where + " must be an object or null");
  const std::string type = get_string(impl, n, "type", where);
  if (type == "Sequence") {
    const auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array()) impl.fail(where + ".normalizers must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      load_normaliser(impl, (*it)[i], where + ".normalizers[" + std::to_string(i) + "]");
    }
  } else if (type == "Replace") {
    impl.normaliser.push_back(NormaliserStep{NormaliserStep::Kind::replace,
                                             string_pattern(impl, n, where),
                                             get_string(impl, n, "content", where)});
  } else if (type == "Prepend") {
    impl.normaliser.push_back(
        NormaliserStep{NormaliserStep::Kind::prepend, {}, get_string(impl, n, "prepend", where)});
  } else {
    impl.fail(where + " type '" + type + "' is not supported");
  }
}

// Accepts null or a single literal Split. Null returns before has_split is set, so that flag, not
// an empty pattern, tells whether there is a split.
void load_pre_tokeniser(Tokenizer::Impl& impl, const Json& p) {
  const std::string where = "pre_tokenizer";
  if (p.is_null()) return;
  if (!p.is_object()) impl.fail(where + " must be an object or null");
  const std::string type = get_string(impl, p, "type", where);
  if (type != "Split") impl.fail(where + " type '" + type + "' is not supported");
  // Refused instead of ignored, because an inverted split would cut the text in different places
  // and so give different ids.
  if (get_bool(impl, p, "invert", false, where)) impl.fail(where + ".invert is not supported");
  impl.has_split = true;
  impl.split_pattern = string_pattern(impl, p, where);
  const std::string behaviour = get_string(impl, p, "behavior", where);
  if (behaviour == "Removed") {
    impl.split_behaviour = SplitBehaviour::removed;
  } else if (behaviour == "Isolated") {
    impl.split_behaviour = SplitBehaviour::isolated;
  } else if (behaviour == "MergedWithPrevious") {
    impl.split_behaviour = SplitBehaviour::merged_with_previous;
  } else if (behaviour == "MergedWithNext") {
    impl.split_behaviour = SplitBehaviour::merged_with_next;
  } else {
    impl.fail(where + ".behavior '" + behaviour + "' is not supported");
  }
}

// Fills impl.decoder in file order. Null, as the whole section or as an element of the list, adds
// no step.
void load_decoder(Tokenizer::Impl& impl, const Json& d, const std::string& where) {
  if (d.is_null()) return;
  if (!d.is_object()) impl.fail(where + " must be an object or null");
  const std::string type = get_string(impl, d, "type", where);
  if (type == "Sequence") {
    const auto it = d.find("decoders");
    if (it == d.end() || !it->is_array()) impl.fail(where + ".decoders must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& inner = (*it)[i];
      // The type is looked up here only to catch a sequence inside a sequence. An element that is
      // no object yields end(), skips this test and is judged by the recursive call, which accepts
      // null and refuses the rest.
      const auto inner_type = inner.is_object() ? inner.find("type") : inner.end();
      if (inner_type != inner.end() && inner_type->is_string() &&
          inner_type->get_ref<const std::string&>() == "Sequence") {
        impl.fail(where + ": nested decoder sequences are not supported");
      }
      load_decoder(impl, inner, where + ".decoders[" + std::to_string(i) + "]");
    }
  } else if (type == "Replace") {
    impl.decoder.push_back(DecoderStep{DecoderStep::Kind::replace, string_pattern(impl, d, where),
                                       get_string(impl, d, "content", where)});
  } else if (type == "ByteFallback") {
    impl.decoder.push_back(DecoderStep{DecoderStep::Kind::byte_fallback, {}, {}});
  } else if (type == "Fuse") {
    impl.decoder.push_back(DecoderStep{DecoderStep::Kind::fuse, {}, {}});
  } else {
    impl.fail(where + " type '" + type + "' is not supported");
  }
}

// One checked entry of "added_tokens". Entries wait in this form until the whole file is read,
// since add_added_tokens needs the finished vocabulary table. `normalised` picks the matcher the
// token goes into.
struct RawAdded {
  std::string content;
  std::int32_t id;
  bool special;
  bool normalised;
};

// Checks each entry by itself; conflicts between entries are found later, in add_added_tokens. The
// result keeps the file's order, which matters there because a later entry overwrites the text of
// an earlier one with the same id.
std::vector<RawAdded> load_added(const Tokenizer::Impl& impl, const Json& list) {
  if (!list.is_array()) impl.fail("added_tokens must be an array");
  std::vector<RawAdded> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = "added_tokens[" + std::to_string(i) + "]";
    const Json& t = list[i];
    if (!t.is_object()) impl.fail(where + " must be an object");
    const auto id = t.find("id");
    // The JSON library also counts unsigned values as integers. One too large for int64 turns
    // negative in the conversion and is caught by the first comparison, so the later narrowing to
    // int32 loses nothing.
    if (id == t.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0 ||
        id->get<std::int64_t>() > kMaxId) {
      impl.fail(where + ".id must be an integer from 0 to " + std::to_string(kMaxId));
    }
    std::string content = get_string(impl, t, "content", where);
    // The matcher files tokens under their first byte, so an empty text would have no place in it.
    if (content.empty()) impl.fail(where + ".content must not be empty");
    // These flags change where a token may match, so a token that sets one is refused; false, null
    // and absent all pass.
    for (const char* flag : {"lstrip", "rstrip", "single_word"}) {
      if (get_bool(impl, t, flag, false, where)) {
        impl.fail(where + " (" + show_token(content) + "): " + flag + " is not supported");
      }
    }
    const bool special = get_bool(impl, t, "special", false, where);
    // The default depends on `special`: an entry with "special": true and no "normalized" is
    // matched in the raw text, while a plain entry without the key is matched after normalisation.
    const bool normalised = get_bool(impl, t, "normalized", !special, where);
    out.push_back(RawAdded{std::move(content), static_cast<std::int32_t>(id->get<std::int64_t>()),
                           special, normalised});
  }
  return out;
}

// Reduces the "single" template to two id lists. Ids met before the sequence item go to prefix_ids
// and those after it to suffix_ids: with a special token of ids [2] followed by the sequence,
// prefix_ids becomes {2} and suffix_ids stays empty. Only the range of the ids is checked here, as
// added tokens are not in the tables yet.
void load_post_processor(Tokenizer::Impl& impl, const Json& p) {
  const std::string where = "post_processor";
  if (p.is_null()) return;
  if (!p.is_object()) impl.fail(where + " must be an object or null");
  const std::string type = get_string(impl, p, "type", where);
  if (type != "TemplateProcessing") impl.fail(where + " type '" + type + "' is not supported");
  const auto single = p.find("single");
  if (single == p.end() || !single->is_array()) impl.fail(where + ".single must be an array");
  const auto specials = p.find("special_tokens");
  bool seen_sequence = false;
  for (std::size_t i = 0; i < single->size(); ++i) {
    const std::string at = where + ".single[" + std::to_string(i) + "]";
    const Json& item = (*single)[i];
    if (!item.is_object()) impl.fail(at + " must be an object");
    if (item.contains("Sequence")) {
      if (seen_sequence) impl.fail(at + ": more than one sequence");
      seen_sequence = true;
      continue;
    }
    const auto sp = item.find("SpecialToken");
    if (sp == item.end() || !sp->is_object()) {
      impl.fail(at + " must hold \"SpecialToken\" or \"Sequence\"");
    }
    const std::string name = get_string(impl, *sp, "id", at + ".SpecialToken");
    // The lookup below uses operator[] on a const object, which must not be given a missing key,
    // so presence is settled first.
    if (specials == p.end() || !specials->is_object() || !specials->contains(name)) {
      impl.fail(at + ": special token " + show_token(name) + " is not in " + where +
                ".special_tokens");
    }
    const Json& entry = (*specials)[name];
    const auto ids = entry.is_object() ? entry.find("ids") : entry.end();
    if (!entry.is_object() || ids == entry.end() || !ids->is_array()) {
      impl.fail(where + ".special_tokens." + name + ".ids must be an array");
    }
    for (const Json& v : *ids) {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > kMaxId) {
        impl.fail(where + ".special_tokens." + name + ".ids must hold token ids");
      }
      (seen_sequence ? impl.suffix_ids : impl.prefix_ids)
          .push_back(static_cast<std::int32_t>(v.get<std::int64_t>()));
    }
  }
  // Without a sequence item there is no place for the text, and all ids would have landed in the
  // prefix.
  if (!seen_sequence) impl.fail(where + ".single has no sequence");
}

// One pass over tokenizer.json into a tokenizer's tables. The vocabulary and the merges
// (millions of entries) are read as they stream past; the small sections are kept as JSON
// and checked, like everything that refers across sections, once the file has been read.
class TokenizerReader {
 public:
  // Initialisation follows the order of the member declarations: impl_ must come before t_, which
  // is bound to the object it owns.
  TokenizerReader(std::string_view json_text, std::string_view origin)
      : impl_(std::make_unique<Tokenizer::Impl>()), t_(*impl_), in_(json_text, origin) {
    t_.origin = std::string(origin);
    // The array starts as zeros, and 0 is a valid id, so "no such token" has to be written in
    // explicitly.
    t_.byte_ids.fill(-1);
  }

  // Call once: it gives impl_ away. The order matters. check_model comes first so that the lookups
  // after it have a vocabulary. Added tokens go in before the post-processor's ids are checked,
  // because those ids may belong to added tokens.
  std::unique_ptr<Tokenizer::Impl> read() {
    read_top_level();
    check_model();
    load_normaliser(t_, normaliser_, "normalizer");
    load_pre_tokeniser(t_, pre_tokeniser_);
    load_decoder(t_, decoder_, "decoder");
    load_post_processor(t_, post_processor_);
    resolve_unknown_token();
    find_byte_tokens();
    resolve_deferred_merges();
    add_added_tokens();
    check_post_processor_ids();
    // Only the pointer moves; the Impl stays where it is on the heap. The vocabulary index holds
    // the address of the Impl's arena string, so it remains valid.
    return std::move(impl_);
  }

 private:
  // A key met twice in one object is refused: which of the two counts is not defined.
  void once(std::vector<std::string>& seen, std::string_view name, std::string_view where) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      in_.fail(std::string(where) + " lists \"" + std::string(name) + "\" twice");
    }
    seen.emplace_back(name);
  }

  void read_top_level() {
    std::vector<std::string> seen;
    in_.begin_object("the top level");
    while (in_.next_key(scratch_, key_)) {
      // A copy is needed: key_ is a view, and read_model and read_vocab overwrite both it and
      // scratch_ while this name is still in use.
      const std::string name(key_);
      once(seen, name, "the top level");
      if (name == "model") {
        read_model();
      } else if (name == "added_tokens") {
        // skip_value steps over the section and returns its raw text, so just this part is built
        // as a JSON tree.
        added_ = load_added(t_, parse_small(t_, in_.skip_value(), "added_tokens"));
      } else if (name == "normalizer") {
        normaliser_ = parse_small(t_, in_.skip_value(), "normalizer");
      } else if (name == "pre_tokenizer") {
        pre_tokeniser_ = parse_small(t_, in_.skip_value(), "pre_tokenizer");
      } else if (name == "post_processor") {
        post_processor_ = parse_small(t_, in_.skip_value(), "post_processor");
      } else if (name == "decoder") {
        decoder_ = parse_small(t_, in_.skip_value(), "decoder");
      } else if (name == "truncation" || name == "padding") {
        // Both settings are accepted only as null; a configured one stops the load instead of
        // being dropped silently.
        if (!parse_small(t_, in_.skip_value(), name).is_null()) t_.fail(name + " is not supported");
      } else {
        in_.skip_value();
      }
    }
    in_.finish();
  }

  void read_model() {
    seen_model_ = true;
    std::vector<std::string> seen;
    in_.begin_object("model");
    while (in_.next_key(scratch_, key_)) {
      const std::string field(key_);
      once(seen, field, "model");
      if (field == "vocab") {
        read_vocab();
      } else if (field == "merges") {
        read_merges();
      } else if (field == "type") {
        model_type_ = std::string(in_.read_string(scratch_, "model.type"));
      } else if (field == "unk_token") {
        // Null means the same as an absent key. has_unk_ stays false and unk_id keeps its -1.
        if (in_.peek() == JsonCursor::Kind::null) {
          in_.skip_value();
        } else {
          unk_token_ = std::string(in_.read_string(scratch_, "model.unk_token"));
          has_unk_ = true;
        }
      } else {
        read_model_option(field);
      }
    }
  }

  void read_vocab() {
    seen_vocab_ = true;
    in_.begin_object("model.vocab");
    while (in_.next_key(scratch_, key_)) {
      // Taken before the id is read, so that a duplicate id is reported at this entry and not
      // after it.
      const std::size_t at = in_.offset();
      // The arena gets its own copy of the key, and the table keeps an offset instead of a
      // pointer, which stays right when the arena grows and moves.
      const TextSpan span{t_.store(key_), static_cast<std::uint32_t>(key_.size())};
      const auto id = static_cast<std::int32_t>(in_.read_integer("a vocabulary id", 0, kMaxId));
      // Ids may come in any order and leave gaps. If the first entry has id 5, the table grows to
      // six spans, and 0 to 4 keep kNoText until an entry claims them.
      if (static_cast<std::size_t>(id) >= t_.model_text.size()) {
        t_.model_text.resize(static_cast<std::size_t>(id) + 1);
      }
      if (t_.model_text[static_cast<std::size_t>(id)].offset != kNoText) {
        in_.fail_at(at, "model.vocab gives id " + std::to_string(id) + " to two tokens");
      }
      t_.model_text[static_cast<std::size_t>(id)] = span;
      // Lists the ids in use, so that building the index does not visit the gaps.
      vocab_ids_.push_back(id);
    }
    // Built once, after the last entry, because build sizes its slots from the number of ids and
    // adds nothing afterwards. Later appends to the arena do no harm: the slots hold offsets.
    t_.vocab.build(t_.arena, t_.model_text, vocab_ids_);
    // A starting size that saves rehashing while merges stream in. With 100,000 tokens it asks for
    // 200,000 pairs, and the table takes 524,288 slots. It is no limit, since insert grows the
    // table when needed.
    t_.merges.reserve(vocab_ids_.size() * 2);
    vocab_ready_ = true;
  }

  // A model without merges is valid: every token is then one code point.
  void read_merges() {
    in_.begin_array("model.merges");
    while (in_.next_element()) {
      const std::string what = "merge " + std::to_string(merge_count_);
      if (in_.peek() == JsonCursor::Kind::string) {
        // Older form: "left right".
        const std::size_t at = in_.offset();
        const std::string_view both = in_.read_string(scratch_, what);
        const std::size_t space = both.find(' ');
        // After the search for any space at all, these reject an empty left part, an empty right
        // part and a second space. "ab c" has its space at 2 and gives "ab" and "c".
        if (space == std::string_view::npos || space == 0 || space + 1 == both.size() ||
            both.find(' ', space + 1) != std::string_view::npos) {
          in_.fail_at(at, what + " must be two tokens separated by one space");
        }
        add_merge(both.substr(0, space), both.substr(space + 1));
      } else {
        in_.begin_array(what);
        std::string_view parts[2];
        int count = 0;
        while (in_.next_element()) {
          // Tested before the read, so a third element never writes past the two-entry array.
          if (count == 2) in_.fail(what + " must be a pair of tokens");
          // The parts are views that may point into the buffer passed in, so each gets its own;
          // sharing one would let the second read overwrite the first part.
          parts[count] = in_.read_string(count == 0 ? scratch_ : scratch2_, what);
          ++count;
        }
        if (count != 2) in_.fail(what + " must be a pair of tokens");
        add_merge(parts[0], parts[1]);
      }
    }
  }

  // The model's remaining settings: the ones this tokenizer honours, and the ones it can
  // only accept at their neutral value.
  void read_model_option(const std::string& field) {
    const std::string_view raw = in_.skip_value();
    // Parsed even when the field is none of those below, so an unknown option must still be valid
    // JSON, but its value is otherwise ignored.
    const Json value = parse_small(t_, raw, "model." + field);
    const auto flag = [&](bool& target) {
      if (!value.is_null() && !value.is_boolean()) t_.fail("model." + field + " must be true or false");
      // Null counts as false.
      target = value.is_boolean() && value.get<bool>();
    };
    if (field == "byte_fallback") {
      flag(t_.byte_fallback);
    } else if (field == "fuse_unk") {
      flag(t_.fuse_unk);
    } else if (field == "ignore_merges") {
      flag(t_.ignore_merges);
    } else if (field == "dropout") {
      // Zero is accepted as 0 or 0.0 and means the same as null: no merge is dropped at random.
      if (!value.is_null() && !(value.is_number() && value.get<double>() == 0.0)) {
        t_.fail("model.dropout is not supported");
      }
    } else if (field == "continuing_subword_prefix" || field == "end_of_word_suffix") {
      if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
        t_.fail("model." + field + " is not supported");
      }
    }
  }

  // Merges are resolved to ids as they are read once the vocabulary is indexed; a file that
  // lists "merges" before "vocab" has them kept as text until then.
  void add_merge(std::string_view left, std::string_view right) {
    // Keeps the counter from wrapping round; a wrapped counter would hand out ranks already in
    // use.
    if (merge_count_ == 0xFFFFFFF0u) in_.fail("model.merges is too large");
    // The rank is the merge's position in the list, starting at 0.
    const std::uint32_t rank = merge_count_++;
    if (vocab_ready_) {
      resolve_merge(left, right, rank);
      return;
    }
    // The views point at buffers that the next read reuses, so the bytes are copied. Two spans are
    // pushed per merge, left then right, and resolve_deferred_merges relies on that pairing.
    for (const std::string_view part : {left, right}) {
      if (merge_arena_.size() + part.size() > 0xFFFFFFF0u) in_.fail("model.merges is too large");
      merge_parts_.push_back(TextSpan{static_cast<std::uint32_t>(merge_arena_.size()),
                                      static_cast<std::uint32_t>(part.size())});
      merge_arena_.append(part);
    }
  }

  // Looks up three texts: both parts and their concatenation. For "th" and "e" the vocabulary must
  // also hold "the", whose id becomes the merged id. Needs a built index, because an empty one
  // answers -1 for any text and the merge would be refused.
  void resolve_merge(std::string_view left, std::string_view right, std::uint32_t rank) {
    const std::int32_t left_id = t_.vocab.find(left);
    const std::int32_t right_id = t_.vocab.find(right);
    if (left_id < 0 || right_id < 0) {
      t_.fail("merge " + std::to_string(rank) + ": token " +
              show_token(left_id < 0 ? left : right) + " is not in the vocabulary");
    }
    // joined_ is a member so that its capacity is reused from one merge to the next.
    joined_.assign(left);
    joined_.append(right);
    const std::int32_t merged = t_.vocab.find(joined_);
    if (merged < 0) {
      t_.fail("merge " + std::to_string(rank) + ": the merged token " + show_token(joined_) +
              " is not in the vocabulary");
    }
    t_.merges.insert(left_id, right_id, rank, merged);
  }

  // Does nothing if the vocabulary came first. "merges" and "vocab" are each read at most once, so
  // either all merges were deferred or none. That is why i / 2 gives back the original rank: spans
  // 6 and 7 belong to merge 3.
  void resolve_deferred_merges() {
    const std::string_view arena(merge_arena_);
    for (std::size_t i = 0; i < merge_parts_.size(); i += 2) {
      resolve_merge(arena.substr(merge_parts_[i].offset, merge_parts_[i].length),
                    arena.substr(merge_parts_[i + 1].offset, merge_parts_[i + 1].length),
                    static_cast<std::uint32_t>(i / 2));
    }
  }

  // Runs after the whole file is read because keys may come in any order. An empty type also
  // stands for a missing one, hence the separate message.
  void check_model() const {
    if (!seen_model_) t_.fail("the file has no \"model\"");
    if (model_type_ != "BPE") {
      t_.fail(model_type_.empty() ? std::string("model.type must be \"BPE\"")
                                  : "model type '" + model_type_ + "' is not supported");
    }
    if (!seen_vocab_) t_.fail("model has no \"vocab\"");
  }

  // The unknown token must be in the model's own vocabulary; being listed under "added_tokens"
  // alone is not enough.
  void resolve_unknown_token() {
    if (!has_unk_) return;
    t_.unk_id = t_.vocab.find(unk_token_);
    if (t_.unk_id < 0) {
      t_.fail("model.unk_token " + show_token(unk_token_) + " is not in the vocabulary");
    }
  }

  void find_byte_tokens() {
    for (int b = 0; b < 256; ++b) {
      char name[8];
      // Two upper-case hex digits: byte 10 gives "<0x0A>". That is six characters plus the
      // terminator, which fits the buffer. A byte without such a token gets -1 from the lookup.
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      t_.byte_ids[static_cast<std::size_t>(b)] = t_.vocab.find(name);
    }
  }

  // Added tokens: ids may lie beyond the vocabulary (Gemma 3's <image_soft_token>).
  void add_added_tokens() {
    // Starts from a copy, so that added tokens change what an id decodes to while model_text keeps
    // the vocabulary's own entries.
    t_.id_text = t_.model_text;
    for (const RawAdded& a : added_) {
      const auto id = static_cast<std::size_t>(a.id);
      // With a vocabulary of ids 0 to 9 and an added id 12, the table grows to 13 entries, and 10
      // and 11 stay marked kNoText.
      if (id >= t_.id_text.size()) t_.id_text.resize(id + 1);
      const auto previous = t_.added_ids.find(a.content);
      // The same text listed again with the same id is accepted; only a differing id is a
      // contradiction.
      if (previous != t_.added_ids.end() && previous->second != a.id) {
        t_.fail("added token " + show_token(a.content) + " is listed with two ids");
      }
      t_.id_text[id] = TextSpan{t_.store(a.content), static_cast<std::uint32_t>(a.content.size())};
      t_.added_ids[a.content] = a.id;
      (a.normalised ? t_.normalised_added : t_.raw_added).add(a.content, a.id);
    }
    // Sized after the loop, when id_text has its final length. The flags therefore need a second
    // pass over the added tokens.
    t_.special.assign(t_.id_text.size(), 0);
    for (const RawAdded& a : added_) {
      if (a.special) t_.special[static_cast<std::size_t>(a.id)] = 1;
    }
  }

  void check_post_processor_ids() const {
    for (const std::vector<std::int32_t>* ids : {&t_.prefix_ids, &t_.suffix_ids}) {
      for (const std::int32_t id : *ids) {
        // Being inside the table is not enough, since gaps have no text. With ids 0 to 9 and 12 in
        // use, 12 passes, 11 fails on kNoText and 13 fails on the size.
        if (static_cast<std::size_t>(id) >= t_.id_text.size() ||
            t_.id_text[static_cast<std::size_t>(id)].offset == kNoText) {
          t_.fail("post_processor names token id " + std::to_string(id) + ", which does not exist");
        }
      }
    }
  }

  std::unique_ptr<Tokenizer::Impl> impl_;
  // Refers to the object impl_ owns at construction, and stays bound to it after read() has handed
  // ownership to the caller.
  Tokenizer::Impl& t_;
  JsonCursor in_;
  std::string scratch_;
  std::string scratch2_;
  // The current key, as a view: valid only until the next read, so copy or store it before reading
  // on.
  std::string_view key_;

  std::vector<std::int32_t> vocab_ids_;
  bool vocab_ready_ = false;
  // Merges read so far, which is also the rank the next one gets.
  std::uint32_t merge_count_ = 0;
  std::vector<TextSpan> merge_parts_;  // two per deferred merge, in `merge_arena_`
  std::string merge_arena_;
  std::string joined_;

  bool seen_model_ = false;
  bool seen_vocab_ = false;
  std::string model_type_;
  std::string unk_token_;
  bool has_unk_ = false;
  std::vector<RawAdded> added_;
  // These four start as null, which the loaders treat as nothing to do, so an absent section
  // behaves like an explicit null.
  Json normaliser_;
  Json pre_tokeniser_;
  Json post_processor_;
  Json decoder_;
};

}  // namespace

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  // Mapped, read in at once: a 33 MB file is neither zero-filled nor copied.
  const FileMapping file(
      path, {.what = "the tokenizer file", .populate = true, .max_bytes = kMaxFileBytes});
  // The mapping has to last only for this call, because the tables copy the texts they keep into
  // the arena.
  return from_json_text(file.text(), path.string());
}

// Neither view is needed after the return: the origin and the token texts are copied into the
// Impl, which passes from the temporary reader to the new tokenizer.
Tokenizer Tokenizer::from_json_text(std::string_view json_text, std::string_view origin) {
  return Tokenizer(TokenizerReader(json_text, origin).read());
}

}  // namespace tovrin::vlm
