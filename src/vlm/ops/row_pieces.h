#pragma once
// How a one-row product (y = x W^T for a single x) shares a weight's rows among threads.

#include <algorithm>
#include <cstdint>

#include "vlm/ops/threads.h"
#include "vlm/ops/work_sharing.h"

namespace tovrin::vlm {

// Rows of the weight per piece, at most: 0.3 to 2.6 MB of float32 weights (half that in
// bfloat16) for this model's layers, large enough to stream well.
inline constexpr std::int64_t kRowsPerPiece = 64;

// Pieces per thread, at least, while a piece keeps 16 rows or more: a decoding step's
// smaller weights (1,024 rows) in pieces of 64 would give 8 threads two pieces each, and the
// step would end with most of them waiting for the last piece.
inline constexpr std::int64_t kPiecesPerThread = 8;

// Calls body(first_row, rows) for every piece of n rows, on a team of `threads` that take
// pieces as they finish the previous one.
template <typename Body>
void for_each_row_piece(std::int64_t n, std::int64_t threads, const Body& body) {
  const auto wanted = (n + threads * kPiecesPerThread - 1) / (threads * kPiecesPerThread);
  const auto rows = std::clamp<std::int64_t>((wanted + 15) / 16 * 16, 16, kRowsPerPiece);
  const auto pieces = (n + rows - 1) / rows;
  for_each_item(pieces, threads, [&](std::int64_t piece) {
    const auto first = piece * rows;
    body(first, std::min(rows, n - first));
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
