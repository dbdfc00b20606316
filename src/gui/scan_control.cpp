// Scan control: folder choosers, the start checks, the two workers, the event queue drain,
// the status badge, the activity log, control locking and closing.
#include <pthread.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "gui/download_confirm.h"
#include "gui/tovrin_app.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_live_workers{0};

QString qtext(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QString& text) { return strip_unicode_space(text.toStdString()); }

bool is_existing_directory(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(text), ec);
}

QString lookup(const std::vector<std::pair<QString, QString>>& table, const QString& key,
               const QString& fallback) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return fallback;
}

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
  std::string stage = "scan preflight";
  try {
    PreflightResult verdict =
        options.preflight
            ? options.preflight(config.input_folder, config.output_folder, config.device)
            : run_preflight(config.input_folder, config.output_folder, config.device);
    const bool can_start = verdict.can_start;
    const bool authenticated = verdict.report.authenticated;
    events->post(PreflightVerdict{std::move(verdict)});
    if (!can_start) return;
    if (!download_confirmed) {
      if (const auto bytes = download_to_confirm(options, config, authenticated)) {
        events->post(DownloadToConfirm{*bytes});
        return;
      }
    }
    stage = "folder scan";
    const EventHandler post = [events](const ScanEvent& event) { events->post(event); };
    if (options.scan) {
      options.scan(config, post, cancel.get());
    } else {
      scan_folder(config, post, cancel.get());
    }
  } catch (...) {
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

void apply_state(QWidget* widget, std::string_view state) {
  // "readonly" drop-downs stay usable: they are never editable, only choosable.
  widget->setEnabled(state != "disabled");
}

}  // namespace

int live_worker_count() { return g_live_workers.load(); }

WorkerHandle TovrinApp::_start_worker(const char* name, std::function<void()> body) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  g_live_workers.fetch_add(1);
  std::thread([running, name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    try {
      body();
    } catch (...) {
      // The bodies post their own failures; nothing may escape a detached thread.
    }
    running->store(false);
    g_live_workers.fetch_sub(1);
  }).detach();
  return WorkerHandle{running};
}

void TovrinApp::_show_error(const QString& title, const QString& text) {
  if (options_.show_error) {
    options_.show_error(root, title, text);
  } else {
    QMessageBox::critical(root, title, text);
  }
}

void TovrinApp::_choose_input() {
  const QString title = QStringLiteral("Choose CCTV input folder");
  const QString chosen = options_.choose_folder
                             ? options_.choose_folder(root, title, input_var.get())
                             : QFileDialog::getExistingDirectory(root, title, input_var.get());
  if (!chosen.isEmpty()) input_var.set(chosen);
}

void TovrinApp::_choose_output() {
  const QString title = QStringLiteral("Choose results folder");
  const QString chosen = options_.choose_folder
                             ? options_.choose_folder(root, title, output_var.get())
                             : QFileDialog::getExistingDirectory(root, title, output_var.get());
  if (!chosen.isEmpty()) output_var.set(chosen);
}

std::optional<long long> TovrinApp::_frame_limit() const {
  const QString text = max_frames_var.get().trimmed();
  bool ok = false;
  const long long whole = text.toLongLong(&ok);
  if (ok) return whole;
  const double number = text.toDouble(&ok);
  if (!ok || !std::isfinite(number)) return std::nullopt;
  // Far outside the accepted range either way; keeps the cast defined.
  if (std::fabs(number) > 1e15) return number > 0 ? 1000000000000000LL : -1000000000000000LL;
  return static_cast<long long>(std::trunc(number));
}

QString TovrinApp::_geometry_text() const {
  return QStringLiteral("%1x%2+%3+%4")
      .arg(root->width())
      .arg(root->height())
      .arg(root->x())
      .arg(root->y());
}

void TovrinApp::_start_scan() {
  const std::string input = trimmed(input_var.get());
  const std::string output = trimmed(output_var.get());
  // An empty field is refused rather than read as the working directory.
  if (!is_existing_directory(input)) {
    _show_error(QStringLiteral("Tovrin"), QStringLiteral("Choose an existing input folder."));
    return;
  }
  if (output.empty()) {
    _show_error(QStringLiteral("Tovrin"), QStringLiteral("Choose an output folder."));
    return;
  }
  const std::optional<long long> limit = _frame_limit();
  if (!limit || *limit < 1 || *limit > 100) {
    _show_error(QStringLiteral("Tovrin"),
                QStringLiteral("Maximum frames must be between 1 and 100."));
    return;
  }
  cancel_event = std::make_shared<CancelFlag>();
  loaded_results_folder.reset();
  // The scan writes the folder's marks file itself; the table shows it once the scan ends.
  marks_folder.reset();
  review_marks = ReviewMarks();
  review_message_var.set(QString());
  scan_output_folder_ = fs::path(output);
  frame_budget_ = static_cast<int>(*limit);
  clip_clock_.reset();
  // The preflight (the system check and the model-access test) is the first step that takes
  // a while.
  step_clock_ = std::chrono::steady_clock::now();
  all_results.clear();
  _apply_filter();
  progress_var.set(0.0);
  progress_detail_var.set(QStringLiteral("0%"));
  _set_scanning_controls(true);
  filename_var.set(QStringLiteral("Preparing scan"));
  operation_var.set(QStringLiteral("Validating input"));
  _set_status(QStringLiteral("Loading Model"), QStringLiteral("warning"));
  _save_preferences();

  ScanConfig config;
  config.input_folder = fs::path(input);
  config.output_folder = fs::path(output);
  config.device = lookup(DEVICE_VALUES, device_var.get(), QStringLiteral("auto")).toStdString();
  config.preset = "safe";
  config.sampling_strategy =
      lookup(STRATEGY_VALUES, strategy_var.get(), QStringLiteral("hybrid")).toStdString();
  config.max_frames = static_cast<int>(*limit);

  auto queue = events;
  auto cancel = cancel_event;
  TovrinAppOptions collaborators = options_;
  const bool confirmed = std::exchange(download_confirmed_, false);
  worker = _start_worker("TovrinScan", [queue, cancel, collaborators, config, confirmed] {
    run_scan_worker(queue, cancel, collaborators, config, confirmed);
  });
}

void TovrinApp::_cancel_scan() {
  cancel_event->set();
  cancel_button->setEnabled(false);
  operation_var.set(QStringLiteral("Cancellation requested; finishing the current frame"));
  _set_status(QStringLiteral("Cancelling"), QStringLiteral("warning"));
  _append_log(QStringLiteral("Cancellation requested."));
}

void TovrinApp::_check_setup() {
  if (check_worker && check_worker->is_alive()) return;
  check_button->setEnabled(false);
  _set_status(QStringLiteral("Checking Setup"), QStringLiteral("warning"));
  const std::string device =
      lookup(DEVICE_VALUES, device_combo->currentText(), QStringLiteral("auto")).toStdString();
  auto queue = events;
  TovrinAppOptions collaborators = options_;
  check_worker = _start_worker("TovrinCheck", [queue, collaborators, device] {
    run_check_worker(queue, collaborators, device);
  });
}

void TovrinApp::_poll_events() {
  while (std::optional<QueueItem> item = events->try_take()) {
    try {
      _handle_event(*item);
    } catch (const std::exception& error) {
      // A broken item must not stop the drain.
      _append_log(QStringLiteral("Could not show an update: ") + qtext(describe_error(error)));
    }
  }
  // The elapsed time within a clip moves on between events too.
  if (clip_clock_ || step_clock_) _update_clip_progress();
  QTimer::singleShot(100, this, &TovrinApp::_poll_events);
}

void TovrinApp::_handle_event(const QueueItem& item) {
  std::visit([this](const auto& each) { handle_item(each); }, item);
}

void TovrinApp::handle_item(const SystemCheckDone& done) {
  check_worker.reset();
  check_button->setEnabled(true);
  _set_status(QStringLiteral("Idle"), QStringLiteral("secondary"));
  _show_system_check(done.report);
}

void TovrinApp::handle_item(const SystemCheckFailed& failed) {
  check_worker.reset();
  check_button->setEnabled(true);
  _set_status(QStringLiteral("Error"), QStringLiteral("danger"));
  _show_error(QStringLiteral("Tovrin System Check"), qtext(failed.text));
}

void TovrinApp::handle_item(const PreflightVerdict& preflight) {
  const PreflightResult& verdict = preflight.result;
  _append_log(QStringLiteral("Preflight: ") + qtext(verdict.message));
  if (!verdict.can_start) {
    _show_error(QStringLiteral("Tovrin cannot start"), qtext(verdict.message));
    _finish_scan(QStringLiteral("Error"), QStringLiteral("danger"),
                 QStringLiteral("Preflight check failed"));
    _show_system_check(verdict.report);
  }
}

void TovrinApp::handle_item(const OpenerFinished& ended) {
  opens_under_way = std::max(0, opens_under_way - 1);
  _append_log(qtext(ended.message));
}

void TovrinApp::handle_item(const DownloadToConfirm& download) { _confirm_download(download.bytes); }

void TovrinApp::handle_item(const ScanFailed& failed) {
  const QString whole = qtext(failed.text);
  _append_log(whole);
  _show_error(QStringLiteral("Tovrin scan failed"), whole.section(QLatin1Char('\n'), 0, 0));
  _finish_scan(QStringLiteral("Error"), QStringLiteral("danger"), QStringLiteral("Scan failed"));
}

void TovrinApp::handle_item(const ScanEvent& event) {
  const QString message = qtext(event.message);
  if (!event.filename.empty()) {
    _append_log(qtext(event.filename) + QStringLiteral(": ") + message);
    filename_var.set(qtext(event.filename));
  } else if (event.download) {
    // A few of these a second while the model downloads: the operation line shows them.
  } else {
    _append_log(message);
  }
  if (event.kind == EVENT_OPERATION) {
    operation_var.set(message);
    if (message.contains(QStringLiteral("Loading"))) {
      _set_status(QStringLiteral("Loading Model"), QStringLiteral("warning"));
    }
  } else if (event.kind == EVENT_FRAME || event.kind == EVENT_MODEL_LOADED ||
             event.kind == EVENT_VIDEO_STARTED) {
    operation_var.set(message);
    if (event.kind != EVENT_MODEL_LOADED) {
      _set_status(QStringLiteral("Scanning"), QStringLiteral("success"));
    }
  }
  if (event.total != 0) {
    progress_var.set(event.progress * 100.0);
    QString detail = QString::number(round_to_int(event.progress * 100.0)) + QLatin1Char('%');
    if (event.current != 0) {
      detail += QString::fromUtf8("  \u00b7  Video %1 of %2").arg(event.current).arg(event.total);
    }
    progress_detail_var.set(detail);
  }
  if ((event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) && event.result) {
    all_results.push_back(*event.result);
    _apply_filter();
  }
  _clip_event(event);
  _track_time_left(event);
  if (event.kind == EVENT_COMPLETED) {
    progress_var.set(100.0);
    _finish_scan(QStringLiteral("Complete"), QStringLiteral("success"),
                 QStringLiteral("Scan complete"));
  } else if (event.kind == EVENT_CANCELLED) {
    _finish_scan(QStringLiteral("Idle"), QStringLiteral("secondary"),
                 QStringLiteral("Scan cancelled; completed results were saved"));
  }
}

void TovrinApp::_set_scanning_controls(bool scanning) {
  const ControlStates states = control_states(scanning);
  for (const auto& [control, idle_state] : configuration_controls) {
    apply_state(control, control_state(states, idle_state == QLatin1String("readonly")
                                                   ? "readonly_configuration"
                                                   : "configuration"));
  }
  apply_state(start_button, control_state(states, "start"));
  apply_state(cancel_button, control_state(states, "cancel"));
  apply_state(check_button, control_state(states, "configuration"));
  // A saved report must not replace the results of a scan under way.
  load_results_button->setEnabled(!scanning);
}

void TovrinApp::_set_status(const QString& text, const QString& role) {
  status_var.set(QString::fromUtf8("\u25cf ") + text);
  status_label->setProperty("badge", role);
  status_label->style()->unpolish(status_label);
  status_label->style()->polish(status_label);
}

void TovrinApp::_finish_scan(const QString& status, const QString& role, const QString& operation) {
  // The folder's rows are all in: they can be reviewed now, with the marks a resumed scan
  // kept. A scan that failed before it wrote anything leaves a folder without a report.
  if (scan_output_folder_) {
    std::error_code ec;
    if (!all_results.empty() && fs::is_regular_file(*scan_output_folder_ / "report.csv", ec)) {
      _load_review_marks(*scan_output_folder_);
      // In place, so that the row the operator is looking at stays selected.
      for (int i = 0; i < results->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = results->topLevelItem(i);
        const auto found = visible_results.find(row_id(item));
        if (found != visible_results.end()) _show_row_mark(item, found->second);
      }
      _update_filter_counts();
    }
    scan_output_folder_.reset();
  }
  operation_var.set(operation);
  _set_status(status, role);
  _set_scanning_controls(false);
  eta_.reset();
  time_left_var.set(QString());
  clip_clock_.reset();
  step_clock_.reset();
  _update_clip_progress();
  worker.reset();
  _save_preferences();
}

void TovrinApp::_toggle_log() {
  const auto [shown, caption] = toggle_log_state(log_expanded);
  log_expanded = shown;
  // The panel's holder sits last in the column, below the footer, with its gap above.
  log_holder_->setVisible(shown);
  log_box->setVisible(shown);
  log_toggle->setText(qtext(caption));
  _fit_spacing();
}

void TovrinApp::_append_log(const QString& text) {
  if (text.isEmpty()) return;
  QString line = text;
  while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
  // The log is never trimmed; appendPlainText adds the line end itself.
  log->appendPlainText(line);
  log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void TovrinApp::_save_preferences() {
  try {
    const std::optional<long long> limit = _frame_limit();
    if (!limit || *limit < INT32_MIN || *limit > INT32_MAX) return;
    GuiPreferences prefs{.input_folder = trimmed(input_var.get()),
                         .output_folder = trimmed(output_var.get()),
                         .device = device_var.get().toStdString(),
                         .sampling_strategy = strategy_var.get().toStdString(),
                         .max_frames = static_cast<int>(*limit),
                         .window_geometry = _geometry_text().toStdString()};
    if (options_.preferences_file) {
      save_preferences(prefs, *options_.preferences_file);
    } else {
      save_preferences(prefs);
    }
    preferences = prefs;
  } catch (const std::exception&) {
    // Preferences are a convenience: failing to save them never bothers the operator.
  }
}

void TovrinApp::_on_close() {
  if (worker && worker->is_alive()) {
    const QString title = QStringLiteral("Tovrin");
    const QString question = QStringLiteral("A scan is still active. Cancel it and close Tovrin?");
    const bool yes =
        options_.ask_yes_no
            ? options_.ask_yes_no(root, title, question)
            : QMessageBox::question(root, title, question, QMessageBox::Yes | QMessageBox::No) ==
                  QMessageBox::Yes;
    if (!yes) return;
    cancel_event->set();
  }
  _save_preferences();
  closing_ = true;
  // Destroying the window (and with it this controller) ends the event loop; the worker is
  // not awaited. Deleted later because a close request may still be on the stack.
  root->hide();
  root->deleteLater();
}

}  // namespace tovrin
