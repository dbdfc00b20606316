// Review of saved results, progress within a clip, and the clip player's command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovrin/desktop/gui_support.h"
#include "tovrin/desktop/platform.h"
#include "util/errors.h"

namespace tovrin {
namespace {
namespace fs = std::filesystem;

struct Folder {
  Folder() {
    // mkdtemp writes the generated name over the six X's in place, so it needs the writable buffer
    // of a std::string rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "tovrin-review-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Parent folders are made first because an ofstream creates a file but not the folders above it.
  fs::path touch(const fs::path& relative) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << "x";
    return path / relative;
  }
  fs::path path;
};

TEST(SavedResults, TriggerTimeComesFromTheEvidenceName) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"/r/evidence_frames/lobby_4.0s.jpg", 4.0},
      {"/r/evidence_frames/lobby_12.5s_2.jpg", 12.5},
      {"/r/evidence_frames/cam_1.0s_0.3s.jpg", 0.3},  // the stem may look like a time too
      {"lobby_4s.jpg", std::nullopt},
      {"lobby_4.0s.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(evidence_frame_time(name), expected) << name;
  }
}

// The report's paths start with /gone, so each file is found again by its name in the
// evidence_frames or flagged_clips folder of the moved results.
TEST(SavedResults, RowsBecomeResultsAndFollowAMovedFolder) {
  Folder moved;
  const fs::path evidence = moved.touch("evidence_frames/gate_2.4s.jpg");
  const fs::path copy = moved.touch("flagged_clips/gate.mp4");
  ClipReportRow row{.video_path = "/gone/clips/gate.mp4",
                    .status = "Person Detected",
                    .frames_analysed = 2,
                    .evidence_frame = "/gone/results/evidence_frames/gate_2.4s.jpg",
                    .strongest_confidence = "high"};
  VideoScanResult result = saved_result(row, moved.path);
  EXPECT_EQ(result.row.evidence_frame, evidence.string());
  EXPECT_EQ(result.row.video_path, copy.string());
  EXPECT_EQ(result.trigger_timestamp, 2.4);
  EXPECT_EQ(result.trigger_confidence, "high");

  // Files that still exist where the report says are kept; a clip that was never copied
  // ("No Person Detected") keeps its own path; an error row is taken as it stands.
  const fs::path original = moved.touch("elsewhere/gate_2.4s.jpg");
  row.evidence_frame = original.string();
  // A file of the same name also sits in the moved evidence_frames folder; the path that still
  // exists wins over it.
  EXPECT_EQ(saved_result(row, moved.path).row.evidence_frame, original.string());
  row.status = "No Person Detected";
  row.evidence_frame.clear();
  result = saved_result(row, moved.path);
  EXPECT_EQ(result.row.video_path, "/gone/clips/gate.mp4");
  EXPECT_EQ(result.trigger_timestamp, std::nullopt);
  row.error = "Could not open video: /gone/clips/gate.mp4";
  row.frames_analysed = 0;  // an error row proper: no frame, no decision
  // The moved folder does hold gate_2.4s.jpg, yet the error row is neither redirected to it nor
  // given 2.4 as its trigger time.
  row.evidence_frame = "/gone/results/evidence_frames/gate_2.4s.jpg";
  result = saved_result(row, moved.path);
  EXPECT_EQ(result.row.evidence_frame, row.evidence_frame);
  EXPECT_EQ(result.trigger_timestamp, std::nullopt);
}

TEST(ClipProgress, Texts) {
  EXPECT_EQ(duration_text(0.4), "0 s");
  // Fractions are cut off, not rounded: 59.9 must not become 60 s.
  EXPECT_EQ(duration_text(59.9), "59 s");
  EXPECT_EQ(duration_text(130), "2 min 10 s");
  EXPECT_EQ(duration_text(3900), "1 h 5 min");
  const std::string dot = " \u00b7 ";
  struct Case {
    int frame, budget, done;
    double elapsed, at_last_done;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, 8, 0, 3.0, 0.0, ""},
      {1, 8, 0, 12.0, 0.0, "Frame 1 of up to 8" + dot + "12 s elapsed"},
      // Two frames took 52 s: six left at 26 s each, 8 s of the third already spent.
      {3, 8, 2, 60.0, 52.0, "Frame 3 of up to 8" + dot + "1 min 0 s elapsed" + dot +
                                 "about 3 min left"},
      {3, 8, 2, 130.0, 52.0, "Frame 3 of up to 8" + dot + "2 min 10 s elapsed" + dot +
                                  "about 2 min left"},
      {2, 8, 1, 10.0, 2.0, "Frame 2 of up to 8" + dot + "10 s elapsed" + dot + "about 10 s left"},
      {2, 3, 1, 50.0, 5.0, "Frame 2 of up to 3" + dot + "50 s elapsed" + dot + "almost done"},
      // The budget is reached: nothing is estimated.
      {8, 8, 8, 100.0, 100.0, "Frame 8 of up to 8" + dot + "1 min 40 s elapsed"},
      // Fixed-rate sampling has no budget.
      {4, 0, 3, 9.0, 8.0, "Frame 4" + dot + "9 s elapsed"},
  };
  // The estimate is the frames left times the mean time per finished frame, less the time since
  // the last one finished, rounded up. At 60 s: 6 * 26 - 8 = 148 s, shown as 3 min. At 130 s: 156
  // - 78 = 78 s, shown as 2 min. With one frame done in 2 s: 7 * 2 - 8 = 6 s, shown as 10 s. With
  // a budget of 3: 2 * 5 - 45 is below zero, hence "almost done".
  for (const Case& c : cases) {
    EXPECT_EQ(clip_progress_text(c.frame, c.budget, c.done, c.elapsed, c.at_last_done), c.expected)
        << c.frame << " " << c.elapsed;
  }
}

TEST(ClipPlayer, FirstPlayerFoundGetsTheStartTime) {
  const auto only = [](std::set<std::string> installed) {
    // The set is captured by value, so the returned predicate does not depend on the parameter,
    // which is gone by the time it is called.
    return [installed](const std::string& name) { return installed.count(name) > 0; };
  };
  using Command = std::vector<std::string>;
  EXPECT_EQ(clip_player_command("/c/a b.mp4", 4.25, only({"mpv", "vlc", "ffplay"})),
            (Command{"mpv", "--start=4.250", "/c/a b.mp4"}));
  EXPECT_EQ(clip_player_command("/c/a.mp4", 12.5, only({"vlc", "ffplay"})),
            (Command{"vlc", "--start-time=12.500", "/c/a.mp4"}));
  // A negative start time is clamped to zero before it is formatted.
  EXPECT_EQ(clip_player_command("/c/a.mp4", -1.0, only({"ffplay"})),
            (Command{"ffplay", "-ss", "0.000", "/c/a.mp4"}));
  EXPECT_EQ(clip_player_command("/c/a.mp4", 1.0, only({})), std::nullopt);
}

TEST(ClipPlayer, ProgramsAreFoundOnPathOnlyWhenExecutable) {
  Folder bin;
  const fs::path player = bin.touch("mpv");
  bin.touch("vlc");  // not executable
  ASSERT_EQ(chmod(player.c_str(), 0755), 0);
  const char* saved = std::getenv("PATH");
  const std::string before = saved ? saved : "";
  // The search has to get past a folder that does not exist before it reaches the one with the
  // players.
  setenv("PATH", ("/nonexistent:" + bin.path.string()).c_str(), 1);
  EXPECT_TRUE(program_on_path("mpv"));
  EXPECT_FALSE(program_on_path("vlc"));
  EXPECT_FALSE(program_on_path("ffplay"));
  EXPECT_FALSE(program_on_path(player.string()));  // names only, never paths
  setenv("PATH", before.c_str(), 1);
}

TEST(ClipPlayer, SpawnStartsTheProgramWithItsArgumentsAndReportsAMissingOne) {
  Folder out;
  const fs::path record = out.path / "args";
  // sh takes the first argument after the script as $0, here the output file, and the rest as
  // "$@". printf repeats its format for each of them, so "a b" stays one argument and the file
  // reads "a b|--x|".
  spawn_detached({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", record.string(), "a b", "--x"});
  std::string text;
  // The program runs on its own after the call returns, so the file is polled, for about 5 s at
  // most (500 tries, 10 ms apart).
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "a b|--x|");
  EXPECT_THROW(spawn_detached({"tovrin-no-such-player"}), OSError);
}

}  // namespace
}  // namespace tovrin
