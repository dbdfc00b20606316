#include "merge_command.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "tovrin/cluster/merge.h"
#include "util/errors.h"

namespace tovrin::cli {

int run_merge_command(const std::vector<std::string>& args) {
  std::vector<std::filesystem::path> parts;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (!options_ended && (arg == "-h" || arg == "--help")) {
      std::printf(
          "Usage: tovrin-scan merge OUTPUT_FOLDER PART_FOLDER...\n\n"
          "Makes one results folder of the results folders of `tovrin-scan --shard K/N` scans\n"
          "of one input folder: the rows in the order one scan would list them, evidence and\n"
          "copies hard-linked (copied across file systems), one benchmark. The parts are left\n"
          "as they are; running the merge again after a failure completes it.\n");
      return 0;
    }
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "tovrin-scan merge: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
    positional.push_back(arg);
  }
  if (positional.size() < 2) {
    std::fprintf(stderr,
                 "tovrin-scan merge: expected OUTPUT_FOLDER and at least one PART_FOLDER\n");
    return 2;
  }
  for (std::size_t i = 1; i < positional.size(); ++i) parts.emplace_back(positional[i]);
  try {
    const MergeSummary summary = merge_results(positional[0], parts);
    for (const std::string& warning : summary.warnings) {
      std::fprintf(stderr, "tovrin-scan merge: warning: %s\n", warning.c_str());
    }
    std::printf("Merged %d part(s), %d clip(s), into %s", summary.parts, summary.clips,
                positional[0].c_str());
    if (summary.copied_files > 0) {
      std::printf(" (%d file(s) copied: no hard link across file systems)", summary.copied_files);
    }
    std::printf(".\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovrin-scan merge: %s\n", describe_error(e).c_str());
    return 1;
  }
}

}  // namespace tovrin::cli
