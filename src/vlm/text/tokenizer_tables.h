#pragma once
// The tokenizer's tables, shared by its loader (tokenizer_load.cpp), its encoder
// (tokenizer_bpe.cpp) and its decoder (tokenizer.cpp): token texts in one arena, the
// vocabulary and merge indexes over them, the added-token matcher and the pipeline steps a
// tokenizer.json asks for. Only the tokenizer's own files include it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/errors.h"
#include "vlm/text/tokenizer.h"

namespace tovrin::vlm {

namespace detail {

// Ids are kept as int32 internally; the limit keeps id tables small whatever a file says.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 24) - 1;
constexpr std::uint32_t kNoText = 0xFFFFFFFFu;

struct TextSpan {
  std::uint32_t offset = kNoText;
  std::uint32_t length = 0;
};

// Token text -> id over texts kept in one arena (open addressing, linear probing). Each
// slot keeps the full hash and the first eight bytes of its text, so most probes never
// touch the arena: loading resolves ~1.5 million merge texts, and cache misses dominate.
class TokenIndex {
 public:
  static std::uint64_t hash(std::string_view text) {
    // FNV-1a, then a final mix so that linear probing sees spread-out low bits.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
  }

  void build(const std::string& arena, const std::vector<TextSpan>& spans,
             const std::vector<std::int32_t>& ids) {
    std::size_t capacity = 16;
    while (capacity < ids.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    arena_ = &arena;
    for (const std::int32_t id : ids) {
      const TextSpan& s = spans[static_cast<std::size_t>(id)];
      const std::string_view text = std::string_view(arena).substr(s.offset, s.length);
      const std::uint64_t h = hash(text);
      std::size_t slot = h & mask_;
      while (slots_[slot].id >= 0) slot = (slot + 1) & mask_;
      slots_[slot] = Slot{h, head(text), s.offset, s.length, id};
    }
  }

  std::int32_t find(std::string_view text) const { return find(text, hash(text)); }

  std::int32_t find(std::string_view text, std::uint64_t h) const {
    if (slots_.empty()) return -1;
    const std::uint64_t first = head(text);
    std::size_t slot = h & mask_;
    while (true) {
      const Slot& s = slots_[slot];
      if (s.id < 0) return -1;
      if (s.hash == h && s.length == text.size() && s.head == first &&
          (s.length <= 8 ||
           std::string_view(*arena_).substr(s.offset + 8, s.length - 8) == text.substr(8))) {
        return s.id;
      }
      slot = (slot + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t head = 0;  // first eight bytes, zero-padded
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t id = -1;
  };

  static std::uint64_t head(std::string_view text) {
    std::uint64_t v = 0;
    std::memcpy(&v, text.data(), std::min<std::size_t>(text.size(), 8));
    return v;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  const std::string* arena_ = nullptr;
};

// (left id, right id) -> (rank, merged id).
class MergeTable {
 public:
  struct Entry {
    std::uint64_t key = kEmpty;
    std::uint32_t rank = 0;
    std::int32_t merged = 0;
  };

  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    if (capacity <= entries_.size()) return;
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    size_ = 0;
    for (const Entry& e : old) {
      if (e.key != kEmpty) place(e);
    }
  }

  // A pair listed twice keeps its last rank, as the reference does.
  void insert(std::int32_t left, std::int32_t right, std::uint32_t rank, std::int32_t merged) {
    if ((size_ + 1) * 2 > entries_.size()) reserve(std::max<std::size_t>(size_ + 1, size_ * 2));
    place(Entry{make_key(left, right), rank, merged});
  }

  const Entry* find(std::int32_t left, std::int32_t right) const {
    if (entries_.empty()) return nullptr;
    const std::uint64_t key = make_key(left, right);
    std::size_t slot = hash(key) & mask_;
    while (true) {
      const Entry& e = entries_[slot];
      if (e.key == key) return &e;
      if (e.key == kEmpty) return nullptr;
      slot = (slot + 1) & mask_;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::uint64_t make_key(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
  }
  static std::size_t hash(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }

  void place(const Entry& entry) {
    std::size_t slot = hash(entry.key) & mask_;
    while (entries_[slot].key != kEmpty && entries_[slot].key != entry.key) {
      slot = (slot + 1) & mask_;
    }
    if (entries_[slot].key == kEmpty) ++size_;
    entries_[slot] = entry;
  }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Finds added tokens leftmost-longest: at each position the longest token starting there.
class AddedMatcher {
 public:
  void add(const std::string& content, std::int32_t id) {
    tokens_[content] = id;
    auto& lengths = lengths_by_first_byte_[static_cast<unsigned char>(content[0])];
    if (std::find(lengths.begin(), lengths.end(), content.size()) == lengths.end()) {
      lengths.push_back(content.size());
      std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
  }

  bool empty() const { return tokens_.empty(); }

  // Calls piece(text, -1) for text between tokens and piece(text, id) for each token.
  template <typename F>
  void split(std::string_view text, F&& piece) const {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto& lengths = lengths_by_first_byte_[static_cast<unsigned char>(text[i])];
      std::size_t hit_length = 0;
      std::int32_t hit_id = -1;
      for (const std::size_t length : lengths) {
        if (i + length > text.size()) continue;
        const auto it = tokens_.find(text.substr(i, length));
        if (it != tokens_.end()) {
          hit_length = length;
          hit_id = it->second;
          break;
        }
      }
      if (hit_id < 0) {
        ++i;
        continue;
      }
      if (i > start) piece(text.substr(start, i - start), -1);
      piece(text.substr(i, hit_length), hit_id);
      i += hit_length;
      start = i;
    }
    if (start < text.size()) piece(text.substr(start), -1);
  }

 private:
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> tokens_;
  std::array<std::vector<std::size_t>, 256> lengths_by_first_byte_;
};

enum class SplitBehaviour { removed, isolated, merged_with_previous, merged_with_next };

struct NormaliserStep {
  enum class Kind { replace, prepend } kind = Kind::replace;
  std::string pattern;  // replace only
  std::string content;
};

struct DecoderStep {
  enum class Kind { replace, byte_fallback, fuse } kind = Kind::replace;
  std::string pattern;
  std::string content;
};

// Replaces every occurrence of `pattern` in `text` by `content`.
void replace_all(std::string& text, std::string_view pattern, std::string_view content);

// "<0xAB>" -> 0xAB, else -1 (the decoder's byte-token form; hex digits in either case).
int byte_token_value(std::string_view token);

// A token text as messages show it: quoted, at most 60 bytes, control characters escaped.
std::string show_token(std::string_view text);

}  // namespace detail

struct Tokenizer::Impl {
  using TextSpan = detail::TextSpan;
  using TokenIndex = detail::TokenIndex;
  using MergeTable = detail::MergeTable;
  using AddedMatcher = detail::AddedMatcher;
  using TextHash = detail::TextHash;
  using NormaliserStep = detail::NormaliserStep;
  using DecoderStep = detail::DecoderStep;
  using SplitBehaviour = detail::SplitBehaviour;

  std::string origin;
  std::string arena;
  std::vector<TextSpan> model_text;   // by id: the vocabulary's entry
  std::vector<TextSpan> id_text;      // by id: what decode shows (added tokens first)
  std::vector<std::uint8_t> special;  // by id
  TokenIndex vocab;
  MergeTable merges;
  AddedMatcher raw_added;         // matched in the text as given
  AddedMatcher normalised_added;  // matched after normalisation
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> added_ids;
  std::vector<NormaliserStep> normaliser;
  bool has_split = false;
  std::string split_pattern;
  SplitBehaviour split_behaviour = SplitBehaviour::merged_with_previous;
  bool byte_fallback = false;
  bool fuse_unk = false;
  bool ignore_merges = false;
  std::int32_t unk_id = -1;
  std::array<std::int32_t, 256> byte_ids{};
  std::vector<DecoderStep> decoder;
  std::vector<std::int32_t> prefix_ids;
  std::vector<std::int32_t> suffix_ids;

  [[noreturn]] void fail(const std::string& message) const {
    throw ValueError(origin + ": " + message);
  }

  std::string_view text_of(const TextSpan& s) const {
    return std::string_view(arena).substr(s.offset, s.length);
  }

  std::uint32_t store(std::string_view text) {
    if (arena.size() + text.size() > 0xFFFFFFF0u) fail("token texts are too large");
    const auto offset = static_cast<std::uint32_t>(arena.size());
    arena.append(text);
    return offset;
  }

  void bpe_word(std::string_view word, std::vector<std::int64_t>& out) const;
  void encode_normalised(std::string_view piece, std::vector<std::int64_t>& out) const;
  void encode_piece(std::string_view raw, std::vector<std::int64_t>& out) const;
};

}  // namespace tovrin::vlm
