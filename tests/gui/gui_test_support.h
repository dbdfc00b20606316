#pragma once
// Helpers shared by the window tests: a window built with recording fakes, a scan whose
// events a test releases one at a time, and small fixtures.

#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QSpinBox>
#include <QTreeWidget>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui/preview_pane.h"
#include "gui/tovrin_app.h"

namespace tovrin::testing {

// How long a test waits for a worker thread to get somewhere. Waits end as soon as the state
// is reached, so this only bounds a failing run; it is large because a loaded machine may
// leave a worker unscheduled for seconds.
inline constexpr int WORKER_TIMEOUT_MS = 30000;

// The event a scan posts when it has finished one clip: completed for a clip with a decision
// (also one whose sampling stopped early), an error for a clip without one.
inline ScanEvent finished_clip(const VideoScanResult& result, int current, int total) {
  return ScanEvent{.kind = result.row.decided() ? "video_completed" : "video_error",
                   .message = result.row.decided() ? result.row.status : result.row.error,
                   .filename = std::filesystem::path(result.row.video_path).filename().string(),
                   .current = current,
                   .total = total,
                   .progress = static_cast<double>(current) / total,
                   .result = result};
}

// Whether every worker thread in the process has ended, waiting for them while the event
// loop runs.
inline bool workers_finished(int timeout_ms = WORKER_TIMEOUT_MS) {
  return QTest::qWaitFor([] { return live_worker_count() == 0; }, timeout_ms);
}

// Runs the event loop until `settled` holds or the time is up, without failing: the caller
// then checks the state itself, so that a state never reached fails with its own messages.
template <typename Predicate>
void wait_until(Predicate settled, int timeout_ms = 5000) {
  static_cast<void>(QTest::qWaitFor(settled, timeout_ms));
}

// The scan settings a running scan locks, by object name.
inline const QStringList SCAN_SETTINGS = {
    QStringLiteral("input_entry"),    QStringLiteral("input_browse"),
    QStringLiteral("output_entry"),   QStringLiteral("output_browse"),
    QStringLiteral("device_combo"),   QStringLiteral("strategy_combo"),
    QStringLiteral("max_frames_spin")};

// What the fakes saw, on the main thread.
struct Recorder {
  std::vector<std::pair<QString, QString>> boxes;  // (title, text)
  std::vector<QString> questions;
  bool answer_yes = true;
  std::vector<std::string> opened_paths;
  std::vector<std::string> opened_urls;
  QString next_folder;  // what the folder chooser returns ("" = cancelled)
  std::vector<QString> chooser_titles;
  // Runs inside the error box, while it would be on screen.
  std::function<void(const QString& title)> during_box;
};

// A scan that posts its scripted events only as the test releases them. It ends early with
// "cancelled" once its flag is set (at the next event). Shared with the worker thread.
class GatedScan {
 public:
  explicit GatedScan(std::vector<ScanEvent> script) : script_(std::move(script)) {}

  void release(int count) {
    {
      std::lock_guard lock(mutex_);
      released_ += count;
    }
    cv_.notify_all();
  }
  void release_all() { release(1 << 20); }
  // Scripted events that are in the window's queue (or already taken from it): each is
  // counted only once its post has returned, so a test that has seen the count and then an
  // empty queue knows the window has handled them all.
  int posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<ScanConfig> configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
  }

  void run(const ScanConfig& config, const EventHandler& post, const CancelFlag* cancel) {
    {
      std::lock_guard lock(mutex_);
      configs_.push_back(config);
    }
    for (std::size_t i = 0; i < script_.size(); ++i) {
      std::unique_lock lock(mutex_);
      // The flag does not signal, so look at it every few milliseconds.
      while (!(released_ > static_cast<int>(i) || (cancel && cancel->is_set()))) {
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (cancel != nullptr && cancel->is_set()) {
        lock.unlock();
        const int total = script_.front().total;
        post(ScanEvent{.kind = "cancelled", .message = "Scan cancelled.", .total = total});
        return;
      }
      lock.unlock();
      post(script_[i]);
      lock.lock();
      ++posted_;
    }
  }

 private:
  std::vector<ScanEvent> script_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int released_ = 0;
  int posted_ = 0;
  std::vector<ScanConfig> configs_;
};

// A window with every outside service replaced by a recording fake. Its widgets are found
// by their object names, and read the way the operator sees them.
struct TestWindow {
  QTemporaryDir dir;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  QPointer<QMainWindow> root;
  QPointer<TovrinApp> app;

  std::filesystem::path path(const QString& name) const {
    return std::filesystem::path(dir.filePath(name).toStdString());
  }
  std::filesystem::path settings() const { return path(QStringLiteral("settings.json")); }

  TovrinAppOptions options() const {
    TovrinAppOptions o;
    o.preferences_file = settings();
    auto rec = recorder;
    o.show_error = [rec](QWidget*, const QString& title, const QString& text) {
      rec->boxes.emplace_back(title, text);
      if (rec->during_box) rec->during_box(title);
    };
    o.ask_yes_no = [rec](QWidget*, const QString&, const QString& text) {
      rec->questions.push_back(text);
      return rec->answer_yes;
    };
    o.choose_folder = [rec](QWidget*, const QString& title, const QString&) {
      rec->chooser_titles.push_back(title);
      return rec->next_folder;
    };
    o.path_opener = [rec](const std::string& p) { rec->opened_paths.push_back(p); };
    o.url_opener = [rec](const std::string& u) { rec->opened_urls.push_back(u); };
    o.preflight = [](const std::filesystem::path&, const std::filesystem::path&,
                     const std::string&) {
      return PreflightResult{.can_start = true, .message = "Ready to scan.", .report = {}};
    };
    return o;
  }

  TovrinApp& open(TovrinAppOptions o) {
    root = new QMainWindow();
    app = new TovrinApp(root, std::move(o));
    return *app;
  }
  TovrinApp& open() { return open(options()); }

  ~TestWindow() {
    // A scan still held by its gate is cancelled with its window, so that no worker outlives
    // the test that started it.
    if (app && button("cancel_button")->isEnabled()) button("cancel_button")->click();
    if (root) delete root.data();
  }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    T* widget = root->findChild<T*>(name);
    if (widget == nullptr) qFatal("the window has no %s named %s", T::staticMetaObject.className(),
                                  qPrintable(name));
    return widget;
  }
  QPushButton* button(const QString& name) const { return find<QPushButton>(name); }
  QLineEdit* field(const QString& name) const { return find<QLineEdit>(name); }
  QComboBox* combo(const QString& name) const { return find<QComboBox>(name); }
  QSpinBox* spin(const QString& name) const { return find<QSpinBox>(name); }
  QString text(const QString& label_name) const { return find<QLabel>(label_name)->text(); }
  QTreeWidget* table() const { return find<QTreeWidget>(QStringLiteral("results")); }
  PreviewPane* preview() const { return find<PreviewPane>(QStringLiteral("preview_label")); }
  // The preview's picture as fitted into its room, and the details below it.
  QLabel* preview_image() const { return find<QLabel>(QStringLiteral("preview_image")); }
  QLabel* preview_details() const { return find<QLabel>(QStringLiteral("preview_details")); }
  QPlainTextEdit* log() const { return find<QPlainTextEdit>(QStringLiteral("log")); }
  QString log_text() const { return log()->toPlainText(); }

  // The badge, "● Idle"; the lines of the progress panel.
  QString status() const { return text(QStringLiteral("status_label")); }
  QString badge_role() const {
    return find<QLabel>(QStringLiteral("status_label"))->property("badge").toString();
  }
  QString file_name() const { return text(QStringLiteral("file_name")); }
  QString operation() const { return text(QStringLiteral("operation")); }
  QString progress_detail() const { return text(QStringLiteral("progress_detail")); }
  QString clip_progress() const { return text(QStringLiteral("clip_progress")); }
  // The bar, 0 to 1000.
  int progress() const { return find<QProgressBar>(QStringLiteral("progress_bar"))->value(); }
  // "All (3)" on the filter's button; the count on a summary card.
  QString filter_caption(const QString& filter) const {
    return button(QStringLiteral("filter_") + filter)->text();
  }
  QString summary_count(const QString& filter) const {
    return text(QStringLiteral("count_") + filter);
  }
  QString review_message() const { return text(QStringLiteral("review_message")); }

  void set_input(const QString& folder) const { field(QStringLiteral("input_entry"))->setText(folder); }
  void set_input(const std::filesystem::path& folder) const {
    set_input(QString::fromStdString(folder.string()));
  }
  void set_output(const QString& folder) const {
    field(QStringLiteral("output_entry"))->setText(folder);
  }
  void set_output(const std::filesystem::path& folder) const {
    set_output(QString::fromStdString(folder.string()));
  }
  void start() const { button(QStringLiteral("start_button"))->click(); }
  // A scan is under way: its worker runs and "Cancel" takes a press.
  bool scanning() const {
    return live_worker_count() > 0 && button(QStringLiteral("cancel_button"))->isEnabled();
  }
  // Hands the window an item the way a worker does, and lets it handle every waiting item.
  void feed(QueueItem item) const {
    app->events().post(std::move(item));
    app->drain_events();
  }
  // The row now selected, -1 for none.
  int selected_row() const {
    const QList<QTreeWidgetItem*> selection = table()->selectedItems();
    return selection.isEmpty() ? -1 : table()->indexOfTopLevelItem(selection.front());
  }
  void select_row(int row) const { table()->setCurrentItem(table()->topLevelItem(row)); }
  QStringList row_cells(int row) const {
    QStringList out;
    for (int c = 0; c < 6; ++c) out << table()->topLevelItem(row)->text(c);
    return out;
  }
  void toggle_log() const { button(QStringLiteral("log_toggle"))->click(); }
  bool log_shown() const { return !find<QWidget>(QStringLiteral("log_box"))->isHidden(); }
};

inline DiagnosticReport sample_report(bool authenticated, bool cached,
                                      const std::string& status = "Attention required") {
  DiagnosticReport report;
  report.status = status;
  report.items = {
      {"Tensor runtime", "Ready", "LibTorch 1.13.1 loaded."},
      {"Compute device", "Attention required",
       "No CUDA device found; Gemma will run on the CPU, which is slow."},
      {"Model access", cached ? "Ready" : "Unavailable",
       cached ? "Model files are in the local cache." : "The model is not in the local cache."},
  };
  report.authenticated = authenticated;
  report.model_cached = cached;
  return report;
}

// The System Check dialog for `report`, opened as a finished check opens it.
inline QDialog* show_system_check(const TestWindow& w, const DiagnosticReport& report) {
  w.feed(SystemCheckDone{report});
  const QList<QDialog*> dialogs = w.root->findChildren<QDialog*>(QStringLiteral("system_check_dialog"));
  return dialogs.isEmpty() ? nullptr : dialogs.back();
}

// A stand-in clip player that takes a start time ("vlc"), alone on PATH while this lives.
class PlayerOnPath {
 public:
  explicit PlayerOnPath(const TestWindow& w) : path_before_(qgetenv("PATH")) {
    const std::filesystem::path bin = w.path(QStringLiteral("player-bin"));
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "vlc") << "#!/bin/sh\n";
    std::filesystem::permissions(bin / "vlc", std::filesystem::perms::owner_all);
    qputenv("PATH", QByteArray::fromStdString(bin.string()));
  }
  PlayerOnPath(const PlayerOnPath&) = delete;
  PlayerOnPath& operator=(const PlayerOnPath&) = delete;
  ~PlayerOnPath() { qputenv("PATH", path_before_); }

 private:
  QByteArray path_before_;
};

inline QString screenshot_path(const QString& name) {
  QDir().mkpath(QStringLiteral(TOVRIN_SCREENSHOT_DIR));
  return QStringLiteral(TOVRIN_SCREENSHOT_DIR "/") + name;
}

// Whether two colours match within a little room for antialiasing and rounding.
inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// How many pixels of `image` inside `area` have the colour.
inline int count_colour(const QImage& image, const QColor& wanted, QRect area = {},
                        int tolerance = 6) {
  if (area.isNull()) area = image.rect();
  area = area.intersected(image.rect());
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (near(image.pixelColor(x, y), wanted, tolerance)) ++count;
    }
  }
  return count;
}

// The widget as drawn, also kept as a PNG for a reviewer's eye; the caller asserts what the
// picture must show.
inline QImage screenshot(QWidget* widget, const QString& name) {
  const QImage image = widget->grab().toImage();
  image.save(screenshot_path(name));
  return image;
}

}  // namespace tovrin::testing
