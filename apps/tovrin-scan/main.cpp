// tovrin-scan: the folder scan without a window, for batches, cron jobs and servers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "merge_command.h"
#include "model_commands.h"
#include "review_commands.h"
#include "scan_options.h"
#include "scan_progress.h"
#include "terminal_text.h"
#include "tovrin/diagnostics/readiness.h"
#include "tovrin/model/cpu_precision.h"
#include "tovrin/model/cpu_threads.h"
#include "tovrin/model/inference.h"
#include "tovrin/report/reporting.h"
#include "tovrin/scan/results_lock.h"
#include "tovrin/scan/scanner.h"
#include "util/errors.h"
#include "vlm/ops/threads.h"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitClipsFailed = 3;
constexpr int kExitCancelled = 130;

tovrin::CancelFlag* g_cancel = nullptr;
std::atomic<int> g_interrupts{0};
// A model download has no current frame to finish: its first signal says so instead.
volatile std::sig_atomic_t g_downloading = 0;

// First Ctrl-C or SIGTERM (what cron, systemd and batch schedulers send): finish the current
// frame and write the report and benchmark; the second stops at once (the report on disk is
// always whole, since every write is one rename).
void on_stop_signal(int signal_number) {
  if (g_interrupts.fetch_add(1) == 0) {
    if (g_cancel != nullptr) g_cancel->set();
    constexpr char interrupt_note[] =
        "\nCancelling after the current frame (press Ctrl-C again to stop at once)...\n";
    constexpr char terminate_note[] =
        "\nTerminated: cancelling after the current frame (a second signal stops at once)...\n";
    constexpr char download_note[] =
        "\nStopping the download; what arrived is kept (a second signal stops at once)...\n";
    if (g_downloading != 0) {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, download_note, sizeof download_note - 1);
    } else if (signal_number == SIGTERM) {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, terminate_note, sizeof terminate_note - 1);
    } else {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, interrupt_note, sizeof interrupt_note - 1);
    }
  } else {
    ::_exit(kExitCancelled);
  }
}

void handle_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void say_error(const std::string& text) {
  std::cerr << "tovrin-scan: "
            << tovrin::cli::terminal_text(tovrin::cli::with_own_login_advice(text)) << "\n";
}

// Times every analyse_frame call, so that the time spent outside the model can be shown.
class TimedModel : public tovrin::VisionModel {
 public:
  TimedModel(std::unique_ptr<tovrin::VisionModel> inner, tovrin::cli::ModelClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  const tovrin::DeviceInfo& device_info() const override { return inner_->device_info(); }
  std::string load_notice() const override { return inner_->load_notice(); }
  tovrin::InferenceResult analyse_frame(const cv::Mat& frame_bgr) override {
    const auto start = std::chrono::steady_clock::now();
    auto result = inner_->analyse_frame(frame_bgr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(clock_.mutex);
    clock_.model_seconds += seconds;
    clock_.frames += 1;
    return result;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<tovrin::VisionModel> inner_;
  tovrin::cli::ModelClock& clock_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrin;
  vlm::wait_for_work_passively(argv);
  if (argc >= 2 && std::string(argv[1]) == "merge") {
    return cli::run_merge_command(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (const std::vector<std::string> args(argv + 1, argv + argc); cli::is_review_command(args)) {
    return cli::run_review_command(args);
  }
  if (const std::vector<std::string> args(argv + 1, argv + argc); cli::is_model_command(args)) {
    CancelFlag cancel;
    g_cancel = &cancel;
    g_downloading = 1;
    handle_stop_signals();
    return cli::run_model_command(args, cancel);
  }
  cli::ScanOptions options;
  try {
    options = cli::parse_scan_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const ValueError& e) {
    say_error(e.what());
    return kExitBadArguments;
  }
  if (options.help) {
    std::cout << cli::usage_text();
    return kExitCompleted;
  }
  const ScanConfig& config = options.config;
  CpuPrecision cpu_precision = CpuPrecision::FLOAT32;
  try {
    cpu_precision = options.cpu_precision ? *options.cpu_precision : cpu_precision_from_environment();
    request_cpu_threads(options.cpu_threads ? *options.cpu_threads : cpu_threads_from_environment());
  } catch (const ValueError& e) {
    std::cerr << "tovrin-scan: " << e.what() << "\n";
    return kExitBadArguments;
  }

  CancelFlag cancel;
  g_cancel = &cancel;
  handle_stop_signals();

  try {
    // The cache test looks for the model this scan will load, not only the default one.
    const std::string model = config.model_name;
    const SystemChecker checker = [&model](const std::string& device) {
      return run_system_check(device, {},
                              [&model](const std::string&) { return model_files_cached(model); });
    };
    const PreflightResult preflight =
        run_preflight(config.input_folder, config.output_folder, config.device, checker);
    if (!preflight.can_start) {
      say_error(preflight.message);
      return is_folder_refusal(preflight.refusal) ? kExitBadArguments : kExitFailed;
    }

    const cli::ProgressStyle style = options.json_events            ? cli::ProgressStyle::JSON
                                     : ::isatty(STDOUT_FILENO) != 0 ? cli::ProgressStyle::LIVE
                                                                    : cli::ProgressStyle::PLAIN;
    cli::ModelClock clock;
    cli::ProgressPrinter printer(style, stdout, clock);
    printer.set_frames_per_clip_limit(config.sampling_strategy ? config.max_frames : 0);
    const ModelFactory base = model_factory_with_cpu_precision(cpu_precision);
    const ModelFactory timed = [&](const std::string& name, const std::string& device,
                                   const std::string& preset) -> std::unique_ptr<VisionModel> {
      auto model = base(name, device, preset);
      // The terminal's model line also says how many threads the model computes on.
      const std::string line = model_loaded_message(*model, cpu_threads_in_use());
      std::lock_guard lock(clock.mutex);
      clock.model_line = line;
      return std::make_unique<TimedModel>(std::move(model), clock);
    };
    const ScanSummary summary = scan_folder(
        config, [&printer](const ScanEvent& event) { printer.on_event(event); }, &cancel, timed);
    printer.finish(summary, config.output_folder.string());
    if (summary.cancelled) return kExitCancelled;
    // A cron job must be able to tell a run where clips failed from a clean one. A clip
    // decided on the frames it had before its sampling stopped has a decision: it does not
    // count as failed (its row's error column says why it stopped).
    std::size_t failed = 0;
    for (const ClipReportRow& row : summary.rows) failed += row.decided() ? 0 : 1;
    if (failed > 0) {
      std::fflush(stdout);
      say_error("completed, " + std::to_string(failed) + (failed == 1 ? " clip" : " clips") +
                " failed (see the error column of report.csv)");
      return kExitClipsFailed;
    }
    return kExitCompleted;
  } catch (const ResultsLockedError& e) {
    // Another scan took the folder between the preflight and this scan's lock.
    say_error(e.what());
    return kExitBadArguments;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "\n";
    say_error(describe_error(e));
    return kExitFailed;
  }
}
