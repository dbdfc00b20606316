#pragma once
// What a results folder remembers about the scan that wrote it, beside the report: which
// input folder, which settings, which part of the clips, and for every row the clip's file
// as it was (size, modification time) plus the figures the benchmark is made from. A resumed
// scan keeps the rows of unchanged clips; a merge of shard results checks and sums parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/cluster/shard.h"

namespace tovrin {

// Hidden, so that it never mixes with what operators open.
inline constexpr std::string_view SCAN_STATE_FILE_NAME = ".tovrin-state.json";

// A clip's file is taken to be unchanged while both stay the same.
struct ClipFingerprint {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const ClipFingerprint&) const = default;
};

// Throws the OSError kind with the platform's text.
ClipFingerprint clip_fingerprint(const std::filesystem::path& clip);

// The settings that decide a clip's row: rows made under others are not comparable.
struct ScanSettings {
  std::string model_name;
  std::optional<std::string> sampling_strategy;
  int max_frames = 0;
  int max_frame_size = 0;
  double motion_interval_seconds = 0.0;
  double samples_per_second = 0.0;

  bool operator==(const ScanSettings&) const = default;
};

// "" when equal, else the first difference as "max_frames 12, not 6" (`was` first).
std::string settings_difference(const ScanSettings& was, const ScanSettings& now);

// One report row's clip, in report order.
struct ClipState {
  std::string file_name;  // UTF-8; bytes that are not are stored as U+FFFD
  ClipFingerprint fingerprint;
  double duration_seconds = 0.0;                // unrounded
  double elapsed_seconds = 0.0;                 // the clip's own wall-clock time
  std::vector<double> inference_seconds;        // per analysed frame, in order
  std::optional<double> trigger_timestamp;      // unrounded, as in VideoScanResult
  std::string trigger_confidence;
  // A cancel stopped the clip before its plan was done: its row rests on fewer frames than
  // an uninterrupted scan would have analysed, so a resume analyses it again. Stored as
  // "cut_short": true, and only when set (older state files have no such member).
  bool cut_short = false;
};

struct ScanState {
  // Absolute and lexically normal, so that parts scanned from different working folders
  // still name the same input folder.
  std::string input_folder;
  std::optional<Shard> shard;
  ScanSettings settings;
  std::string device = "unknown";
  std::string device_name = "unknown";
  // The scan ran to its end (not cancelled, not killed): the report and benchmark are whole.
  bool finished = false;
  // Wall-clock time behind the rows: a resumed scan adds its own to the reused clips'.
  double elapsed_seconds = 0.0;
  // Clips whose rows the last run took over from an earlier one instead of analysing them.
  int reused_clips = 0;
  std::vector<ClipState> clips;
};

// The state as the file holds it: JSON, two-space indentation, pure ASCII.
std::string scan_state_text(const ScanState& state);

// Throws ValueError "{source}: {reason}" for anything but a state this program wrote.
ScanState parse_scan_state(std::string_view text, std::string_view source);

// No value when the folder holds no state file; throws ValueError for a damaged one and the
// OSError kind when it cannot be read.
std::optional<ScanState> read_scan_state(const std::filesystem::path& results_folder);

// Replaces the state file in one step (temporary sibling + rename).
void write_scan_state(const std::filesystem::path& results_folder, const ScanState& state);

// The folder's text as the state stores it.
std::string state_folder_text(const std::filesystem::path& folder);

}  // namespace tovrin
