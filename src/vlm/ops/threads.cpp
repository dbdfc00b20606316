#include "vlm/ops/threads.h"

#include <ATen/Parallel.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

// 0: every compute thread.
std::atomic<int> g_bandwidth_threads{0};

double seconds_of(const std::function<void()>& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int usable_cores() {
  // A batch scheduler (Slurm's CPU allotment), a container's cpuset or taskset narrow the
  // processors, and one thread per machine core would then crowd the allotted ones.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void use_threads(int requested) {
  const int cores = usable_cores();
  const int threads = requested <= 0 ? cores : std::min(requested, cores);
  if (at::get_num_threads() != threads) at::set_num_threads(threads);
  open_direct_blas();
}

void use_all_cores() { use_threads(0); }

int compute_threads() { return std::max(1, at::get_num_threads()); }

int bandwidth_threads() {
  const int compute = compute_threads();
  const int chosen = g_bandwidth_threads.load(std::memory_order_relaxed);
  return chosen <= 0 ? compute : std::min(chosen, compute);
}

void use_bandwidth_threads(int threads) {
  g_bandwidth_threads.store(threads <= 0 ? 0 : std::min(threads, compute_threads()));
}

int size_bandwidth_team(const std::function<void()>& pass) {
  const int compute = compute_threads();
  std::vector<int> teams;
  for (int t = 1; t < compute; t = t < 4 ? t + 1 : t + t / 2) teams.push_back(t);
  teams.push_back(compute);
  std::vector<double> best(teams.size(), 1e30);
  // Two rounds over the sizes, interleaved, so a busy moment of the machine does not decide
  // the size on its own; each time is the better of the rounds.
  use_bandwidth_threads(compute);
  pass();  // the first pass pays for page faults and the start of the threads
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < teams.size(); ++i) {
      use_bandwidth_threads(teams[i]);
      best[i] = std::min(best[i], seconds_of(pass));
    }
  }
  const double fastest = *std::min_element(best.begin(), best.end());
  int kept = compute;
  for (std::size_t i = 0; i < teams.size(); ++i) {
    // Within 5% of the best rate: more threads would buy a few percent at most, and cost a
    // longer wait at every step whenever one of them is held up.
    if (best[i] <= fastest * 1.05) {
      kept = teams[i];
      break;
    }
  }
  use_bandwidth_threads(kept);
  return kept;
}

void wait_for_work_passively(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace tovrin::vlm
