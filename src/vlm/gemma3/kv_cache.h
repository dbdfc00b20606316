#pragma once
// Keys and values of the positions already seen, per decoder layer. Global layers keep every
// position; sliding-window layers keep a ring of exactly `sliding_window` slots, which after
// a new position is written holds that position and the window - 1 before it: all the keys
// the layer may attend to.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "vlm/gemma3/config.h"

namespace tovrin::vlm {

class KvCache {
 public:
  // `capacity`: the most positions the sequence will reach (prompt plus new tokens).
  KvCache(const Gemma3TextConfig& config, std::int64_t capacity, at::ScalarType dtype,
          at::Device device);

  // Positions seen so far (the position of the next token).
  std::int64_t length() const { return length_; }
  std::int64_t capacity() const { return capacity_; }

  struct Layer {
    at::Tensor keys;          // [kv heads, slots, head dim]
    at::Tensor values;        // [kv heads, slots, head dim]
    std::int64_t window = 0;  // 0 for a global layer
  };
  Layer& layer(std::int64_t i) { return layers_.at(static_cast<std::size_t>(i)); }

  // Stores keys/values [kv heads, T, head dim] of positions length() .. length() + T - 1.
  void store(std::int64_t layer, const at::Tensor& keys, const at::Tensor& values);
  // Number of slots of `layer` that hold attendable positions once `position` is stored.
  std::int64_t live_slots(std::int64_t layer, std::int64_t position) const;
  // Called once every layer has stored the step's T positions.
  void advance(std::int64_t count);

  std::int64_t bytes() const;

 private:
  std::vector<Layer> layers_;
  std::int64_t capacity_;
  std::int64_t length_ = 0;
};

}  // namespace tovrin::vlm
