// The process that the kill tests kill: either a scan that stops answering after its second
// clip, or a writer that rewrites a growing report as fast as it can.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model.h"
#include "tovrin/reporting.h"
#include "tovrin/scanner.h"

namespace {

void say(const char* line) {
  // Unbuffered: the parent reads it while this process is still running.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line, std::strlen(line));
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int run_scan(const char* input, const char* output) {
  using namespace tovrin;
  auto log = std::make_shared<testing::FakeModelLog>();
  const ScanConfig config{.input_folder = input,
                          .output_folder = output,
                          .sampling_strategy = "uniform",
                          .max_frames = 4};
  scan_folder(
      config,
      [](const ScanEvent& event) {
        if (event.kind == EVENT_VIDEO_COMPLETED && event.current == 2) {
          say("2\n");
          wait_to_be_killed();
        }
      },
      nullptr,
      testing::fake_model_factory(
          testing::always(testing::FakeAnswer::observation("absent", "high")), log));
  say("finished\n");
  return 0;
}

int run_reports(const char* report) {
  using namespace tovrin;
  std::vector<ClipReportRow> rows;
  say("ready\n");
  for (int k = 0;; ++k) {
    rows.push_back(ClipReportRow{.video_path = "/in/clip" + std::to_string(k) + ".mp4",
                                 .status = "Needs Review",
                                 .description = std::string(8192, 'a' + k % 26),
                                 .rationale = "row, " + std::to_string(k)});
    write_report_csv(report, rows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return run_scan(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "reports") == 0) return run_reports(argv[2]);
  std::fprintf(stderr, "usage: scanner_kill_child scan INPUT OUTPUT | reports FILE\n");
  return 2;
}
