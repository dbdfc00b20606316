// Where playback of a flagged clip starts, and the player command that starts there.
#include <gmock/gmock.h>

#include <cmath>

#include "tovrin/desktop/platform.h"
#include "tovrin/review/preroll.h"

namespace tovrin::testing {
namespace {

TEST(Preroll, PlaybackStartsBeforeTheTriggerAndNeverBeforeTheClip) {
  EXPECT_EQ(DEFAULT_PREROLL_SECONDS, 3.0);
  // The start never falls below zero: 2.0 - 3.0 gives 0.0. A negative or NaN preroll counts as
  // none, and a NaN trigger starts at 0.0.
  const struct {
    double trigger, preroll, start;
  } cases[] = {{10.0, 3.0, 7.0}, {2.0, 3.0, 0.0}, {4.5, 0.0, 4.5}, {4.5, -2.0, 4.5},
               {-1.0, 3.0, 0.0}, {NAN, 3.0, 0.0}, {8.0, NAN, 8.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(playback_start_seconds(c.trigger, c.preroll), c.start) << c.trigger << " " << c.preroll;
  }
  EXPECT_EQ(playback_start_seconds(12.5), 9.5);
  // Accepting only mpv keeps the result independent of the players installed. The start is 12.5 -
  // 3.0, printed with three decimals.
  const auto mpv = [](const std::string& name) { return name == "mpv"; };
  EXPECT_EQ(trigger_player_command("/c/a.mp4", 12.5, DEFAULT_PREROLL_SECONDS, mpv),
            (std::vector<std::string>{"mpv", "--start=9.500", "/c/a.mp4"}));
}

}  // namespace
}  // namespace tovrin::testing
