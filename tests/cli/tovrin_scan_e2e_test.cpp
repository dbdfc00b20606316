// The headless scan run as a user would, end to end, with a tiny Gemma 3 in a temporary
// model-hub cache: the real tokenizer, chat template, image processor, network and adapter.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "run_process.h"
#include "support/csv.h"
#include "support/temp_folder.h"
#include "support/tiny_gemma.h"
#include "tovrin/model/cpu_precision.h"
#include "vlm/cpu_features.h"
#include "vlm/ops/threads.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {

constexpr double kFps = 5.0;
constexpr int kFrames = 10;

// Frame i of every clip has its own flat colour, so an evidence image tells which frame it is.
cv::Scalar frame_colour(int i) { return cv::Scalar(20 * i, 255 - 20 * i, 90); }

void write_clip(const fs::path& path) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps,
                         cv::Size(64, 48));
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < kFrames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, frame_colour(i)));
}

class TovrinScanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_gemma3_tokenizer()) {
      GTEST_SKIP() << "the Gemma 3 tokenizer was not fetched (scripts/fetch-test-data.sh)";
    }
    fs::create_directories(root_ / "clips");
    testing::make_tiny_gemma_snapshot(root_ / "hub", "tiny/gemma");
    env_ = {{"HF_HUB_CACHE", (root_ / "hub").string()},
            {"HF_HOME", (root_ / "hf-home").string()},
            {"HF_HUB_OFFLINE", "1"},
            {"HOME", root_.string()}};
  }

  std::vector<std::string> scan_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {TOVRIN_SCAN_EXE,
                                     (root_ / "clips").string(),
                                     (root_ / "results").string(),
                                     "--device",
                                     "cpu",
                                     "--model",
                                     "tiny/gemma"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testing::TempFolder temp_{"e2e"};
  fs::path root_ = temp_.path();
  std::map<std::string, std::string> env_;
};

TEST_F(TovrinScanEndToEnd, ProducesAWholeConsistentResultsFolder) {
  for (const char* name : {"front door.avi", "yard.avi", "gate.avi"})
    write_clip(root_ / "clips" / name);
  const auto r =
      testing::run_process(scan_args({"--max-frames", "2", "--json-events"}), env_, root_ / "proc");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // One JSON object per event, opened and closed as a scan must be.
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  for (std::size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
    events.push_back(nlohmann::json::parse(r.out.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["kind"], "scan_started");
  EXPECT_EQ(events.front()["message"], "Found 3 video(s).");
  EXPECT_EQ(events[2]["kind"], "model_loaded");
  EXPECT_EQ(events.back()["kind"], "completed");
  EXPECT_EQ(events.back()["progress"], 1.0);

  const auto results = root_ / "results";
  const auto records = testing::parse_csv(testing::read_all(results / "report.csv"));
  ASSERT_EQ(records.size(), 4u);  // header + one row per clip
  int frames = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& row = records[i];
    ASSERT_EQ(row.size(), 12u);
    const fs::path video = row[0];
    const std::string status = row[1];
    EXPECT_TRUE(row[11].empty()) << row[11];
    frames += std::stoi(row[3]);
    // Whatever the random model said, a flagged clip has its evidence and its copy.
    if (status == "No Person Detected") continue;
    const fs::path evidence = row[6];
    ASSERT_TRUE(fs::exists(evidence)) << evidence;
    EXPECT_EQ(evidence.parent_path(), results / "evidence_frames");
    const fs::path copy = results /
                          (status == "Person Detected" ? "flagged_clips" : "needs_review") /
                          video.filename();
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(testing::read_all(copy), testing::read_all(video));
    // The evidence is the frame the model saw: its colour names the frame index of the
    // trigger time written in the file name ("{stem}_{t:.1f}s.jpg").
    const std::string stem = evidence.stem().string();
    const double t = std::stod(stem.substr(stem.rfind('_') + 1));
    const cv::Mat image = cv::imread(evidence.string());
    ASSERT_FALSE(image.empty());
    const cv::Scalar mean = cv::mean(image);
    const cv::Scalar expected = frame_colour(static_cast<int>(std::lround(t * kFps)));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], expected[c], 6.0) << evidence;
  }

  const auto benchmark = nlohmann::json::parse(testing::read_all(results / "benchmark.json"));
  EXPECT_EQ(benchmark["videos_processed"], 3);
  EXPECT_EQ(benchmark["frames_analysed"], frames);
  EXPECT_EQ(benchmark["model_name"], "tiny/gemma");
  EXPECT_EQ(benchmark["device_type"], "cpu");
}

TEST_F(TovrinScanEndToEnd, ThePrecisionAndThreadsChosenForTheCpuAreAnnounced) {
  write_clip(root_ / "clips" / "door.avi");
  const auto model_line = [](const std::string& out) {
    const auto at = out.find("Using cpu");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  // The scan inherits this process's processors: by default it computes on all of them.
  const int cores = vlm::usable_cores();
  const auto threads = [](int n) { return " on " + std::to_string(n) + (n == 1 ? " thread" : " threads"); };
  env_["TOVRIN_CPU_PRECISION"] = "";  // empty counts as unset: float32
  env_["TOVRIN_THREADS"] = "";
  const auto plain = testing::run_process(scan_args({"--max-frames", "1"}), env_, root_ / "p1");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(model_line(plain.out), "Using cpu (CPU)" + threads(cores));
  fs::remove_all(root_ / "results");
  env_["TOVRIN_CPU_PRECISION"] = "float32";  // the option takes precedence
  env_["TOVRIN_THREADS"] = "1";
  const auto bf16 = testing::run_process(
      scan_args({"--max-frames", "1", "--cpu-precision", "bfloat16"}), env_, root_ / "p2");
  ASSERT_EQ(bf16.exit_code, 0) << bf16.err;
  // Without native bfloat16 the line says once what runs instead.
  const std::string notice = vlm::cpu_features().native_bfloat16()
                                 ? ""
                                 : std::string(". ") + BFLOAT16_AS_FLOAT32_NOTICE;
  EXPECT_EQ(model_line(bf16.out), "Using cpu (CPU, bfloat16)" + threads(1) + notice) << bf16.out;
  const auto benchmark = nlohmann::json::parse(testing::read_all(root_ / "results" / "benchmark.json"));
  EXPECT_EQ(benchmark["device_name"], "CPU");
  fs::remove_all(root_ / "results");
  // --threads takes precedence over TOVRIN_THREADS; more than the cores runs on the cores.
  const auto int8 = testing::run_process(
      scan_args({"--max-frames", "1", "--cpu-precision", "int8", "--threads", "2"}), env_,
      root_ / "p3");
  ASSERT_EQ(int8.exit_code, 0) << int8.err;
  EXPECT_EQ(model_line(int8.out), "Using cpu (CPU, int8)" + threads(std::min(2, cores))) << int8.out;
}

TEST_F(TovrinScanEndToEnd, FailedClipsExitThreeAndNamesReachTheTerminalEscaped) {
  write_clip(root_ / "clips" / "gate.avi");
  // Not a video, and a name that would retitle (and bell) the terminal if printed as is.
  const std::string hostile = "bad\x1b]0;owned\x07.avi";
  { std::ofstream(root_ / "clips" / hostile) << "not a video"; }
  const auto r = testing::run_process(scan_args({"--max-frames", "2"}), env_, root_ / "proc");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("tovrin-scan: completed, 1 clip failed"), std::string::npos) << r.err;
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
    EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
  }
  EXPECT_NE(r.out.find("bad\\x1b]0;owned\\x07.avi"), std::string::npos) << r.out;
  // The report keeps the real name.
  const auto records = testing::parse_csv(testing::read_all(root_ / "results" / "report.csv"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1][0], (root_ / "clips" / hostile).string());
  EXPECT_FALSE(records[1][11].empty());
  EXPECT_TRUE(records[2][11].empty());
}

// Zeroes the data of frame `index` of an MJPG AVI written by cv::VideoWriter: the index
// still lists it, so the plan may hold it, but it no longer decodes.
void damage_frame(const fs::path& path, int index) {
  std::string bytes = testing::read_all(path);
  std::size_t at = bytes.find("movi") + 4;
  for (int k = 0; at + 8 <= bytes.size() && bytes.compare(at + 2, 2, "dc") == 0; ++k) {
    std::uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (k == index) std::memset(&bytes[at + 8], 0, size);
    at += 8 + size + (size & 1);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(TovrinScanEndToEnd, AClipDecidedBeforeItsSamplingStoppedDoesNotFailTheRun) {
  // Planned frames 0, 4 and 8 of gate.avi; frame 4 no longer decodes, so the clip is
  // decided on frame 0 alone. It has a decision: the run completes with exit 0, the line
  // says why sampling stopped, and only a clip without a decision would make it exit 3.
  write_clip(root_ / "clips" / "gate.avi");
  damage_frame(root_ / "clips" / "gate.avi", 4);
  const auto r = testing::run_process(scan_args({"--max-frames", "3", "--strategy", "uniform"}),
                                      env_, root_ / "proc");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
  const std::string note = "Decided on 1 analysed frame(s); sampling stopped: Could not decode "
                           "selected frame at 0.800s";
  EXPECT_NE(r.out.find("gate.avi: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (" + note + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Error:              0"), std::string::npos) << r.out;
  const auto records = testing::parse_csv(testing::read_all(root_ / "results" / "report.csv"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1][3], "1");
  EXPECT_EQ(records[1][11], note);
}

TEST_F(TovrinScanEndToEnd, InterruptOrTerminateFinishesTheFrameAndKeepsAValidReport) {
  for (int i = 0; i < 8; ++i) write_clip(root_ / "clips" / ("cam" + std::to_string(i) + ".avi"));
  const struct {
    int signal_number;
    int count;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal_number) + " x" + std::to_string(c.count));
    fs::remove_all(root_ / "results");
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const auto args = scan_args({"--max-frames", "4", "--json-events"});
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::close(out_pipe[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    // Signal as soon as the first clip is finished.
    std::FILE* out = ::fdopen(out_pipe[0], "r");
    std::string last_kind;
    char line[1 << 16];
    bool signalled = false;
    while (std::fgets(line, sizeof line, out) != nullptr) {
      last_kind = nlohmann::json::parse(line)["kind"];
      if (!signalled && last_kind == "video_completed") {
        for (int k = 0; k < c.count; ++k) ::kill(pid, c.signal_number);
        signalled = true;
      }
    }
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    const auto records = testing::parse_csv(testing::read_all(root_ / "results" / "report.csv"));
    ASSERT_GE(records.size(), 2u);
    EXPECT_LT(records.size(), 9u);
    if (c.count == 1) {
      EXPECT_EQ(last_kind, "cancelled");
      const auto benchmark =
          nlohmann::json::parse(testing::read_all(root_ / "results" / "benchmark.json"));
      EXPECT_EQ(benchmark["videos_processed"], static_cast<int>(records.size()) - 1);
    }
  }
}

}  // namespace
}  // namespace tovrin
