// The process that the kill test kills: a scan that stops after its second clip and waits.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/fake_model.h"
#include "tovrin/report/reporting.h"
#include "tovrin/scan/scanner.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return run_scan(argv[2], argv[3]);
  std::fprintf(stderr, "usage: scanner_kill_child scan INPUT OUTPUT\n");
  return 2;
}
