// A scan killed part-way must leave a report that any CSV reader accepts, holding exactly
// the clips finished before.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "scan_fixture.h"
#include "tovrin/scan/results_lock.h"
#include "tovrin/scan/scan_state.h"
#include "util/atomic_file.h"

namespace tovrin::testing {
namespace {

class Child {
 public:
  // Runs the kill-test program with `args`.
  explicit Child(std::vector<std::string> args) {
    std::string program = TOVRIN_SCAN_CHILD;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    start([&] {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    });
  }
  // Runs `body` in a forked copy of this process; it must touch nothing but files (no
  // decoder, no threads), since only the forking thread exists there.
  explicit Child(const std::function<void()>& body) {
    start([&] {
      body();
      ::_exit(0);
    });
  }
  ~Child() {
    kill();
    ::close(out_);
  }

  // The next line the child writes, or "" after 60 s or at its end.
  std::string read_line() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) return "";
      if (::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // Waits for the child's end; the signal that ended it, or 0.
  int wait_for_signal() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return 0;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  template <typename F>
  void start(F&& in_child) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      in_child();
    }
    ::close(fds[1]);
    out_ = fds[0];
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(ScanFolder, KilledAfterTheSecondClipLeavesAValidReport) {
  for (int i = 0; i < 4; ++i) add_clip("clip" + std::to_string(i) + ".avi", i);
  Child child({"scan", input().string(), output().string()});
  ASSERT_EQ(child.read_line(), "2");
  child.kill();

  const auto records = report_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1][0], path_text(input() / "clip0.avi"));
  EXPECT_EQ(records[2][0], path_text(input() / "clip1.avi"));
  EXPECT_EQ(records[2][1], "No Person Detected");
  EXPECT_FALSE(fs::exists(output() / "benchmark.json"));
}

// Rewrites a report that grows by 8 KiB each time, until killed. "ready" comes after the
// first whole write (every write is flushed to the disk, which can take a while), so every
// kill lands on a report that exists, mostly in the middle of a rewrite.
[[noreturn]] void rewrite_forever(const fs::path& report) {
  std::vector<ClipReportRow> rows;
  for (int k = 0;; ++k) {
    rows.push_back(ClipReportRow{.video_path = "/in/clip" + std::to_string(k) + ".mp4",
                                 .status = "Needs Review",
                                 .description = std::string(8192, static_cast<char>('a' + k % 26)),
                                 .rationale = "row, " + std::to_string(k)});
    write_report_csv(report, rows);
    if (k == 0) {
      [[maybe_unused]] const ssize_t said = ::write(STDOUT_FILENO, "ready\n", 6);
    }
  }
}

TEST_F(ScanFolder, KilledWhileRewritingTheReportNeverLeavesAHalfWrittenOne) {
  // The report grows by 8 KiB per rewrite; whenever the writer dies, the file on disk is one
  // of the complete versions.
  const fs::path report = output() / "report.csv";
  std::mt19937 random(12345);
  int seen = 0;
  for (int trial = 0; trial < 8; ++trial) {
    fs::remove_all(output());
    Child child([&] { rewrite_forever(report); });
    ASSERT_EQ(child.read_line(), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    child.kill();
    if (!fs::exists(report)) continue;
    ++seen;
    const auto records = report_records();
    for (size_t k = 1; k < records.size(); ++k) {
      const size_t row = k - 1;
      EXPECT_EQ(records[k][0], "/in/clip" + std::to_string(row) + ".mp4");
      EXPECT_EQ(records[k][9], std::string(8192, static_cast<char>('a' + row % 26)));
      EXPECT_EQ(records[k][10], "row, " + std::to_string(row));
    }
  }
  EXPECT_GT(seen, 0);
}


void say(const char* line) {
  [[maybe_unused]] const ssize_t said = ::write(STDOUT_FILENO, line, std::strlen(line));
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::pause();
}

TEST_F(ScanFolder, ASecondScanIntoALockedResultsFolderIsRefusedBeforeWritingAnything) {
  add_clip("a.avi", 0);
  fs::create_directories(output());
  {
    Child holder([&] {
      const ResultsLock lock = ResultsLock::acquire(output());
      say("locked\n");
      wait_to_be_killed();
    });
    ASSERT_EQ(holder.read_line(), "locked");
    EXPECT_TRUE(ResultsLock::is_locked(output()));
    EXPECT_FALSE(ResultsLock::try_lock(output()).has_value());
    try {
      scan_folder(config(), recorder(), nullptr, fake_model_factory(always(FakeAnswer::observation(
                                                                         "absent", "high")),
                                                                     log));
      ADD_FAILURE() << "expected the lock to refuse the scan";
    } catch (const ResultsLockedError& error) {
      EXPECT_EQ(error.what(), "Another Tovrin scan is writing to " + path_text(output()));
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log->factory_calls(), 0);
    EXPECT_FALSE(fs::exists(output() / "report.csv"));
    holder.kill();
  }
  // A killed holder leaves no lock (and no lock file) behind.
  EXPECT_FALSE(ResultsLock::is_locked(output()));
  scan_folder(config(), recorder(), nullptr,
              fake_model_factory(always(FakeAnswer::observation("absent", "high")), log));
  EXPECT_EQ(report_records().size(), 2u);
  EXPECT_FALSE(ResultsLock::is_locked(output())) << "released when the scan ends";
  for (const auto& entry : fs::directory_iterator(output())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "report.csv" || name == "benchmark.json" || name == "report.html" ||
                name == SCAN_STATE_FILE_NAME || entry.is_directory())
        << name;
  }
}

std::vector<fs::path> temporaries_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (is_atomic_temporary_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

TEST_F(ScanFolder, ACopyKilledHalfWayLeavesATemporaryThatTheNextScanRemoves) {
  // The copier may write 64 KiB of a 1 MiB clip: the next byte kills it (SIGXFSZ), so the
  // kill lands in the middle of the copy, after exactly that many bytes.
  const fs::path source = input().parent_path() / "door.avi";
  std::ofstream(source, std::ios::binary) << std::string(1 << 20, 'v');
  fs::create_directories(output() / "flagged_clips");
  const fs::path destination = output() / "flagged_clips" / "door.avi";
  constexpr rlim_t written = 64 * 1024;
  {
    Child copier([&] {
      const rlimit limit{written, written};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      _copy_clip(source, destination);
    });
    EXPECT_EQ(copier.wait_for_signal(), SIGXFSZ);
    const std::vector<fs::path> partial = temporaries_under(output());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(fs::file_size(partial[0]), written);
    EXPECT_FALSE(fs::exists(destination)) << "a half copy is never visible under the real name";
  }
  // Temporaries of earlier versions' patterns go too; other hidden files stay.
  std::ofstream(output() / ".report.csv.tovrin-0123abcd.tmp") << "old report";
  fs::create_directories(output() / "evidence_frames");
  fs::create_directories(output() / "needs_review");
  std::ofstream(output() / "evidence_frames" / ".a_0.0s.jpg.0123456789ab.tmp") << "old image";
  std::ofstream(output() / "needs_review" / ".keep") << "operator's file";

  add_clip("a.avi", 0);
  scan_folder(config(), {}, nullptr,
              fake_model_factory(always(FakeAnswer::observation("absent", "high")), log));
  EXPECT_TRUE(temporaries_under(output()).empty());
  EXPECT_TRUE(fs::exists(output() / "needs_review" / ".keep"));
  EXPECT_EQ(report_records().size(), 2u);
}

TEST_F(ScanFolder, AClipSwappedForAFifoAfterTheListingNeverBlocksTheScan) {
  // Between the listing and the clip's turn its file becomes a FIFO with no writer: opening
  // it to read its properties, or to copy it once analysed, would wait for a writer for
  // good. The clip fails instead and the scan goes on. A watchdog plays the writer if the
  // scan hangs, so that a fault fails the test instead of stopping it.
  const struct {
    const char* name;
    const char* swap_on;  // the event after which b.avi becomes a FIFO
    const char* error;    // the start of b.avi's error
  } cases[] = {
      {"before its properties are read", "scan_started", "Could not open video: "},
      {"before its copy is made", "frame", "Cannot copy clip to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(input())) fs::remove(entry.path());
    fs::remove_all(output());
    add_clip("a.avi", 0);
    const fs::path swapped = add_clip("b.avi", 1);
    bool done = false;
    const EventHandler swap = [&](const ScanEvent& e) {
      if (done || e.kind != c.swap_on) return;
      if (e.kind == EVENT_FRAME && e.filename != "b.avi") return;
      fs::remove(swapped);
      ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
      done = true;
    };
    auto scan = std::async(std::launch::async, [&] {
      return scan_folder(config(), swap, nullptr,
                         fake_model_factory(always(FakeAnswer::observation("present", "high")),
                                            log));
    });
    if (scan.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int writer = ::open(swapped.c_str(), O_RDWR);
      ADD_FAILURE() << "the scan blocked on the FIFO";
      scan.wait();
      ::close(writer);
    }
    const ScanSummary summary = scan.get();
    ASSERT_EQ(summary.rows.size(), 2u);
    EXPECT_EQ(summary.rows[0].status, "Person Detected");
    EXPECT_EQ(summary.rows[0].error, "");
    EXPECT_EQ(summary.rows[1].error.rfind(c.error, 0), 0u) << summary.rows[1].error;
    EXPECT_FALSE(summary.rows[1].decided());
  }
}

}  // namespace
}  // namespace tovrin::testing
#endif
