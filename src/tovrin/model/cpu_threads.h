#pragma once
// How many threads the model computes on when it runs on the CPU: every core the process may
// use (its affinity mask, which taskset, a container or a batch scheduler narrow) unless the
// user names a count, with tovrin-scan's --threads or TOVRIN_THREADS (read by both programs).
// A count above the usable cores runs on the usable cores.

#include <string>

namespace tovrin {

inline constexpr const char* CPU_THREADS_VARIABLE = "TOVRIN_THREADS";

// `text` (surrounding spaces ignored) as a whole number of threads from 1 up; otherwise
// ValueError "{source} must be a whole number of threads from 1 up, not '{text}'".
int parse_cpu_threads(const std::string& text, const std::string& source);

// The count in TOVRIN_THREADS; 0 (every usable core) when it is unset or empty. ValueError for
// a value that is not a count.
int cpu_threads_from_environment();

// The count the models loaded from now on use, for this whole process: 0 goes back to
// TOVRIN_THREADS, else every usable core. The command line's --threads sets it.
void request_cpu_threads(int threads);

// What request_cpu_threads() set, else cpu_threads_from_environment().
int requested_cpu_threads();

}  // namespace tovrin
