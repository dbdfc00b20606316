#pragma once
// Playback of a flagged clip starts a few seconds before its trigger time, so that the
// operator sees what led up to the moment rather than the moment already under way.

#include <algorithm>
#include <cmath>

namespace tovrin {

// The window's setting starts from this.
inline constexpr double DEFAULT_PREROLL_SECONDS = 3.0;

// max(0, trigger - preroll); a negative or non-finite pre-roll counts as none, a
// non-finite trigger as the clip's start. Inline: the platform layer uses it on its own.
inline double playback_start_seconds(double trigger_seconds,
                                     double preroll_seconds = DEFAULT_PREROLL_SECONDS) {
  if (!std::isfinite(trigger_seconds)) return 0.0;
  const double preroll = std::isfinite(preroll_seconds) ? std::max(0.0, preroll_seconds) : 0.0;
  return std::max(0.0, trigger_seconds - preroll);
}

}  // namespace tovrin
