#pragma once
// The two commands that prepare a machine before any scan: --login stores a model-hub
// token, --download-model fetches the model into the hub cache. Neither needs folders.

#include <optional>
#include <string>
#include <vector>

#include "tovrin/scan/scanner.h"

namespace tovrin::cli {

// True when `args` ask for one of these commands (their first argument names it).
bool is_model_command(const std::vector<std::string>& args);

// Runs the command and returns the exit code: 0 done, 1 failed (reason on stderr), 2 bad
// arguments, 130 cancelled (through `cancel`, set by Ctrl-C or SIGTERM).
int run_model_command(const std::vector<std::string>& args, const CancelFlag& cancel);

}  // namespace tovrin::cli
