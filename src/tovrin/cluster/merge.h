#pragma once
// One results folder from the results of shard scans (tovrin-scan --shard K/N): the rows in
// the order one scan of the whole folder lists its clips, evidence and copies under the
// names one scan would give them, one benchmark over all parts.

#include <filesystem>
#include <string>
#include <vector>

namespace tovrin {

struct MergeSummary {
  int parts = 0;
  int clips = 0;
  // Evidence and copies that had to be copied because a hard link was not possible.
  int copied_files = 0;
  // Things worth telling that do not stop the merge, one line each (such as shards missing
  // from a complete set).
  std::vector<std::string> warnings;
};

// Merges `parts` into `output_folder`. Refuses (ValueError, nothing written) parts of
// different input folders or settings, parts that share a clip, parts that hold no finished
// scan, and parts or an output folder still locked by a running scan. The parts are only
// read: evidence and copies are hard-linked (copied where a link is not possible), and the
// report, benchmark and state are each replaced in one step, last, so a merge that fails
// half-way loses nothing and running it again completes it.
MergeSummary merge_results(const std::filesystem::path& output_folder,
                           const std::vector<std::filesystem::path>& parts);

}  // namespace tovrin
