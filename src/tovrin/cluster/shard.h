#pragma once
// Splitting one folder's clips between machines: part K of N takes the clips whose file name
// hashes to K, so every machine decides alone, and adding clips never moves the others.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin {

struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N

  bool operator==(const Shard&) const = default;
};

// "K/N" with 1 <= K <= N; throws ValueError with a one-line reason otherwise.
Shard parse_shard(std::string_view text);
std::string shard_text(const Shard& shard);

// FNV-1a (64 bit) of the file name's bytes: the same on every machine, compiler and run.
std::uint64_t shard_hash(std::string_view file_name);

// The part (1..count) that the clip with this file name belongs to.
int shard_of(std::string_view file_name, int count);

bool in_shard(const std::filesystem::path& clip, const Shard& shard);

}  // namespace tovrin
