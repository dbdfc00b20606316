// Split products must equal the whole product whatever the shape: the tile boundaries (short
// prompts cut by columns, longer inputs on both sides), the one-row path and strided operands
// are where a split goes wrong.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

struct Shape {
  std::int64_t m, n, k;
  bool bias;
  bool transposed_weight;  // W given as the transpose of a stored [K, N] matrix
};

class SplitProduct : public ::testing::TestWithParam<Shape> {};

TEST_P(SplitProduct, EqualsTheWholeProduct) {
  use_all_cores();
  const auto shape = GetParam();
  at::manual_seed(7);
  const auto x = at::randn({shape.m, shape.k});
  const auto w =
      shape.transposed_weight ? at::randn({shape.k, shape.n}).t() : at::randn({shape.n, shape.k});
  const auto b = shape.bias ? at::randn({shape.n}) : at::Tensor();
  auto expected = at::matmul(x, w.t().contiguous());
  if (shape.bias) expected.add_(b);

  EXPECT_TRUE(at::allclose(linear_product(x, w, b), expected, 1e-4, 1e-4));

  // Into a column view of a wider matrix, as the attention heads write their outputs.
  auto wide = at::full({shape.m, shape.n + 5}, 99.0f);
  auto view = wide.narrow(1, 3, shape.n);
  linear_product_out(view, x, w, b);
  EXPECT_TRUE(at::allclose(view, expected, 1e-4, 1e-4));
  EXPECT_TRUE(at::all(wide.narrow(1, 0, 3).eq(99.0f)).item<bool>());
  EXPECT_TRUE(at::all(wide.narrow(1, shape.n + 3, 2).eq(99.0f)).item<bool>());
}

INSTANTIATE_TEST_SUITE_P(Shapes, SplitProduct,
                         ::testing::Values(Shape{1, 1000, 64, true, false},    // decoding step
                                           Shape{1, 130, 2561, false, false},  // last piece short
                                           Shape{1, 300, 77, true, true},      // strided weight
                                           Shape{1, 7, 5, false, false},       // too small
                                           Shape{3, 999, 33, false, true},     // split columns
                                           Shape{517, 40, 72, true, false},    // split rows
                                           Shape{1100, 700, 40, true, true},   // both sides
                                           Shape{300, 301, 17, true, true}),   // uneven pieces
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Shared-out work: every item exactly once whatever the team, the team never larger than
// asked for, a worker's exception reaching the caller, and a nested call staying on its thread.
TEST(ShareOut, EveryItemOnceOnATeamOfTheSizeAskedFor) {
  use_all_cores();
  for (const std::int64_t threads : {1, 2, 3, 8}) {
    for (const std::int64_t count : {0, 1, 2, 3, 16, 17, 1000}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
      std::atomic<int> workers{0};
      share_out(count, threads, [&](const auto& claim) {
        workers.fetch_add(1);
        for (auto i = claim(); i >= 0; i = claim()) seen[static_cast<std::size_t>(i)].fetch_add(1);
      });
      for (const auto& s : seen) EXPECT_EQ(s.load(), 1) << count << " items, " << threads;
      EXPECT_LE(workers.load(), count > 1 ? threads : 1);
    }
  }
  EXPECT_THROW(for_each_item(64, 4,
                             [](std::int64_t i) {
                               if (i == 5) throw std::runtime_error("item 5");
                             }),
               std::runtime_error);
  std::atomic<int> nested{0};
  for_each_item(4, 4, [&](std::int64_t) {
    const auto outer = std::this_thread::get_id();
    for_each_item(8, 4, [&](std::int64_t) {
      if (std::this_thread::get_id() != outer) nested.fetch_add(1);
    });
  });
  EXPECT_EQ(nested.load(), 0);
}

// The thread counts: an explicit count is kept within the usable cores, and the streaming
// team within the compute threads.
TEST(Threads, CountsStayWithinTheCores) {
  use_threads(1);
  EXPECT_EQ(compute_threads(), 1);
  use_threads(usable_cores() + 5);
  EXPECT_EQ(compute_threads(), usable_cores());
  use_bandwidth_threads(1000);
  EXPECT_EQ(bandwidth_threads(), compute_threads());
  use_bandwidth_threads(1);
  EXPECT_EQ(bandwidth_threads(), 1);
  use_threads(1);
  EXPECT_EQ(bandwidth_threads(), 1);
  use_bandwidth_threads(0);
  use_all_cores();
  EXPECT_EQ(bandwidth_threads(), compute_threads());
  const int kept = size_bandwidth_team([] {
    auto a = at::ones({1 << 20});
    (void)a.sum().item<float>();
  });
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, compute_threads());
  EXPECT_EQ(bandwidth_threads(), kept);
  use_bandwidth_threads(0);
}

// A scheduler's allotment (Slurm, a container's cpuset, taskset) is the affinity mask: the
// runtime must size its threads to it, not to the machine.
TEST(UsableCores, FollowTheAffinityMask) {
  int seen = 0;
  std::thread pinned([&seen] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = usable_cores();
  });
  pinned.join();
  EXPECT_EQ(seen, 1);
  EXPECT_GE(usable_cores(), 1);
}

}  // namespace
}  // namespace tovrin::vlm
