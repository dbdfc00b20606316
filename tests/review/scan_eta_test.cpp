// The time-left estimate on a scripted clock against the real end of the scan, and the text
// it shows.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>

#include "tovrin/review/scan_eta.h"

namespace tovrin::testing {
namespace {

// A scan played on a scripted clock: a slow model load, then per clip some set-up time and
// its frames at a jittered rate. Returns the worst error of the predicted end against the
// real one, relative to the scan's length, over every moment from a quarter of the frames on.
struct ScriptedClip {
  int frames;
  double footage_seconds;
};

double worst_error(const std::vector<ScriptedClip>& clips, int limit, bool durations_known) {
  int total_frames = 0;
  for (const ScriptedClip& c : clips) total_frames += c.frames;
  // The real timeline first, so that the estimate can be compared with the real end.
  std::vector<std::function<void(ScanEta&, double)>> steps;
  std::vector<double> times;
  std::vector<int> frames_before;
  double t = 95.0;  // model load
  int frames = 0;
  unsigned jitter = 12345;
  const auto next_jitter = [&jitter] {
    jitter = jitter * 1103515245U + 12345U;
    return static_cast<double>((jitter >> 16) % 1000) / 1000.0;  // 0 .. 1
  };
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const int index = static_cast<int>(i);
    steps.push_back([index](ScanEta& eta, double now) { eta.clip_started(index, now); });
    times.push_back(t);
    frames_before.push_back(frames);
    t += 2.0 + 3.0 * next_jitter();  // metadata, motion scores, first seek
    for (int f = 0; f < clips[i].frames; ++f) {
      t += 48.0 + 10.0 * next_jitter();
      ++frames;
      steps.push_back([](ScanEta& eta, double now) { eta.frame_done(now); });
      times.push_back(t);
      frames_before.push_back(frames);
    }
    t += 0.5 + next_jitter();  // evidence, copy, report
    steps.push_back([index](ScanEta& eta, double now) { eta.clip_done(index, now); });
    times.push_back(t);
    frames_before.push_back(frames);
  }
  const double start = 0.0;
  const double end = t;

  ScanEta eta(static_cast<int>(clips.size()), limit);
  if (durations_known) {
    std::vector<double> durations;
    for (const ScriptedClip& c : clips) durations.push_back(c.footage_seconds);
    eta.set_clip_durations(durations);
  }
  double worst = 0.0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    steps[s](eta, times[s]);
    if (frames_before[s] * 4 < total_frames) continue;
    const std::optional<double> left = eta.remaining_seconds(times[s]);
    if (!left) return 1e9;
    worst = std::max(worst, std::abs(times[s] + *left - end) / (end - start));
  }
  return worst;
}

TEST(ScanEta, OnAScriptedClockTheEndIsWithinFifteenPercentFromAQuarterOfTheFramesOn) {
  std::vector<ScriptedClip> budgeted;  // 12-frame plans, many stopped early by a sighting
  std::vector<ScriptedClip> fixed_rate;  // one frame per footage second, lengths all over
  unsigned r = 7;
  for (int i = 0; i < 60; ++i) {
    r = r * 1664525U + 1013904223U;
    budgeted.push_back({.frames = (r >> 20) % 3 == 0 ? 1 + static_cast<int>((r >> 8) % 12) : 12,
                        .footage_seconds = 60.0});
    const int seconds = 5 + static_cast<int>((r >> 12) % 40);
    fixed_rate.push_back({.frames = seconds, .footage_seconds = static_cast<double>(seconds)});
  }
  struct Case {
    const char* label;
    const std::vector<ScriptedClip>* clips;
    int limit;
    bool durations_known;
  };
  for (const Case& c : {Case{"budget, frames per clip", &budgeted, 12, false},
                        Case{"fixed rate, footage durations", &fixed_rate, 0, true}}) {
    const double error = worst_error(*c.clips, c.limit, c.durations_known);
    std::printf("%s: worst error %.1f%% of the scan\n", c.label, 100.0 * error);
    EXPECT_LE(error, 0.15) << c.label;
  }
}

TEST(ScanEta, SaysNothingBeforeAFrameAndSkipsKeptClips) {
  ScanEta eta(4, 10);
  EXPECT_EQ(eta.remaining_seconds(0.0), std::nullopt);
  eta.clip_kept(0);
  eta.clip_kept(1);
  eta.clip_started(2, 100.0);
  EXPECT_EQ(eta.remaining_seconds(110.0), std::nullopt);
  eta.frame_done(110.0);
  // 10 s per frame, 9 frames of this clip and 10 of the last to go; kept clips cost nothing.
  EXPECT_DOUBLE_EQ(*eta.remaining_seconds(110.0), 190.0);
  EXPECT_DOUBLE_EQ(*eta.remaining_seconds(115.0), 185.0);

  // The same from the scan's events, where kept rows are marked as such.
  ScanEta fed(4, 10);
  const auto event = [](std::string_view kind, int current, bool kept_row) {
    return ScanEvent{.kind = std::string(kind), .current = current, .total = 4,
                     .kept_row = kept_row};
  };
  for (const int clip : {1, 2}) {
    fed.on_event(event(EVENT_VIDEO_STARTED, clip, true), 0.0);
    fed.on_event(event(EVENT_VIDEO_COMPLETED, clip, true), 0.0);
  }
  fed.on_event(event(EVENT_VIDEO_STARTED, 3, false), 100.0);
  fed.on_event(event(EVENT_FRAME, 3, false), 110.0);
  EXPECT_DOUBLE_EQ(*fed.remaining_seconds(110.0), 190.0);
}

TEST(ScanEta, TextsRoundTheWayAPersonReadsThem) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "estimating time left"},
      {0.0, "less than a minute left"},
      {59.0, "less than a minute left"},
      {61.0, "about 1 min left"},
      {25 * 60.0 + 20, "about 25 min left"},
      {2 * 3600.0 + 9 * 60, "about 2 h 10 min left"},
      {3 * 3600.0 + 2 * 60, "about 3 h left"},
      {15 * 86400.0, "about 360 h left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(eta_text(seconds), text);
}

}  // namespace
}  // namespace tovrin::testing
