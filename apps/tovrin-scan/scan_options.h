#pragma once
// Command line of the headless scan.

#include <optional>
#include <string>
#include <vector>

#include "tovrin/scan/scanner.h"

namespace tovrin::cli {

struct ScanOptions {
  ScanConfig config;
  // --cpu-precision; when absent, TOVRIN_CPU_PRECISION decides (float32 when unset).
  std::optional<CpuPrecision> cpu_precision;
  // --threads; when absent, TOVRIN_THREADS decides (every usable core when unset).
  std::optional<int> cpu_threads;
  bool json_events = false;
  bool help = false;
};

// Throws ValueError with a one-line reason for any bad argument.
ScanOptions parse_scan_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace tovrin::cli
