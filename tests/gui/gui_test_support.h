#pragma once
// Helpers shared by the window tests: a window built with recording fakes, a scan whose
// events a test releases one at a time, and small fixtures.

#include <QColor>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// A window with every outside service replaced by a recording fake.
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
    // A scan still held by its gate ends with its window, as it would if the window were
    // closed, so that no worker outlives the test that started it.
    if (app) app->cancel_event->set();
    if (root) delete root.data();
  }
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
