#pragma once
// How the runtime shares a step's work among its threads.
//
// An operator's PC is never idle: a video client, a browser or the recorder hold a core now and
// then. Work cut into one equal piece per thread ends when the slowest thread ends, so one
// core held by another program stalls every product. Here a step is cut into many more items
// than threads and each thread claims the next item as it finishes the last: a slow core does
// fewer items and costs about its own share.
//
// The teams are OpenMP teams of exactly the threads asked for. LibTorch's own parallel loop
// wakes every thread of the pool for every loop, even one with two items, and its end waits
// for all of them: a decoding step of a few hundred small loops then waits, hundreds of times,
// for whichever thread the system scheduled last. A team of n threads waits only for those n.
// Keep a stage's team size steady (compute_threads() for products, bandwidth_threads() for
// decoding): the runtime ends pool threads a smaller team leaves out and starts them again
// when a larger one needs them.

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

namespace tovrin::vlm {

// Runs worker(claim) on `threads` threads (on the calling thread alone for one item), where
// claim() returns the next unclaimed item of [0, count) or -1 when none is left. Inside a
// parallel region, or with one thread, the calling thread runs everything. The first
// exception a worker throws is rethrown here once every thread has stopped; the others stop
// claiming as soon as one has thrown.
template <typename Worker>
void share_out(std::int64_t count, std::int64_t threads, const Worker& worker) {
  if (count <= 0) return;
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  auto claim = [&]() -> std::int64_t {
    if (failed.load(std::memory_order_relaxed)) return -1;
    const auto item = next.fetch_add(1, std::memory_order_relaxed);
    return item < count ? item : -1;
  };
  // The whole team even for fewer items: a smaller one would end pool threads that the next
  // step starts again.
  const auto team = count > 1 ? threads : 1;
  if (team <= 1 || omp_in_parallel()) {
    worker(claim);
    return;
  }
  std::exception_ptr error;
#pragma omp parallel num_threads(static_cast<int>(team))
  {
    try {
      worker(claim);
    } catch (...) {
#pragma omp critical(tovrin_share_out_error)
      {
        if (!error) error = std::current_exception();
      }
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (error) std::rethrow_exception(error);
}

// Calls body(item) for every item of [0, count), items claimed one at a time.
template <typename Body>
void for_each_item(std::int64_t count, std::int64_t threads, const Body& body) {
  share_out(count, threads, [&](const auto& claim) {
    for (auto item = claim(); item >= 0; item = claim()) body(item);
  });
}

}  // namespace tovrin::vlm
