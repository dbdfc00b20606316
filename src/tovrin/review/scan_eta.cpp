/*
 * Turns scan events and their clock times into the seconds still to go. on_event() passes each
 * relevant event to the methods that gather totals and tick off finished clips;
 * remaining_seconds() multiplies the measured time per frame by the frames expected of the clips
 * not ticked off. A clip must be started before its frames arrive, since current_ ties them to it.
 */
#include "tovrin/review/scan_eta.h"

#include <algorithm>
#include <cmath>

namespace tovrin {

// Negative counts become 0 before the casts, which would otherwise ask for huge vectors.
// clip_count_ is declared before the vectors and so is ready when they are sized.
ScanEta::ScanEta(int clip_count, int frames_per_clip_limit)
    : clip_count_(std::max(0, clip_count)),
      limit_(std::max(0, frames_per_clip_limit)),
      durations_(static_cast<std::size_t>(clip_count_)),
      finished_(static_cast<std::size_t>(clip_count_), false) {}

void ScanEta::set_clip_durations(std::vector<double> seconds) {
  for (std::size_t i = 0; i < seconds.size() && i < durations_.size(); ++i) {
    set_clip_duration(static_cast<int>(i), seconds[i]);
  }
}

void ScanEta::set_clip_duration(int index, double seconds) {
  // Written as !(seconds > 0.0) so that NaN is refused too. A refused value leaves the earlier one
  // in place.
  if (index < 0 || index >= clip_count_ || !(seconds > 0.0) || !std::isfinite(seconds)) return;
  durations_[static_cast<std::size_t>(index)] = seconds;
}

void ScanEta::clip_started(int index, double now) {
  if (!first_start_) {
    first_start_ = now;
    last_frame_time_ = now;
  }
  current_ = index;
  current_frames_ = 0;
  current_plan_.reset();
}

void ScanEta::clip_planned(int index, int planned_frames) {
  if (index == current_ && planned_frames >= 0) current_plan_ = planned_frames;
}

void ScanEta::frame_done(double now) {
  ++frames_done_;
  ++current_frames_;
  last_frame_time_ = now;
}

void ScanEta::clip_done(int index, double now) {
  if (index < 0 || index >= clip_count_) return;
  finished_[static_cast<std::size_t>(index)] = true;
  // A clip that ends without having been started is ticked off but gives no sample.
  if (index == current_) {
    ++sampled_clips_;
    sampled_frames_ += current_frames_;
    if (const auto& d = durations_[static_cast<std::size_t>(index)]) {
      sampled_footage_ += *d;
      // Counted apart from sampled_frames_, so that the frames per second of footage rest only on
      // clips whose duration is known.
      sampled_frames_with_duration_ += current_frames_;
    }
    current_ = -1;
    current_frames_ = 0;
    current_plan_.reset();
  }
  // The time after the clip's last frame (its decision, evidence, copy) is part of the
  // work, spread over the frames measured so far.
  if (frames_done_ > 0) last_frame_time_ = now;
}

void ScanEta::clip_kept(int index) {
  if (index >= 0 && index < clip_count_) finished_[static_cast<std::size_t>(index)] = true;
}

bool ScanEta::can_expect() const { return sampled_clips_ > 0 || limit_ > 0; }

double ScanEta::expected_frames(int index) const {
  double frames = 0.0;
  const auto& duration = durations_[static_cast<std::size_t>(index)];
  if (duration && sampled_footage_ > 0.0) {
    // If 120 s of sampled footage took 60 frames, a 40 s clip is expected to take 40 * 60 / 120 =
    // 20, or 16 under a limit of 16.
    frames = *duration * sampled_frames_with_duration_ / sampled_footage_;
  } else if (sampled_clips_ > 0) {
    frames = static_cast<double>(sampled_frames_) / sampled_clips_;
  } else {
    frames = limit_;
  }
  return limit_ > 0 ? std::min<double>(frames, limit_) : frames;
}

void ScanEta::on_event(const ScanEvent& event, double now) {
  // Events count clips from 1, the vectors from 0.
  if (event.current <= 0 || event.current > clip_count_) return;
  const int index = event.current - 1;
  if (event.kind == EVENT_VIDEO_STARTED) {
    // A row kept from the earlier scan costs nothing and says nothing about the others.
    if (!event.kept_row) clip_started(index, now);
  } else if (event.kind == EVENT_FRAME) {
    frame_done(now);
  } else if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) {
    if (event.kept_row) {
      clip_kept(index);
    } else {
      clip_done(index, now);
    }
  }
}

std::optional<double> ScanEta::remaining_seconds(double now) const {
  if (!first_start_ || frames_done_ == 0 || !can_expect()) return std::nullopt;
  const double seconds_per_frame = (last_frame_time_ - *first_start_) / frames_done_;
  double frames_left = 0.0;
  for (int i = 0; i < clip_count_; ++i) {
    if (finished_[static_cast<std::size_t>(i)]) continue;
    if (i == current_) {
      const double planned = current_plan_ ? *current_plan_ : expected_frames(i);
      // A clip that runs past its expected frames adds nothing, rather than shortening the others'
      // share.
      frames_left += std::max(0.0, planned - current_frames_);
    } else {
      frames_left += expected_frames(i);
    }
  }
  // Time since the last frame is taken off, so the estimate falls between frames: 100 frames at
  // 0.5 s, asked 2 s later, give 48 s.
  return std::max(0.0, frames_left * seconds_per_frame - (now - last_frame_time_));
}

std::string eta_text(std::optional<double> remaining_seconds) {
  if (!remaining_seconds || !std::isfinite(*remaining_seconds)) return "estimating time left";
  const double seconds = std::max(0.0, *remaining_seconds);
  if (seconds < 60.0) return "less than a minute left";
  const long long minutes = std::max(1LL, std::llround(seconds / 60.0));
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  // Rounds the seconds afresh, not the minutes: 3570 s is 59.5 min, rounds to 60 above, and gives
  // 60 here, shown as "about 1 h left".
  const long long tens = std::llround(seconds / 600.0) * 10;
  const long long h = tens / 60;
  const long long m = tens % 60;
  return "about " + std::to_string(h) + " h" + (m > 0 ? " " + std::to_string(m) + " min" : "") +
         " left";
}

}  // namespace tovrin
