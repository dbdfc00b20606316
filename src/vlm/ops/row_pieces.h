#pragma once
// How a one-row product (y = x W^T for a single x) shares a weight's rows among threads.

#include <algorithm>
#include <cstdint>

#include "vlm/ops/threads.h"
#include "vlm/ops/work_sharing.h"

namespace tovrin::vlm {

// Rows of the weight per piece: 0.3 to 2.6 MB of float32 weights (half that in bfloat16) for
// this model's layers, large enough to stream well, small enough to share out evenly.
inline constexpr std::int64_t kRowsPerPiece = 64;

// Calls body(first_row, rows) for every piece of n rows, on a team of `threads` that take
// pieces as they finish the previous one.
template <typename Body>
void for_each_row_piece(std::int64_t n, std::int64_t threads, const Body& body) {
  const auto pieces = (n + kRowsPerPiece - 1) / kRowsPerPiece;
  for_each_item(pieces, threads, [&](std::int64_t piece) {
    const auto first = piece * kRowsPerPiece;
    body(first, std::min(kRowsPerPiece, n - first));
  });
}

// The same on the streaming team: a one-row product reads its weight once, so threads beyond
// those that read memory at its full rate would only wait. Pieces that come between products
// take the compute team instead (the form above), since a team of another size ends and
// starts threads of the pool.
template <typename Body>
void for_each_row_piece(std::int64_t n, const Body& body) {
  for_each_row_piece(n, bandwidth_threads(), body);
}

}  // namespace tovrin::vlm
