/*
 * Parses and prints the K/N option and decides from a clip's file name alone which part it falls
 * into. in_shard reduces the path to its last component, shard_of hashes that and maps it to a
 * part number, and no state is kept between calls.
 */
#include "tovrin/cluster/shard.h"

#include <charconv>

#include "tovrin/report/reporting.h"
#include "util/errors.h"

namespace tovrin {

namespace {

// A whole number of at most 6 digits without sign, spaces or leading zeros: no reading of
// "1/+3" or "01/3" that the user did not mean.
bool read_count(std::string_view text, int& value) {
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "2x" reads as 2 and is caught by comparing the end
  // pointer.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Shard parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  Shard shard;
  if (slash == std::string_view::npos || !read_count(text.substr(0, slash), shard.index) ||
      !read_count(text.substr(slash + 1), shard.count)) {
    throw ValueError("--shard needs K/N with whole numbers, such as 2/3, not '" +
                     std::string(text) + "'");
  }
  if (shard.count < 1 || shard.index < 1 || shard.index > shard.count) {
    throw ValueError("--shard K/N needs 1 <= K <= N, not '" + std::string(text) + "'");
  }
  return shard;
}

std::string shard_text(const Shard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

std::uint64_t shard_hash(std::string_view file_name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : file_name) {
    // Where char is signed, a byte above 127 would sign-extend and change the hash, so it is
    // widened unsigned.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

int shard_of(std::string_view file_name, int count) {
  if (count <= 1) return 1;
  // With a count of 3 the remainders 0 to 2 become parts 1 to 3.
  return static_cast<int>(shard_hash(file_name) % static_cast<std::uint64_t>(count)) + 1;
}

bool in_shard(const std::filesystem::path& clip, const Shard& shard) {
  return shard_of(path_text(clip.filename()), shard.count) == shard.index;
}

}  // namespace tovrin
