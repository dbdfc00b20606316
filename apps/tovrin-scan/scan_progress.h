#pragma once
// What the headless scan prints while it runs: a live line on a terminal, plain lines
// otherwise, or one JSON object per event.

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tovrin/review/scan_eta.h"
#include "tovrin/scan/scanner.h"

namespace tovrin::cli {

enum class ProgressStyle { LIVE, PLAIN, JSON };

// Wall time the model spent in analyse_frame, shared with the progress output so that the
// time outside the model can be shown as the scan runs.
struct ModelClock {
  std::mutex mutex;
  double model_seconds = 0.0;
  int frames = 0;
  // The model line as the terminal prints it (with the thread count), once the model is built;
  // empty until then, when the event's own line is printed.
  std::string model_line;
};

class ProgressPrinter {
 public:
  ProgressPrinter(ProgressStyle style, std::FILE* out, ModelClock& clock);
  // The plan's frame budget per clip (0: fixed-rate sampling), for the time-left estimate
  // before the first clip has ended.
  void set_frames_per_clip_limit(int frames) { frames_per_clip_limit_ = frames; }
  void on_event(const ScanEvent& event);
  // Clears the live line and prints the class counts and where the results are.
  void finish(const ScanSummary& summary, const std::string& output_folder);

 private:
  void live_line(const ScanEvent& event);
  // What the terminal prints for an event without a clip.
  std::string line_of(const ScanEvent& event);
  void track_time_left(const ScanEvent& event);
  std::string timing_text();

  ProgressStyle style_;
  std::FILE* out_;
  ModelClock& clock_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_download_line_{};
  int clips_done_ = 0;
  int frames_in_clip_ = 0;
  int frames_per_clip_limit_ = 0;
  std::optional<ScanEta> eta_;
  std::map<std::string, int> counts_;
};

// One line of JSON for an event (ASCII, no trailing newline).
std::string event_json(const ScanEvent& event);

// "1:05" / "1:02:03".
std::string clock_text(double seconds);

}  // namespace tovrin::cli
