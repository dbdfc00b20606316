// Scan control: the start checks, the two workers, the event queue drain and the handler of
// each kind of queue item, the status badge, control locking, preferences and closing.
#include <pthread.h>

#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "gui/action_bar.h"
#include "gui/activity_log.h"
#include "gui/configuration_pane.h"
#include "gui/download_confirm.h"
#include "gui/header_bar.h"
#include "gui/progress_pane.h"
#include "gui/results_table.h"
#include "gui/tovrin_app.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

// Number of worker threads whose body has not yet finished, whichever window started them. It is
// process-wide and atomic because detached threads lower it after their window may be gone.
std::atomic<int> g_live_workers{0};

QString qtext(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QString& text) { return strip_unicode_space(text.toStdString()); }

bool is_existing_directory(const std::string& text) {
  // The system's file calls take a C string and stop at the first NUL, so a path with one inside
  // would be tested as its shorter front part. An empty path is refused here too.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload answers false for a folder that cannot be examined instead of throwing
  // into the start checks.
  return fs::is_directory(fs::path(text), ec);
}

// Rethrows the exception being handled to find its type, so it may be called only from inside a
// catch block; with no exception active, the bare throw would end the process.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe_error(error);
  } catch (...) {
    return "Error: unknown failure";
  }
}

// The scan worker's body. Takes only values and the two shared objects, so that it never
// reaches back into the window, which may be gone before it ends.
void run_scan_worker(const std::shared_ptr<EventQueue>& events,
                     const std::shared_ptr<CancelFlag>& cancel, const TovrinAppOptions& options,
                     const ScanConfig& config, bool download_confirmed = false) {
  // Names the step under way for the failure text. It has to live outside the try block so that
  // the handler can still read it.
  std::string stage = "scan preflight";
  try {
    PreflightResult verdict =
        options.preflight
            ? options.preflight(config.input_folder, config.output_folder, config.device)
            : run_preflight(config.input_folder, config.output_folder, config.device);
    // Both flags are copied out first because the verdict is moved into the queue on the next step
    // and must not be read afterwards.
    const bool can_start = verdict.can_start;
    const bool authenticated = verdict.report.authenticated;
    events->post(PreflightVerdict{std::move(verdict)});
    // Nothing more needs posting: the verdict's handler in the window ends the scan when can_start
    // is false.
    if (!can_start) return;
    if (!download_confirmed) {
      // The worker cannot ask the operator itself, so it posts the size and ends instead of
      // waiting. A later start with download_confirmed set skips this step and goes on to the
      // scan.
      if (const auto bytes = download_to_confirm(options, config, authenticated)) {
        events->post(DownloadToConfirm{*bytes});
        return;
      }
    }
    stage = "folder scan";
    // Holds its own reference to the queue, so events can still be posted after the window has let
    // go of it.
    const EventHandler post = [events](const ScanEvent& event) { events->post(event); };
    if (options.scan) {
      options.scan(config, post, cancel.get());
    } else {
      scan_folder(config, post, cancel.get());
    }
  } catch (...) {
    // The error comes first because the failure dialog shows only the text up to the first line
    // break, while the log receives all of it, including the stage and the input folder.
    const std::string text = describe_current_exception() +
                             "\nRaised in the scan worker \"TovrinScan\"\n  during the " + stage +
                             " of " + config.input_folder.string();
    events->post(ScanFailed{text});
  }
}

void run_check_worker(const std::shared_ptr<EventQueue>& events, const TovrinAppOptions& options,
                      const std::string& device) {
  try {
    DiagnosticReport report =
        options.system_check ? options.system_check(device) : run_system_check(device);
    events->post(SystemCheckDone{std::move(report)});
  } catch (...) {
    events->post(SystemCheckFailed{"System check failed: " + describe_current_exception()});
  }
}

}  // namespace

int live_worker_count() { return g_live_workers.load(); }

// Runs the body on a detached thread and returns a handle that can only tell whether it is still
// running; nothing can join it. The name is kept as a bare pointer and read on the new thread, so
// it must be a string literal or live as long.
TovrinApp::WorkerHandle TovrinApp::start_worker(const char* name, std::function<void()> body) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Raised before the thread exists, so a count taken right after this method returns cannot miss
  // a worker that has yet to be scheduled.
  g_live_workers.fetch_add(1);
  std::thread([running, name, body = std::move(body)] {
    // Linux accepts at most 15 characters here and leaves the name unchanged for a longer one;
    // "TovrinCheck" has 11.
    pthread_setname_np(pthread_self(), name);
    try {
      body();
    } catch (...) {
      // The bodies post their own failures; nothing may escape a detached thread.
    }
    // The flag falls before the count, so once the count reads zero, the handles of those workers
    // report that they have ended.
    running->store(false);
    g_live_workers.fetch_sub(1);
  }).detach();
  return WorkerHandle{running};
}

void TovrinApp::show_error(const QString& title, const QString& text) {
  if (options_.show_error) {
    options_.show_error(root_, title, text);
  } else {
    QMessageBox::critical(root_, title, text);
  }
}

bool TovrinApp::ask_yes_no(const QString& question) {
  const QString title = QStringLiteral("Tovrin");
  if (options_.ask_yes_no) return options_.ask_yes_no(root_, title, question);
  return QMessageBox::question(root_, title, question, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

QString TovrinApp::choose_folder(const QString& title, const QString& start) {
  return options_.choose_folder ? options_.choose_folder(root_, title, start)
                                : QFileDialog::getExistingDirectory(root_, title, start);
}

// The checks come first and return before any state changes, so a refused start leaves the table,
// the progress and the loaded folder as they were. After them the window is switched to scanning,
// and only then does the worker start.
void TovrinApp::start_scan() {
  const std::string input = trimmed(configuration_->input_folder());
  const std::string output = trimmed(configuration_->output_folder());
  // An empty field is refused rather than read as the working directory.
  if (!is_existing_directory(input)) {
    show_error(QStringLiteral("Tovrin"), QStringLiteral("Choose an existing input folder."));
    return;
  }
  if (output.empty()) {
    show_error(QStringLiteral("Tovrin"), QStringLiteral("Choose an output folder."));
    return;
  }
  const std::optional<int> limit = configuration_->frame_limit();
  if (!limit) {
    show_error(QStringLiteral("Tovrin"),
               QStringLiteral("Maximum frames must be between 1 and 100."));
    return;
  }
  // A new flag for each scan: a cancelled one stays set and would stop the next scan at once, and
  // an earlier worker may still hold its own.
  cancel_event_ = std::make_shared<CancelFlag>();
  loaded_results_folder_.reset();
  // Kept for finish_scan, which reads the marks from the folder this scan wrote to and not from
  // whatever the field says by then.
  scan_output_folder_ = fs::path(output);
  progress_->begin_scan(*limit);
  table_->begin_scan();
  progress_->set_progress(0.0, QStringLiteral("0%"));
  set_scanning(true);
  progress_->set_file_name(QStringLiteral("Preparing scan"));
  progress_->set_operation(QStringLiteral("Validating input"));
  set_status(QStringLiteral("Loading Model"), QStringLiteral("warning"));
  save_preferences();

  ScanConfig config;
  config.input_folder = fs::path(input);
  config.output_folder = fs::path(output);
  config.device = configuration_->device_value();
  config.preset = "safe";
  config.sampling_strategy = configuration_->strategy_value();
  config.max_frames = *limit;

  auto queue = events_;
  auto cancel = cancel_event_;
  TovrinAppOptions collaborators = options_;
  // Reads the consent and clears it in one step, so it covers this start only and the next scan is
  // checked for a download again.
  const bool confirmed = std::exchange(download_confirmed_, false);
  // Everything is captured by value or shared pointer and never through this, because the thread
  // can outlive the window.
  worker_ = start_worker("TovrinScan", [queue, cancel, collaborators, config, confirmed] {
    run_scan_worker(queue, cancel, collaborators, config, confirmed);
  });
}

// Only requests the stop. The controls stay locked and the worker stays registered until its
// closing event is drained and finish_scan runs; a scan that completes first still ends as
// complete.
void TovrinApp::cancel_scan() {
  cancel_event_->set();
  actions_->disable_cancel();
  progress_->set_operation(QStringLiteral("Cancellation requested; finishing the current frame"));
  set_status(QStringLiteral("Cancelling"), QStringLiteral("warning"));
  log_->append(QStringLiteral("Cancellation requested."));
}

void TovrinApp::cancel_on_escape() {
  if (!actions_->can_cancel()) return;
  const bool yes =
      ask_yes_no(QStringLiteral("Cancel the running scan? Clips already scanned stay in the report."));
  // The scan may have ended while the question was open.
  if (yes && actions_->can_cancel()) cancel_scan();
}

void TovrinApp::check_setup() {
  if (check_worker_ && check_worker_->is_alive()) return;
  header_->set_check_enabled(false);
  set_status(QStringLiteral("Checking Setup"), QStringLiteral("warning"));
  const std::string device = configuration_->device_value();
  auto queue = events_;
  TovrinAppOptions collaborators = options_;
  check_worker_ = start_worker("TovrinCheck", [queue, collaborators, device] {
    run_check_worker(queue, collaborators, device);
  });
}

// Takes items in the order the queue yields them until it is empty, and picks the handle_item
// overload by the item's type. The handlers touch widgets, so this must run on the GUI thread.
void TovrinApp::drain_events() {
  while (std::optional<QueueItem> item = events_->try_take()) {
    try {
      std::visit([this](const auto& each) { handle_item(each); }, *item);
    } catch (const std::exception& error) {
      // A broken item must not stop the drain.
      log_->append(QStringLiteral("Could not show an update: ") + qtext(describe_error(error)));
    }
  }
}

void TovrinApp::poll_events() {
  drain_events();
  progress_->tick();
  // Armed again only after the drain, so the timer cannot start a second drain while a handler's
  // error dialog is open; later items wait until it closes. Naming this as the receiver makes Qt
  // drop the call once the controller is destroyed.
  QTimer::singleShot(100, this, &TovrinApp::poll_events);
}

void TovrinApp::handle_item(const SystemCheckDone& done) {
  check_worker_.reset();
  header_->set_check_enabled(true);
  set_status(QStringLiteral("Idle"), QStringLiteral("secondary"));
  show_system_check(done.report);
}

void TovrinApp::handle_item(const SystemCheckFailed& failed) {
  check_worker_.reset();
  header_->set_check_enabled(true);
  set_status(QStringLiteral("Error"), QStringLiteral("danger"));
  show_error(QStringLiteral("Tovrin System Check"), qtext(failed.text));
}

// A passing verdict is only logged, since the same worker carries on. A refusal ends the scan
// here, and the report is shown after finish_scan so that the window is already unlocked.
void TovrinApp::handle_item(const PreflightVerdict& preflight) {
  const PreflightResult& verdict = preflight.result;
  log_->append(QStringLiteral("Preflight: ") + qtext(verdict.message));
  if (!verdict.can_start) {
    show_error(QStringLiteral("Tovrin cannot start"), qtext(verdict.message));
    finish_scan(QStringLiteral("Error"), QStringLiteral("danger"),
                QStringLiteral("Preflight check failed"));
    show_system_check(verdict.report);
  }
}

void TovrinApp::handle_item(const OpenerFinished& ended) { log_->append(qtext(ended.message)); }

void TovrinApp::handle_item(const DownloadToConfirm& download) { confirm_download(download.bytes); }

void TovrinApp::handle_item(const ScanFailed& failed) {
  const QString whole = qtext(failed.text);
  log_->append(whole);
  show_error(QStringLiteral("Tovrin scan failed"), whole.section(QLatin1Char('\n'), 0, 0));
  finish_scan(QStringLiteral("Error"), QStringLiteral("danger"), QStringLiteral("Scan failed"));
}

// One event can touch several places: the log, the operation line, the badge, the bar and the
// table. The end of the scan is handled last, so the event's own details are shown before
// finish_scan sets the closing texts.
void TovrinApp::handle_item(const ScanEvent& event) {
  const QString message = qtext(event.message);
  if (!event.filename.empty()) {
    log_->append(qtext(event.filename) + QStringLiteral(": ") + message);
    progress_->set_file_name(qtext(event.filename));
  } else if (event.download) {
    // A few of these a second while the model downloads: the operation line shows them.
  } else {
    log_->append(message);
  }
  if (event.kind == EVENT_OPERATION) {
    progress_->set_operation(message);
    // The badge depends on the wording of the message: an operation text without "Loading" leaves
    // it as it is.
    if (message.contains(QStringLiteral("Loading"))) {
      set_status(QStringLiteral("Loading Model"), QStringLiteral("warning"));
    }
  } else if (event.kind == EVENT_FRAME || event.kind == EVENT_MODEL_LOADED ||
             event.kind == EVENT_VIDEO_STARTED) {
    progress_->set_operation(message);
    // A loaded model does not yet mean scanning; the badge changes with the first started video or
    // frame.
    if (event.kind != EVENT_MODEL_LOADED) {
      set_status(QStringLiteral("Scanning"), QStringLiteral("success"));
    }
  }
  // Events without a total leave the bar alone. With progress 0.25, current 3 and total 12 the
  // detail reads "25%  ·  Video 3 of 12"; with current 0 it is just "25%".
  if (event.total != 0) {
    QString detail = QString::number(round_to_int(event.progress * 100.0)) + QLatin1Char('%');
    if (event.current != 0) {
      detail += QString::fromUtf8("  \u00b7  Video %1 of %2").arg(event.current).arg(event.total);
    }
    progress_->set_progress(event.progress * 100.0, detail);
  }
  // A clip that failed gets a row as well, provided the event carries a result.
  if ((event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) && event.result) {
    table_->add_result(*event.result);
  }
  progress_->follow(event);
  if (event.kind == EVENT_COMPLETED) {
    progress_->set_progress(100.0, std::nullopt);
    finish_scan(QStringLiteral("Complete"), QStringLiteral("success"),
                QStringLiteral("Scan complete"));
  } else if (event.kind == EVENT_CANCELLED) {
    finish_scan(QStringLiteral("Idle"), QStringLiteral("secondary"),
                QStringLiteral("Scan cancelled; completed results were saved"));
  }
}

void TovrinApp::set_scanning(bool scanning) {
  configuration_->set_scanning(scanning);
  actions_->set_scanning(scanning);
  // The setup check follows the state of the configuration controls, so it is locked exactly when
  // control_states reports those as disabled.
  header_->set_check_enabled(
      control_state(control_states(scanning), "configuration") != "disabled");
}

void TovrinApp::set_status(const QString& text, const QString& role) {
  header_->set_status(text, role);
}

// The common end of a scan that completed, was cancelled, failed or was refused by the preflight.
void TovrinApp::finish_scan(const QString& status, const QString& role, const QString& operation) {
  // The folder's rows are all in: they can be reviewed now, with the marks a resumed scan
  // kept. A scan that failed before it wrote anything leaves a folder without a report.
  if (scan_output_folder_) {
    std::error_code ec;
    // The table must have rows too: a scan that failed early may have been pointed at a folder
    // that still holds an earlier report, whose marks would belong to nothing on display.
    if (!table_->empty() && fs::is_regular_file(*scan_output_folder_ / REPORT_FILE_NAME, ec)) {
      table_->show_marks_of(*scan_output_folder_);
    }
    // Cleared so that a later call without a new scan does not read the marks again.
    scan_output_folder_.reset();
  }
  progress_->set_operation(operation);
  set_status(status, role);
  set_scanning(false);
  progress_->end_scan();
  // Only drops the handle. The detached thread may still be returning from its last post, but
  // on_close no longer asks about it.
  worker_.reset();
  save_preferences();
}

void TovrinApp::save_preferences() {
  try {
    // A frame limit still being typed is no number: nothing is saved.
    const std::optional<int> limit = configuration_->frame_limit();
    if (!limit) return;
    // The geometry has the form width x height + x + y: a window of 1280 by 800 at 100, 50 gives
    // "1280x800+100+50", and a negative position keeps its sign after the plus.
    GuiPreferences prefs{.input_folder = trimmed(configuration_->input_folder()),
                         .output_folder = trimmed(configuration_->output_folder()),
                         .device = configuration_->device_name().toStdString(),
                         .sampling_strategy = configuration_->strategy_name().toStdString(),
                         .max_frames = *limit,
                         .window_geometry = QStringLiteral("%1x%2+%3+%4")
                                                .arg(root_->width())
                                                .arg(root_->height())
                                                .arg(root_->x())
                                                .arg(root_->y())
                                                .toStdString()};
    if (options_.preferences_file) {
      // The namespace is spelled out because the member function of the same name hides the free
      // one.
      tovrin::save_preferences(prefs, *options_.preferences_file);
    } else {
      tovrin::save_preferences(prefs);
    }
    // Reached only when the write did not throw, so a failed save leaves the previous values in
    // memory.
    preferences_ = prefs;
  } catch (const std::exception&) {
    // Preferences are a convenience: failing to save them never bothers the operator.
  }
}

void TovrinApp::on_close() {
  if (worker_ && worker_->is_alive()) {
    if (!ask_yes_no(QStringLiteral("A scan is still active. Cancel it and close Tovrin?"))) return;
    // The thread is not awaited, so the flag is the only way to tell it to stop; it shares
    // ownership of the flag and can read it after the window is gone.
    cancel_event_->set();
  }
  save_preferences();
  closing_ = true;
  // Destroying the window (and with it this controller) ends the event loop; the worker is
  // not awaited. Deleted later because a close request may still be on the stack.
  root_->hide();
  root_->deleteLater();
}

}  // namespace tovrin
