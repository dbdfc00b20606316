#pragma once
// How far a result lies from a reference tensor: the largest absolute difference and the
// root-mean-square difference relative to the reference's own size.

#include <gtest/gtest.h>
#include <torch/types.h>

namespace tovrin::testing {

struct Distance {
  double max_abs = 0;
  double relative_rms = 0;
};

inline Distance distance(const at::Tensor& got, const at::Tensor& want) {
  EXPECT_EQ(got.sizes(), want.sizes());
  if (got.sizes() != want.sizes()) return {1e9, 1e9};
  const auto a = got.to(at::kDouble);
  const auto b = want.to(at::kDouble);
  const auto diff = a - b;
  return {diff.abs().max().item<double>(),
          (diff.pow(2).mean().sqrt() / b.pow(2).mean().sqrt()).item<double>()};
}

}  // namespace tovrin::testing
