#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "run_process.h"
#include "support/temp_folder.h"
#include "tovrin/scan/results_lock.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {

class TovrinScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "clips");
    // An empty model cache and no token: nothing may reach the network.
    fs::create_directories(root_ / "hf" / "hub");
    env_ = {{"HF_HOME", (root_ / "hf").string()},
            {"HF_HUB_CACHE", (root_ / "hf" / "hub").string()},
            {"HF_HUB_OFFLINE", "1"},
            {"HF_TOKEN", ""},
            {"HOME", root_.string()}};
  }

  void write_clip(const fs::path& path) {
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0,
                           cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 10; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 20, 0, 0)));
  }

  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), TOVRIN_SCAN_EXE);
    return testing::run_process(args, env_, root_ / "proc");
  }

  testing::TempFolder temp_{"cli"};
  fs::path root_ = temp_.path();
  std::map<std::string, std::string> env_;
};

TEST_F(TovrinScanCommand, HelpExplainsEveryOption) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* option :
       {"--device", "--preset", "--cpu-precision", "--strategy", "--max-frames", "--max-frame-size",
        "--motion-interval", "--fixed-rate", "--model", "--json-events"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST_F(TovrinScanCommand, BadArgumentsGiveOneLineAndExitTwoCreatingNothing) {
  write_clip(root_ / "clips" / "a.avi");
  const std::string in = (root_ / "clips").string();
  const std::string out = (root_ / "results").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{in}, "expected INPUT_FOLDER and OUTPUT_FOLDER"},
      {{in, out, "--max-frames", "0"}, "--max-frames must be between 1 and 100"},
      {{in, out, "--max-frames", "101"}, "--max-frames must be between 1 and 100"},
      {{in, out, "--max-frames", "ten"}, "--max-frames needs a whole number"},
      {{in, out, "--strategy", "random"}, "--strategy must be hybrid, uniform or motion"},
      {{in, out, "--device", "gpu"}, "--device must be one of"},
      {{in, out, "--preset", "fast"}, "--preset must be 'safe' or 'balanced'"},
      {{in, out, "--cpu-precision", "half"},
       "--cpu-precision must be float32, bfloat16, int8 or auto, not 'half'"},
      {{in, out, "--fixed-rate", "-1"}, "--fixed-rate needs a number above 0"},
      {{in, out, "--threads", "0"}, "--threads must be a whole number of threads from 1 up, not '0'"},
      {{in, out, "--threads", "2.5"},
       "--threads must be a whole number of threads from 1 up, not '2.5'"},
      {{in, out, "--bogus", "1"}, "unknown option --bogus"},
      {{"", out}, "Choose an input folder."},
      {{(root_ / "missing").string(), out}, "Choose an existing input folder."},
      {{in, (root_ / "clips" / "a.avi" / "sub").string()},
       "The output folder cannot be created or written: "},
      // "--" ends the options: what follows is a folder, even "-h" or "--device".
      {{"--", "-h", out}, "Choose an existing input folder."},
      {{in, out, "--", "--device"}, "expected INPUT_FOLDER and OUTPUT_FOLDER"},
      // A name with an escape sequence reaches the terminal escaped.
      {{in, (root_ / "clips" / "a.avi" / "evil\x1b[2J").string()},
       "The output folder cannot be created or written: "},
      {{in, out, "--bogus\x1b]0;owned\x07", "1"}, "unknown option --bogus\\x1b]0;owned\\x07"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("tovrin-scan: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.message;
  }
}

TEST_F(TovrinScanCommand, ABadPrecisionOrThreadCountInTheEnvironmentIsRefusedUnlessTheOptionDecides) {
  write_clip(root_ / "clips" / "a.avi");
  env_["TOVRIN_CPU_PRECISION"] = "fp16";
  const std::string in = (root_ / "clips").string();
  const std::string out = (root_ / "results").string();
  const auto refused = run({in, out, "--device", "cpu"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_EQ(refused.err,
            "tovrin-scan: TOVRIN_CPU_PRECISION must be float32, bfloat16, int8 or auto, not 'fp16'\n");
  EXPECT_FALSE(fs::exists(out));
  // The option wins: the scan gets as far as looking for the (absent) model.
  const auto decided = run({in, out, "--device", "cpu", "--cpu-precision", "float32", "--model",
                            "tiny/absent"});
  EXPECT_EQ(decided.exit_code, 1) << decided.err;
  EXPECT_EQ(decided.err.find("TOVRIN_CPU_PRECISION"), std::string::npos) << decided.err;
  env_.erase("TOVRIN_CPU_PRECISION");
  fs::remove_all(out);
  env_["TOVRIN_THREADS"] = "all";
  const auto threads = run({in, out, "--device", "cpu"});
  EXPECT_EQ(threads.exit_code, 2) << threads.err;
  EXPECT_EQ(threads.err,
            "tovrin-scan: TOVRIN_THREADS must be a whole number of threads from 1 up, not 'all'\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(TovrinScanCommand, AResultsFolderLockedByAnotherScanIsRefusedWithExitTwo) {
  write_clip(root_ / "clips" / "a.avi");
  const fs::path out = root_ / "results";
  fs::create_directories(out);
  const ResultsLock held = ResultsLock::acquire(out);  // this process is the other scan
  const auto r = run({"--device", "cpu", "--", (root_ / "clips").string(), out.string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "tovrin-scan: Another Tovrin scan is writing to " + out.string() + "\n");
  EXPECT_TRUE(fs::is_empty(out)) << "refused before writing anything";
}

TEST_F(TovrinScanCommand, AResultsFolderLockedByAMergeIsRefusedNamingTheMerge) {
  write_clip(root_ / "clips" / "a.avi");
  const fs::path out = root_ / "results";
  fs::create_directories(out);
  const auto held = ResultsLock::try_lock(out, ResultsWriter::MERGE);
  ASSERT_TRUE(held);
  const auto r = run({"--device", "cpu", "--", (root_ / "clips").string(), out.string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "tovrin-scan: A Tovrin merge is writing to " + out.string() + "\n");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(TovrinScanCommand, NoModelAndNoTokenIsRefusedBeforeLoading) {
  write_clip(root_ / "clips" / "a.avi");
  const auto r = run({(root_ / "clips").string(), (root_ / "results").string(), "--device", "cpu",
                      "--model", "tiny/absent"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Gemma is not cached and Hugging Face authentication was not found."),
            std::string::npos)
      << r.err;
  // This program stores the token itself: its advice names its own login.
  EXPECT_NE(r.err.find("then run 'tovrin-scan --login'."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hf auth login"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root_ / "results" / "report.csv"));
}

}  // namespace
}  // namespace tovrin
