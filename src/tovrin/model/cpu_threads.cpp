/*
 * Keeps one process-wide thread count in an atomic and falls back to the environment while that
 * count is 0. The variable is parsed again at each such query, so a bad value throws from the
 * query itself.
 */
#include "tovrin/model/cpu_threads.h"

#include <atomic>
#include <cstdlib>

#include "util/errors.h"
#include "util/text.h"

namespace tovrin {
namespace {

std::atomic<int> g_requested{0};

// Far more than any machine has: a count beyond it is a typing slip, not a request.
constexpr int kMostThreads = 4096;

}  // namespace

int parse_cpu_threads(const std::string& text, const std::string& source) {
  const std::string digits = strip_unicode_space(text);
  // At most four digits, so atoi cannot overflow. "0008" gives 8; "00008" and "+8" leave 0; "5000"
  // passes here but fails the range check.
  bool whole = !digits.empty() && digits.size() <= 4;
  for (const char c : digits) whole = whole && c >= '0' && c <= '9';
  const int threads = whole ? std::atoi(digits.c_str()) : 0;
  if (threads < 1 || threads > kMostThreads) {
    throw ValueError(source + " must be a whole number of threads from 1 up, not '" + text + "'");
  }
  return threads;
}

int cpu_threads_from_environment() {
  const char* value = std::getenv(CPU_THREADS_VARIABLE);
  if (value == nullptr || *value == '\0') return 0;
  return parse_cpu_threads(value, CPU_THREADS_VARIABLE);
}

void request_cpu_threads(int threads) { g_requested.store(threads < 0 ? 0 : threads); }

int requested_cpu_threads() {
  const int requested = g_requested.load();
  return requested > 0 ? requested : cpu_threads_from_environment();
}

}  // namespace tovrin
