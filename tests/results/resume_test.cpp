// A resumed scan keeps the rows of unchanged clips and reads as if one scan had made the
// whole folder, however the earlier scan ended.
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "results_fixture.h"
#include "tovrin/scan/scan_state.h"
#include "util/cancelled.h"
#include "util/errors.h"

namespace tovrin::testing {
namespace {

class Resume : public ResultsFolders {
 protected:
  void SetUp() override {
    ResultsFolders::SetUp();
    write_clip_folder(input());
    scan_with_script(results_config(input(), baseline()));
  }
  fs::path input() const { return root_ / "input"; }
  fs::path baseline() const { return root_ / "baseline"; }
  fs::path output() const { return root_ / "output"; }
  ScanConfig resume_config() const {
    ScanConfig config = results_config(input(), output());
    config.resume = true;
    return config;
  }
  // The clip ids the model was asked about, once each.
  static std::set<int> analysed(const FakeModelLog& log) {
    std::set<int> ids;
    for (const FakeCall& call : log.calls()) ids.insert(call.clip_id);
    return ids;
  }
};

// Runs the child scan; with kill_after_ms >= 0 kills it that long after its scan started.
int run_child(const fs::path& input, const fs::path& output, bool resume, int delay_ms,
              int kill_after_ms) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string in = input.string();
    const std::string results = output.string();
    const std::string delay = std::to_string(delay_ms);
    ::execl(TOVRIN_RESULTS_CHILD, TOVRIN_RESULTS_CHILD, in.c_str(), results.c_str(),
            resume ? "1" : "0", delay.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (kill_after_ms >= 0) {
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    ::kill(pid, SIGKILL);
  }
  char drained[256];
  while (::read(out[0], drained, sizeof drained) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(Resume, AfterAKillAtARandomPointGivesTheRowsOfAnUninterruptedScan) {
  // 40 ms per frame stretches the child's scan to about a second, over which the kills are
  // spread (the seed is printed, so a failing moment can be replayed).
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(0, 1100);
  for (int round = 0; round < 3; ++round) {
    const int kill_after = moment(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": killed " + std::to_string(kill_after) +
                 " ms into the scan");
    fs::remove_all(output());
    run_child(input(), output(), false, 40, kill_after);
    // A second kill, during the resume itself, must not matter either.
    if (round == 1) run_child(input(), output(), true, 40, moment(random) / 2);
    scan_with_script(resume_config());
    expect_same_results(baseline(), output());
    const auto state = read_scan_state(output());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->finished);
    EXPECT_EQ(state->clips.size(), clip_specs().size());
  }
}

TEST_F(Resume, KeepsUnchangedDecidedClipsAndScansTheRest) {
  scan_with_script(results_config(input(), output()));
  // Changed (same size, new time), gone, new; gate.avi's error row is scanned again.
  fs::last_write_time(input() / "drive.mkv",
                      fs::last_write_time(input() / "drive.mkv") + std::chrono::seconds(5));
  fs::remove(input() / "Zoo.mov");
  write_stamped_clip(input() / "new.avi", 9, 30);
  // A kept row whose evidence was deleted is made again rather than listed without it.
  fs::remove(output() / "evidence_frames" / "cam_0.0s_2.jpg");

  auto log = std::make_shared<FakeModelLog>();
  std::vector<ScanEvent> events;
  const ScanSummary summary =
      scan_with_script(resume_config(), log, [&](const ScanEvent& e) { events.push_back(e); });
  // drive (2), gate (3), cam.mp4 (5) and new (9) analysed; the others kept.
  EXPECT_EQ(analysed(*log), (std::set<int>{2, 3, 5, 9}));
  EXPECT_EQ(summary.reused_clips, 4);
  EXPECT_EQ(read_scan_state(output())->reused_clips, 4);
  ASSERT_EQ(summary.rows.size(), clip_specs().size());  // one gone, one new

  scan_with_script(results_config(input(), root_ / "fresh"));
  expect_same_results(root_ / "fresh", output());
  // Events as one scan posts them: every clip opened and closed, the last at progress 1.0.
  int closed = 0;
  int kept_closed = 0;
  for (const ScanEvent& e : events) {
    closed += e.kind == EVENT_VIDEO_COMPLETED || e.kind == EVENT_VIDEO_ERROR;
    // A kept row says so on its events, which is how the time-left estimate skips it.
    kept_closed += e.kept_row && e.kind == EVENT_VIDEO_COMPLETED;
    if (e.kind == EVENT_VIDEO_STARTED) {
      EXPECT_EQ(e.kept_row, e.message == KEPT_CLIP_MESSAGE);
    } else if (e.kind == EVENT_FRAME || e.kind == EVENT_VIDEO_ERROR) {
      EXPECT_FALSE(e.kept_row);
    }
  }
  EXPECT_EQ(closed, static_cast<int>(clip_specs().size()));
  EXPECT_EQ(kept_closed, 4);
  EXPECT_EQ(events.back().kind, EVENT_COMPLETED);
}

TEST_F(Resume, AFinishedScanIsKeptWholeWithoutLoadingTheModel) {
  scan_with_script(results_config(input(), output()));
  const std::string benchmark = read_file(output() / "benchmark.json");
  auto log = std::make_shared<FakeModelLog>();
  const ScanSummary summary = scan_with_script(resume_config(), log);
  // Everything but the error row of gate.avi, which is tried again.
  EXPECT_EQ(summary.reused_clips, static_cast<int>(clip_specs().size()) - 1);
  EXPECT_EQ(analysed(*log), (std::set<int>{3}));
  expect_same_results(baseline(), output());

  // With the failing clip gone nothing is left to analyse: no model is loaded, and the
  // benchmark still names the device the rows were made on.
  fs::remove(input() / "gate.avi");
  auto idle = std::make_shared<FakeModelLog>();
  scan_with_script(resume_config(), idle);
  EXPECT_EQ(idle->factory_calls(), 0);
  const auto json = nlohmann::json::parse(read_file(output() / "benchmark.json"));
  EXPECT_EQ(json["device_type"], "cpu");
  EXPECT_EQ(json["videos_processed"], static_cast<int>(clip_specs().size()) - 1);
}

TEST_F(Resume, ACancelWhileTheModelLoadsLosesNoKeptRow) {
  // The signal lands while the model loads: the load ends normally, or a download under way
  // stops with CancelledError. Either way the earlier rows must survive, so that the next
  // resume analyses only what is still to do (the error row of gate.avi).
  const struct {
    const char* name;
    bool download_stops;
  } cases[] = {{"the load finishes", false}, {"a download stops", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output());
    scan_with_script(results_config(input(), output()));
    CancelFlag cancel;
    auto log = std::make_shared<FakeModelLog>();
    const ModelFactory inner = fake_model_factory(scripted_model(), log);
    const ModelFactory signalled = [&](const std::string& name, const std::string& device,
                                       const std::string& preset) {
      cancel.set();
      if (c.download_stops) throw CancelledError("Download cancelled.");
      return inner(name, device, preset);
    };
    const ScanSummary summary = scan_folder(resume_config(), {}, &cancel, signalled);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(log->call_count(), 0);
    const std::vector<ClipReportRow> rows = read_report_csv(output() / "report.csv");
    const auto state = read_scan_state(output());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->clips.size(), rows.size());
    // Every decided row is still there (the error row may go: it is scanned again anyway).
    EXPECT_GE(rows.size(), clip_specs().size() - 1);

    auto next = std::make_shared<FakeModelLog>();
    scan_with_script(resume_config(), next);
    EXPECT_EQ(analysed(*next), (std::set<int>{3}));
    expect_same_results(baseline(), output());
  }
}

TEST_F(Resume, AClipCutShortByACancelIsAnalysedAgain) {
  // The cancel comes after the clip's n-th analysed frame. Back door.avi (id 1) sees its
  // person only on its third frame of four; alley.avi (id 0) has four empty frames.
  const struct {
    const char* clip;
    int frames_before_cancel;
    bool cut_short;
  } cases[] = {
      {"Back door.avi", 1, true},
      {"Back door.avi", 2, true},
      {"alley.avi", 3, true},
      {"alley.avi", 4, false},  // its plan was done: the row is whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + " after " + std::to_string(c.frames_before_cancel));
    fs::remove_all(output());
    CancelFlag cancel;
    int frames = 0;
    const EventHandler cancel_mid_clip = [&](const ScanEvent& e) {
      if (e.kind == EVENT_FRAME && e.filename == c.clip && ++frames == c.frames_before_cancel) {
        cancel.set();
      }
    };
    scan_folder(results_config(input(), output()), cancel_mid_clip, &cancel,
                fake_model_factory(scripted_model(), std::make_shared<FakeModelLog>()));
    const auto state = read_scan_state(output());
    ASSERT_TRUE(state);
    ASSERT_FALSE(state->clips.empty());
    EXPECT_EQ(state->clips.back().file_name, c.clip);
    EXPECT_EQ(state->clips.back().cut_short, c.cut_short);

    auto log = std::make_shared<FakeModelLog>();
    scan_with_script(resume_config(), log);
    const int id = std::string(c.clip) == "alley.avi" ? 0 : 1;
    EXPECT_EQ(analysed(*log).contains(id), c.cut_short);
    expect_same_results(baseline(), output());
  }
}

TEST_F(Resume, AScanStoppedAbruptlyLeavesNoBenchmarkOfTheEarlierScan) {
  // A handler that fails ends the scan where it stands, as a second signal or kill -9
  // does: no final report, no benchmark. The report then holds this scan's rows, so the
  // earlier scan's benchmark must not stay beside it.
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume" : "rescan");
    fs::remove_all(output());
    scan_with_script(results_config(input(), output()));
    ASSERT_TRUE(fs::exists(output() / "benchmark.json"));
    ScanConfig config = resume_config();
    config.resume = resume;
    bool analysing = false;
    const EventHandler stop_after_first_analysed = [&](const ScanEvent& e) {
      if (e.kind == EVENT_VIDEO_STARTED) analysing = e.message == "Selecting frames";
      if (analysing && (e.kind == EVENT_VIDEO_COMPLETED || e.kind == EVENT_VIDEO_ERROR)) {
        throw std::runtime_error("stopped at once");
      }
    };
    EXPECT_THROW(scan_with_script(config, nullptr, stop_after_first_analysed), std::runtime_error);
    EXPECT_FALSE(fs::exists(output() / "benchmark.json"));
    const auto state = read_scan_state(output());
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->finished);
    // A resume's report keeps the kept rows ahead and behind the clip it stopped after.
    EXPECT_EQ(read_report_csv(output() / "report.csv").size(),
              resume ? clip_specs().size() : 1u);
  }
}

TEST_F(Resume, RefusesAnotherFoldersSettingsOrShardBeforeWritingAnything) {
  const fs::path other_input = root_ / "other-input";
  fs::create_directories(other_input);
  fs::copy_file(input() / "alley.avi", other_input / "alley.avi");
  struct Case {
    const char* name;
    ScanConfig config;
    std::string message;
  };
  ScanConfig other_folder = resume_config();
  other_folder.input_folder = other_input;
  ScanConfig other_settings = resume_config();
  other_settings.max_frames = 6;
  ScanConfig other_shard = resume_config();
  other_shard.shard = Shard{1, 2};
  const std::vector<Case> cases = {
      {"input folder", other_folder, "holds a scan of " + state_folder_text(input())},
      {"settings", other_settings, "was scanned with max_frames 4, not 6"},
      {"shard", other_shard, "holds all of its input folder, not part 1/2 of it"},
  };
  scan_with_script(results_config(input(), output()));
  const std::string report = read_file(output() / "report.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeModelLog>();
    try {
      scan_with_script(c.config, log);
      ADD_FAILURE() << "resumed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot resume: " + output().string() + " ", 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(log->factory_calls(), 0);
    EXPECT_EQ(read_file(output() / "report.csv"), report);
  }
  // A damaged state is refused with its reason; a scan without --resume replaces it.
  for (const char* damaged : {"{\"tovrin_scan_state\": 1", "{\"tovrin_scan_state\": 7}",
                              "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(output() / ".tovrin-state.json", std::ios::binary | std::ios::trunc) << damaged;
    try {
      scan_with_script(resume_config());
      ADD_FAILURE() << "resumed";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(" cannot be read: " + output().string() +
                                           "/.tovrin-state.json: "),
                std::string::npos)
          << e.what();
    }
  }
  scan_with_script(results_config(input(), output()));
  EXPECT_TRUE(read_scan_state(output())->finished);
  // Without an earlier scan there is nothing to keep: --resume simply scans.
  ScanConfig fresh = resume_config();
  fresh.output_folder = root_ / "fresh";
  EXPECT_EQ(scan_with_script(fresh).reused_clips, 0);
  expect_same_results(baseline(), root_ / "fresh");
}

}  // namespace
}  // namespace tovrin::testing
