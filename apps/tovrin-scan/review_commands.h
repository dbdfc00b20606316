#pragma once
// `tovrin-scan report OUT` (the contact sheet of a results folder) and
// `tovrin-scan export OUT DEST [--status TEXT]... [--unreviewed] [--clip NAME]...` (some of
// its clips as a folder of their own).

#include <string>
#include <vector>

namespace tovrin::cli {

// The first word names one of these commands.
bool is_review_command(const std::vector<std::string>& args);

// `args` are all words after the program name. Returns the exit code: 0 done, 1 refused or
// failed (one line on stderr), 2 bad arguments.
int run_review_command(const std::vector<std::string>& args);

}  // namespace tovrin::cli
