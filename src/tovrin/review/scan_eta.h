#pragma once
// An honest estimate of when a scan ends, for the window and tovrin-scan's live line: the
// measured seconds per frame (model time and everything around it: decoding, planning,
// copies) times the frames still to come. Frames to come are the current clip's plan, and
// for clips not planned yet an estimate from what the scan has seen: frames per second of
// footage when the clips' durations are known, else frames per clip, else the plan's frame
// budget per clip. Before a frame has been analysed there is nothing to measure.
//
// Times are the caller's monotonic seconds (any origin), so a scripted clock drives it.

#include <optional>
#include <string>
#include <vector>

#include "tovrin/scan/scan_records.h"

namespace tovrin {

class ScanEta {
 public:
  // `clip_count` clips in scan order; `frames_per_clip_limit` the plan's frame budget per
  // clip, 0 for fixed-rate sampling without one.
  ScanEta(int clip_count, int frames_per_clip_limit);

  // Footage seconds of each clip in scan order, when known before the clips are planned
  // (shorter lists leave the rest unknown).
  void set_clip_durations(std::vector<double> seconds);
  // The footage seconds of one clip, once read.
  void set_clip_duration(int index, double seconds);

  // A clip (0-based index) is about to be planned and analysed.
  void clip_started(int index, double now);
  // The frames its plan holds, when the caller knows them.
  void clip_planned(int index, int planned_frames);
  // One frame of the current clip has been analysed.
  void frame_done(double now);
  // The current clip has its row (decided or failed).
  void clip_done(int index, double now);
  // A clip whose row was kept from an earlier scan: no work, and not a sample either.
  void clip_kept(int index);

  // One scan event, as both programs feed it: a clip started, a frame, a clip's row; a clip
  // whose row is kept from the earlier scan counts as kept, not as a sample.
  void on_event(const ScanEvent& event, double now);

  // Seconds still to go, or none before anything has been measured.
  std::optional<double> remaining_seconds(double now) const;

 private:
  double expected_frames(int index) const;
  bool can_expect() const;

  int clip_count_;
  int limit_;
  std::vector<std::optional<double>> durations_;
  std::vector<bool> finished_;
  std::optional<double> first_start_;
  double last_frame_time_ = 0.0;
  int frames_done_ = 0;
  // Clips analysed to their end, and what they took.
  int sampled_clips_ = 0;
  int sampled_frames_ = 0;
  double sampled_footage_ = 0.0;
  int sampled_frames_with_duration_ = 0;
  int current_ = -1;
  int current_frames_ = 0;
  std::optional<int> current_plan_;
};

// "about 2 h 10 min left", "about 25 min left", "less than a minute left"; none:
// "estimating time left". Over an hour the minutes go in steps of ten, under it in ones.
std::string eta_text(std::optional<double> remaining_seconds);

}  // namespace tovrin
