// Encoding: added tokens first, then normalisation, the pre-tokeniser's split and BPE over
// code points with byte fallback.
#include <queue>
#include <utility>

#include "util/text.h"
#include "vlm/text/tokenizer_tables.h"

namespace tovrin::vlm {

using namespace detail;

namespace {

struct Symbol {
  std::int32_t id;
  std::int32_t prev;
  std::int32_t next;
  bool alive;
};

struct Candidate {
  std::uint32_t rank;
  std::int32_t pos;
  bool operator>(const Candidate& other) const {
    return rank != other.rank ? rank > other.rank : pos > other.pos;
  }
};

}  // namespace

void Tokenizer::Impl::bpe_word(std::string_view word, std::vector<std::int64_t>& out) const {
  if (word.empty()) return;
  if (ignore_merges) {
    const std::int32_t whole = vocab.find(word);
    if (whole >= 0) {
      out.push_back(whole);
      return;
    }
  }
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  const auto push = [&](std::int32_t id) {
    const auto index = static_cast<std::int32_t>(symbols.size());
    symbols.push_back(Symbol{id, index - 1, -1, true});
    if (index > 0) symbols[static_cast<std::size_t>(index) - 1].next = index;
  };
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    decode_utf8(word, pos);  // the text was checked to be UTF-8 before
    const std::string_view ch = word.substr(start, pos - start);
    const std::int32_t id = vocab.find(ch);
    if (id >= 0) {
      push(id);
      continue;
    }
    if (byte_fallback) {
      bool all = true;
      for (const char b : ch) all = all && byte_ids[static_cast<unsigned char>(b)] >= 0;
      if (all) {
        for (const char b : ch) push(byte_ids[static_cast<unsigned char>(b)]);
        continue;
      }
    }
    if (unk_id < 0) {
      fail("the text holds " + show_token(ch) +
           ", which is not in the vocabulary, and there is no unknown token");
    }
    if (fuse_unk && !symbols.empty() && symbols.back().id == unk_id) continue;
    push(unk_id);
  }

  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const auto* m = merges.find(symbols[i].id, symbols[i + 1].id)) {
      queue.push(Candidate{m->rank, static_cast<std::int32_t>(i)});
    }
  }
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
    if (!left.alive || left.next < 0) continue;
    Symbol& right = symbols[static_cast<std::size_t>(left.next)];
    const auto* m = merges.find(left.id, right.id);
    if (m == nullptr || m->rank != top.rank) continue;  // stale: a neighbour changed
    left.id = m->merged;
    right.alive = false;
    left.next = right.next;
    if (left.next >= 0) symbols[static_cast<std::size_t>(left.next)].prev = top.pos;
    if (left.prev >= 0) {
      if (const auto* p = merges.find(symbols[static_cast<std::size_t>(left.prev)].id, left.id)) {
        queue.push(Candidate{p->rank, left.prev});
      }
    }
    if (left.next >= 0) {
      if (const auto* n = merges.find(left.id, symbols[static_cast<std::size_t>(left.next)].id)) {
        queue.push(Candidate{n->rank, top.pos});
      }
    }
  }
  for (std::int32_t i = 0; i >= 0 && i < static_cast<std::int32_t>(symbols.size());
       i = symbols[static_cast<std::size_t>(i)].next) {
    out.push_back(symbols[static_cast<std::size_t>(i)].id);
  }
}

void Tokenizer::Impl::encode_normalised(std::string_view piece,
                                        std::vector<std::int64_t>& out) const {
  if (!has_split) {
    bpe_word(piece, out);
    return;
  }
  std::size_t start = 0;
  while (start < piece.size()) {
    const std::size_t hit = piece.find(split_pattern, start);
    if (hit == std::string_view::npos) {
      bpe_word(piece.substr(start), out);
      return;
    }
    const std::size_t after = hit + split_pattern.size();
    switch (split_behaviour) {
      case SplitBehaviour::removed:
        bpe_word(piece.substr(start, hit - start), out);
        start = after;
        break;
      case SplitBehaviour::isolated:
        bpe_word(piece.substr(start, hit - start), out);
        bpe_word(piece.substr(hit, split_pattern.size()), out);
        start = after;
        break;
      case SplitBehaviour::merged_with_previous:
        bpe_word(piece.substr(start, after - start), out);
        start = after;
        break;
      case SplitBehaviour::merged_with_next: {
        bpe_word(piece.substr(start, hit - start), out);
        // The delimiter opens the next piece.
        const std::size_t next = piece.find(split_pattern, after);
        const std::size_t end = next == std::string_view::npos ? piece.size() : next;
        bpe_word(piece.substr(hit, end - hit), out);
        start = end;
        break;
      }
    }
  }
}

void Tokenizer::Impl::encode_piece(std::string_view raw, std::vector<std::int64_t>& out) const {
  std::string text(raw);
  for (const NormaliserStep& step : normaliser) {
    if (step.kind == NormaliserStep::Kind::replace) {
      replace_all(text, step.pattern, step.content);
    } else if (!text.empty()) {
      text.insert(0, step.content);
    }
  }
  if (normalised_added.empty()) {
    encode_normalised(text, out);
    return;
  }
  normalised_added.split(text, [&](std::string_view part, std::int32_t id) {
    if (id >= 0) {
      out.push_back(id);
    } else {
      encode_normalised(part, out);
    }
  });
}

std::vector<std::int64_t> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!is_valid_utf8(text)) throw ValueError("The text to tokenise is not valid UTF-8.");
  const Impl& t = *impl_;
  std::vector<std::int64_t> out;
  out.reserve(text.size() / 3 + 8);
  if (add_special_tokens) out.insert(out.end(), t.prefix_ids.begin(), t.prefix_ids.end());
  t.raw_added.split(text, [&](std::string_view piece, std::int32_t id) {
    if (id >= 0) {
      out.push_back(id);
    } else {
      t.encode_piece(piece, out);
    }
  });
  if (add_special_tokens) out.insert(out.end(), t.suffix_ids.begin(), t.suffix_ids.end());
  return out;
}

}  // namespace tovrin::vlm
