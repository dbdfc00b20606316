// Scan control, results, preview and dialogs, driven through the window with fakes.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "gui/results_table.h"
#include "gui/tovrin_app.h"
#include "gui_test_support.h"
#include "tests/support/fake_model.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::testing;

namespace {

const QString IDLE = QString::fromUtf8("\u25cf Idle");
QString badge(const char* text) { return QString::fromUtf8("\u25cf ") + QString::fromUtf8(text); }

VideoScanResult make_result(const std::string& path, const std::string& status,
                            std::optional<double> trigger, const std::string& confidence,
                            const std::string& evidence = "", const std::string& error = "") {
  VideoScanResult r;
  r.row.video_path = path;
  r.row.status = status;
  // A row with an error is a clip that failed before any frame: one without a decision.
  r.row.frames_analysed = error.empty() ? 3 : 0;
  r.row.evidence_frame = evidence;
  r.row.error = error;
  r.trigger_timestamp = trigger;
  r.trigger_confidence = confidence;
  r.elapsed_seconds = 2.25;
  return r;
}


// The events of a three-clip scan, the way the scan posts them.
std::vector<ScanEvent> three_clip_script(const std::vector<VideoScanResult>& results) {
  std::vector<ScanEvent> s = {
      {.kind = "scan_started", .message = "Found 3 video(s).", .total = 3},
      {.kind = "operation", .message = "Loading Gemma model", .total = 3},
      {.kind = "model_loaded", .message = "Using cpu (CPU)", .total = 3},
  };
  for (int i = 1; i <= 3; ++i) {
    const std::string name = fs::path(results[i - 1].row.video_path).filename().string();
    const double p = (i - 1) / 3.0;
    s.push_back({.kind = "video_started",
                 .message = "Selecting frames",
                 .filename = name,
                 .current = i,
                 .total = 3,
                 .progress = p});
    s.push_back({.kind = "operation",
                 .message = "Analysing frame at 1.0s",
                 .filename = name,
                 .current = i,
                 .total = 3,
                 .progress = p});
    s.push_back({.kind = "frame",
                 .message = "absent, high",
                 .filename = name,
                 .current = i,
                 .total = 3,
                 .progress = p});
    s.push_back(finished_clip(results[i - 1], i, 3));
  }
  s.push_back({.kind = "completed", .message = "Scan complete.", .total = 3, .progress = 1.0});
  return s;
}

// Lets the queue drain until the scan has posted `count` events and all are shown. The
// queue is only ever emptied by the main thread, which is here between drains, so an empty
// queue after the count means every one of those events has been handled.
void settle(const std::shared_ptr<GatedScan>& scan, const TestWindow& w, int count) {
  QTRY_COMPARE_WITH_TIMEOUT(scan->posted(), count, WORKER_TIMEOUT_MS);
  QTRY_VERIFY_WITH_TIMEOUT(w.app->events().empty(), WORKER_TIMEOUT_MS);
}

// Empties the frame limit and types `text` into it, key by key.
void type_frames(const TestWindow& w, const QString& text) {
  QSpinBox* spin = w.spin("max_frames_spin");
  spin->clear();
  QTest::keyClicks(spin, text);
}

// A door each model call waits at until the test lets it through, one call at a time: while
// a call waits, the scan's worker is inside the model for exactly as long as the test wants.
class Turnstile {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    const int turn = arrived_++;
    // Bounded, far beyond any wait of the test's own, so that a window that never gets to
    // let a call through fails its test instead of hanging it.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(2 * WORKER_TIMEOUT_MS),
                      [&] { return let_through_ > turn; })) {
      ++gave_up_;
    }
  }
  void let_through(int count) {
    {
      std::lock_guard lock(mutex_);
      let_through_ += count;
    }
    cv_.notify_all();
  }
  void open() { let_through(1 << 20); }
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Calls that went on without being let through.
  int gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int let_through_ = 0;
  int gave_up_ = 0;
};

// Opens the door when a test ends, passed or failed, so that no worker stays held in it.
struct OpenOnExit {
  std::shared_ptr<Turnstile> door;
  ~OpenOnExit() { door->open(); }
};

}  // namespace

class ScanFlowTest : public QObject {
  Q_OBJECT

 private slots:
  // Workers run on after their window is gone; each must have ended before the next test,
  // which may count the workers of its own.
  void cleanup() { QVERIFY2(workers_finished(), "a worker thread outlived its test"); }

  void threeClipScan() {
    TestWindow w;
    const fs::path clips = w.path("clips");
    fs::create_directories(clips);
    const std::vector<VideoScanResult> results = {
        make_result((clips / "a.mp4").string(), "Person Detected", 1.25, "high"),
        make_result((clips / "b.mp4").string(), "No Person Detected", std::nullopt, "medium"),
        make_result((clips / "c.mp4").string(), "Needs Review", 4.0, "low"),
    };
    auto scan = std::make_shared<GatedScan>(three_clip_script(results));
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.set_input(QString::fromStdString(clips.string()));
    w.combo("device_combo")->setCurrentText(QStringLiteral("GPU"));
    w.combo("strategy_combo")->setCurrentText(QStringLiteral("Motion"));
    w.spin("max_frames_spin")->setValue(7);
    w.start();

    // Locked at once, before the worker has posted anything.
    QCOMPARE(w.status(), badge("Loading Model"));
    QCOMPARE(w.badge_role(), QStringLiteral("warning"));
    QCOMPARE(w.file_name(), QStringLiteral("Preparing scan"));
    QCOMPARE(w.operation(), QStringLiteral("Validating input"));
    for (const QString& setting : SCAN_SETTINGS) QVERIFY2(!w.find(setting)->isEnabled(), qPrintable(setting));
    QVERIFY(w.spin("preroll_spin")->isEnabled());  // a playback setting
    QVERIFY(!w.button("start_button")->isEnabled());
    QVERIFY(!w.button("check_button")->isEnabled());
    QVERIFY(w.button("cancel_button")->isEnabled());
    QVERIFY(w.button("open_results_button")->isEnabled());
    QVERIFY(w.scanning());
    QVERIFY(fs::exists(w.settings()));  // saved when the scan starts

    scan->release(3);
    settle(scan, w, 3);  // scan_started, loading, model_loaded
    QCOMPARE(w.operation(), QStringLiteral("Using cpu (CPU)"));
    QCOMPARE(w.status(), badge("Loading Model"));
    QCOMPARE(w.progress_detail(), QStringLiteral("0%"));

    scan->release(2);  // the first clip starts its first frame
    settle(scan, w, 5);
    const QString dot = QString::fromUtf8(" \u00b7 ");
    QVERIFY2(w.clip_progress().startsWith(QStringLiteral("Frame 1 of up to 7") + dot),
             qPrintable(w.clip_progress()));
    QCOMPARE(w.operation(), QStringLiteral("Analysing frame at 1.0s"));
    QCOMPARE(w.progress_detail(), QString::fromUtf8("0%  \u00b7  Video 1 of 3"));
    QVERIFY(!w.button("load_results_button")->isEnabled());
    scan->release(2);  // its frame, and the clip is done
    settle(scan, w, 7);
    QCOMPARE(w.clip_progress(), QString());
    QCOMPARE(w.status(), badge("Scanning"));
    QCOMPARE(w.progress_detail(), QString::fromUtf8("33%  \u00b7  Video 1 of 3"));
    scan->release(1);  // second clip starts
    settle(scan, w, 8);
    QCOMPARE(w.progress_detail(), QString::fromUtf8("33%  \u00b7  Video 2 of 3"));
    QCOMPARE(w.file_name(), QStringLiteral("b.mp4"));
    QCOMPARE(w.operation(), QStringLiteral("Selecting frames"));
    QCOMPARE(w.table()->topLevelItemCount(), 1);

    scan->release_all();
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), badge("Complete"), WORKER_TIMEOUT_MS);
    QCOMPARE(w.badge_role(), QStringLiteral("success"));
    QCOMPARE(w.progress_detail(), QStringLiteral("100%"));
    QCOMPARE(w.progress(), 1000);
    QCOMPARE(w.operation(), QStringLiteral("Scan complete"));
    QVERIFY(workers_finished());
    QVERIFY(w.button("start_button")->isEnabled());
    QVERIFY(!w.button("cancel_button")->isEnabled());
    QVERIFY(w.button("load_results_button")->isEnabled());
    for (const QString& setting : SCAN_SETTINGS) QVERIFY2(w.find(setting)->isEnabled(), qPrintable(setting));
    QCOMPARE(w.table()->topLevelItemCount(), 3);
    QCOMPARE(w.filter_caption("All"), QStringLiteral("All (3)"));
    QVERIFY(w.log_text().contains(QStringLiteral("b.mp4: absent, high")));

    // The worker was given the window's settings mapped to the scan's values.
    const ScanConfig config = scan->configs().at(0);
    QCOMPARE(config.input_folder, clips);
    QCOMPARE(config.device, std::string("cuda"));
    QCOMPARE(config.sampling_strategy.value_or(""), std::string("motion"));
    QCOMPARE(config.preset, std::string("safe"));
    QCOMPARE(config.max_frames, 7);
    QCOMPARE(config.max_frame_size, 896);
    QCOMPARE(load_preferences(w.settings()).max_frames, 7);
  }

  // "frames" is what the operator types into the emptied frame limit. The box takes digits
  // only, up to 100: an empty field or a 0 is all it can hold that is no frame limit.
  void startChecksRefuseBadInput_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QString>("message");
    const QString folders = QStringLiteral("Choose an existing input folder.");
    const QString frames = QStringLiteral("Maximum frames must be between 1 and 100.");
    QTest::newRow("missing input") << "missing"
                                   << "out"
                                   << "12" << folders;
    QTest::newRow("empty input") << ""
                                 << "out"
                                 << "12" << folders;
    QTest::newRow("input is a file") << "file"
                                     << "out"
                                     << "12" << folders;
    QTest::newRow("empty output") << "ok"
                                  << "   "
                                  << "12" << QStringLiteral("Choose an output folder.");
    QTest::newRow("zero frames") << "ok"
                                 << "out"
                                 << "0" << frames;
    QTest::newRow("frames emptied") << "ok"
                                    << "out"
                                    << "" << frames;
    QTest::newRow("no number (the letters are refused)") << "ok"
                                                         << "out"
                                                         << "many" << frames;
    QTest::newRow("input checked first") << "missing"
                                         << ""
                                         << "0" << folders;
  }

  void startChecksRefuseBadInput() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(QString, frames);
    QFETCH(QString, message);
    TestWindow w;
    fs::create_directories(w.path("ok"));
    std::ofstream(w.path("file")) << "x";
    w.open();
    w.set_input(input.isEmpty() ? input : w.dir.filePath(input));
    w.set_output(output);
    type_frames(w, frames);
    w.start();
    QCOMPARE(w.recorder->boxes.size(), std::size_t{1});
    QCOMPARE(w.recorder->boxes[0].first, QStringLiteral("Tovrin"));
    QCOMPARE(w.recorder->boxes[0].second, message);
    QVERIFY(!w.scanning());
    QCOMPARE(w.status(), IDLE);
    QVERIFY(w.button("start_button")->isEnabled());
    QVERIFY(!fs::exists(w.settings()));  // a refused start saves nothing
  }

  // What the box makes of keys typed or pressed, and of values set: the scan gets the limit
  // it shows.
  void frameLimitEdgesAreAccepted() {
    struct Case {
      const char* typed;
      Qt::Key then;  // pressed after typing; Qt::Key_unknown: none
      int expected;
    };
    const std::vector<Case> cases = {
        {"1", Qt::Key_unknown, 1},     {"100", Qt::Key_unknown, 100},
        {"101", Qt::Key_unknown, 10},  // the third digit is refused
        {"7.9", Qt::Key_unknown, 79},  // the point is refused
        {"100", Qt::Key_Up, 100},      {"1", Qt::Key_Down, 1},
        {"7", Qt::Key_Up, 8},
    };
    for (const Case& c : cases) {
      TestWindow w;
      TovrinAppOptions o = w.options();
      auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{});
      o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
        scan->run(c, h, f);
      };
      w.open(o);
      w.set_input(w.dir.path());
      type_frames(w, QString::fromLatin1(c.typed));
      if (c.then != Qt::Key_unknown) QTest::keyClick(w.spin("max_frames_spin"), c.then);
      QCOMPARE(w.spin("max_frames_spin")->text(), QString::number(c.expected));
      w.start();
      QVERIFY2(w.recorder->boxes.empty(), c.typed);
      QTRY_COMPARE_WITH_TIMEOUT(scan->configs().size(), std::size_t{1}, WORKER_TIMEOUT_MS);
      QCOMPARE(scan->configs()[0].max_frames, c.expected);
    }
    // A value set from outside the range is brought into it.
    TestWindow w;
    w.open();
    w.spin("max_frames_spin")->setValue(0);
    QCOMPARE(w.spin("max_frames_spin")->text(), QStringLiteral("1"));
    w.spin("max_frames_spin")->setValue(101);
    QCOMPARE(w.spin("max_frames_spin")->text(), QStringLiteral("100"));
  }

  void cancellingEndsIdle() {
    TestWindow w;
    const std::vector<VideoScanResult> results = {
        make_result("/nowhere/a.mp4", "Person Detected", 1.0, "high"),
        make_result("/nowhere/b.mp4", "Person Detected", 1.0, "high"),
        make_result("/nowhere/c.mp4", "Person Detected", 1.0, "high")};
    auto scan = std::make_shared<GatedScan>(three_clip_script(results));
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.set_input(w.dir.path());
    w.start();
    scan->release(2);  // cancelled before the model has loaded
    settle(scan, w, 2);
    w.button("cancel_button")->click();
    QVERIFY(!w.button("cancel_button")->isEnabled());
    QCOMPARE(w.status(), badge("Cancelling"));
    QCOMPARE(w.operation(),
             QStringLiteral("Cancellation requested; finishing the current frame"));
    QVERIFY(!w.button("start_button")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), IDLE, WORKER_TIMEOUT_MS);
    QCOMPARE(w.operation(),
             QStringLiteral("Scan cancelled; completed results were saved"));
    QVERIFY(w.button("start_button")->isEnabled());
    QVERIFY(w.log_text().contains(QStringLiteral("Cancellation requested.")));
    // The next scan is not cancelled by the last one's request: it runs to its end.
    QVERIFY(workers_finished());
    scan->release_all();
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), badge("Complete"), WORKER_TIMEOUT_MS);
  }

  void refusedPreflight() {
    TestWindow w;
    TovrinAppOptions o = w.options();
    o.preflight = [](const fs::path&, const fs::path&, const std::string&) {
      return PreflightResult{.can_start = false,
                             .message = "Gemma is not available: log in first.",
                             .report = sample_report(false, false, "Unavailable")};
    };
    bool locked_during_box = false;
    bool dialog_during_box = true;
    w.recorder->during_box = [&](const QString&) {
      locked_during_box = !w.button("start_button")->isEnabled();
      dialog_during_box = w.root->findChild<QDialog*>("system_check_dialog") != nullptr;
    };
    w.open(o);
    w.set_input(w.dir.path());
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.recorder->boxes.size(), std::size_t{1}, WORKER_TIMEOUT_MS);
    QCOMPARE(w.recorder->boxes[0],
             std::make_pair(QStringLiteral("Tovrin cannot start"),
                            QStringLiteral("Gemma is not available: log in first.")));
    QVERIFY(locked_during_box);
    QVERIFY(!dialog_during_box);
    QVERIFY(w.button("start_button")->isEnabled());
    QCOMPARE(w.status(), badge("Error"));
    QCOMPARE(w.operation(), QStringLiteral("Preflight check failed"));
    auto* dialog = w.root->findChild<QDialog*>("system_check_dialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->findChild<QLabel*>("heading")->text(),
             QStringLiteral("Setup status: Unavailable"));
    QVERIFY(w.log_text().contains(
        QStringLiteral("Preflight: Gemma is not available: log in first.")));
  }

  void fatalFailure() {
    TestWindow w;
    TovrinAppOptions o = w.options();
    o.scan = [](const ScanConfig&, const EventHandler&, const CancelFlag*) {
      throw ModelLoadError("Gemma could not be loaded.\nSee the log for details.");
    };
    w.open(o);
    w.set_input(w.dir.path());
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.recorder->boxes.size(), std::size_t{1}, WORKER_TIMEOUT_MS);
    QCOMPARE(w.recorder->boxes[0].first, QStringLiteral("Tovrin scan failed"));
    QCOMPARE(w.recorder->boxes[0].second,
             QStringLiteral("ModelLoadError: Gemma could not be loaded."));
    const QString log = w.log_text();
    QVERIFY(
        log.contains(QStringLiteral("ModelLoadError: Gemma could not be loaded.\nSee the log")));
    QVERIFY(log.contains(QStringLiteral("TovrinScan")));
    QCOMPARE(w.status(), badge("Error"));
    QCOMPARE(w.badge_role(), QStringLiteral("danger"));
    QCOMPARE(w.operation(), QStringLiteral("Scan failed"));
    QVERIFY(w.button("start_button")->isEnabled());
  }

  void systemCheckFlows() {
    TestWindow w;
    auto gate = std::make_shared<GatedScan>(std::vector<ScanEvent>{ScanEvent{.kind = "x"}});
    auto calls = std::make_shared<std::atomic<int>>(0);
    TovrinAppOptions o = w.options();
    o.system_check = [gate, calls](const std::string& device) {
      ++*calls;
      if (device != "cpu") throw RuntimeError("tensor runtime failed to load");
      gate->run(
          {}, [](const ScanEvent&) {}, nullptr);  // blocks until released
      return sample_report(true, true, "Ready");
    };
    w.open(o);
    // A check that fails.
    w.button("check_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.recorder->boxes.size(), std::size_t{1}, WORKER_TIMEOUT_MS);
    QCOMPARE(w.recorder->boxes[0],
             std::make_pair(QStringLiteral("Tovrin System Check"),
                            QStringLiteral("System check failed: RuntimeError: tensor runtime "
                                           "failed to load")));
    QCOMPARE(w.status(), badge("Error"));
    QVERIFY(w.button("check_button")->isEnabled());
    QVERIFY(workers_finished());

    // A slow check: pressing again while it runs starts no second one.
    w.combo("device_combo")->setCurrentText(QStringLiteral("CPU"));
    w.button("check_button")->click();
    QVERIFY(!w.button("check_button")->isEnabled());
    QCOMPARE(w.status(), badge("Checking Setup"));
    QTRY_COMPARE_WITH_TIMEOUT(calls->load(), 2, WORKER_TIMEOUT_MS);
    w.button("check_button")->click();
    QCOMPARE(live_worker_count(), 1);
    gate->release_all();
    QTRY_VERIFY_WITH_TIMEOUT(w.root->findChild<QDialog*>("system_check_dialog"), WORKER_TIMEOUT_MS);
    QCOMPARE(w.status(), IDLE);
    QVERIFY(w.button("check_button")->isEnabled());
    // Every worker has ended, and only the two presses ever asked for a check.
    QVERIFY(workers_finished());
    QCOMPARE(calls->load(), 2);
  }

  void systemCheckDialog() {
    TestWindow w;
    // Retry runs a check of its own. A stand-in answers it once the test lets it: the real
    // one probes this machine's tensor runtime and devices, which takes as long as it takes.
    auto checks = std::make_shared<std::atomic<int>>(0);
    auto door = std::make_shared<Turnstile>();
    const OpenOnExit open_on_exit{door};
    TovrinAppOptions o = w.options();
    o.system_check = [checks, door](const std::string&) {
      ++*checks;
      door->pass();
      return sample_report(true, true, "Ready");
    };
    w.open(o);
    int retries = 0;
    struct Case {
      bool authenticated, cached, section;
    };
    for (Case c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}}) {
      QWidget* dialog = show_system_check(w, sample_report(c.authenticated, c.cached));
      QCOMPARE(dialog->windowTitle(), QStringLiteral("Tovrin System Check"));
      QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
      QCOMPARE(dialog->findChild<QLabel*>("gemma_setup") != nullptr, c.section);
      QCOMPARE(dialog->findChild<QPushButton*>("retry_button") != nullptr, c.section);
      QCOMPARE(dialog->findChild<QLabel*>("heading")->property("role").toString(),
               QStringLiteral("warning"));
      if (c.section) {
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const QImage shot = screenshot(dialog, QStringLiteral("system-check-setup.png"));
        QCOMPARE(shot.size(), dialog->size());
        QVERIFY(near(shot.pixelColor(2, 2), QColor("#151719")));
        // The heading in the warning role's colour, as the report's status asks.
        QLabel* heading = dialog->findChild<QLabel*>("heading");
        QVERIFY(count_colour(shot, heading->palette().color(QPalette::WindowText),
                             heading->geometry()) > 20);
        // "Open Gemma Model Page" goes through the approved-link guard.
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
          if (b->text() == QLatin1String("Open Gemma Model Page")) b->click();
        }
        QCOMPARE(w.recorder->opened_urls.back(), MODEL_URL);
        // Retry closes this dialog first, then starts a check.
        QPointer<QWidget> watched = dialog;
        dialog->findChild<QPushButton*>("retry_button")->click();
        QTRY_VERIFY(!watched);
        QVERIFY(!w.button("check_button")->isEnabled());  // the check is held: still running
        door->let_through(1);
        QTRY_VERIFY_WITH_TIMEOUT(w.button("check_button")->isEnabled(), WORKER_TIMEOUT_MS);
        QCOMPARE(checks->load(), ++retries);
      } else {
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const QImage shot = screenshot(dialog, QStringLiteral("system-check-ready.png"));
        QCOMPARE(shot.size(), dialog->size());
        QVERIFY(near(shot.pixelColor(2, 2), QColor("#151719")));
        QPointer<QWidget> watched = dialog;
        dialog->findChild<QPushButton*>("close_button")->click();
        QTRY_VERIFY(!watched);
      }
    }
    // Each call opens a dialog of its own.
    for (QDialog* d : w.root->findChildren<QDialog*>()) delete d;
    show_system_check(w, sample_report(true, true));
    show_system_check(w, sample_report(true, true));
    QCOMPARE(w.root->findChildren<QDialog*>("system_check_dialog").size(), 2);
  }

  void aboutDialog() {
    TestWindow w;
    w.open();
    w.button("about_button")->click();
    w.button("about_button")->click();
    const auto dialogs = w.root->findChildren<QDialog*>("about_dialog");
    QCOMPARE(dialogs.size(), 2);
    QDialog* about = dialogs.front();
    QCOMPARE(about->windowTitle(), QStringLiteral("About Tovrin"));
    QCOMPARE(about->windowModality(), Qt::NonModal);
    QCOMPARE(about->findChild<QLabel*>("version")->text(), QStringLiteral("Version 0.1.0"));
    QVERIFY(QTest::qWaitForWindowExposed(about));
    const QImage shot = screenshot(about, QStringLiteral("about.png"));
    QCOMPARE(shot.size(), about->size());
    QVERIFY(near(shot.pixelColor(2, 2), QColor("#151719")));
    // A link the build left unset is not offered; a set one opens.
    const std::vector<std::pair<QString, std::string>> links = {
        {QStringLiteral("GitHub"), GITHUB_URL}, {QStringLiteral("README / Help"), README_URL}};
    for (const auto& [caption, url] : links) {
      QPushButton* link = nullptr;
      for (QPushButton* b : about->findChildren<QPushButton*>()) {
        if (b->text() == caption) link = b;
      }
      QCOMPARE(link != nullptr, !url.empty());
      if (link != nullptr) {
        link->click();
        QCOMPARE(w.recorder->opened_urls.back(), url);
      }
    }
    QVERIFY(w.recorder->boxes.empty());
  }

  void resultTableRowsTagsAndCounts() {
    TestWindow w;
    w.open();
    const std::vector<VideoScanResult> rs = {
        make_result("/c/a.mp4", "Person Detected", 1.25, "high"),
        make_result("/c/b.mp4", "Needs Review", 2.35, ""),
        make_result("/c/c.mp4", "Needs Review", std::nullopt, "", "", "Cannot decode c.mp4"),
        make_result("/c/d.mp4", "No Person Detected", std::nullopt, "medium"),
        make_result("/c/e.mp4", "Person Detected", 0.05, "medium"),
    };
    for (std::size_t i = 0; i < rs.size(); ++i) w.feed(finished_clip(rs[i], int(i) + 1, 5));
    QCOMPARE(w.table()->topLevelItemCount(), 5);
    auto cells = [&](int row) {
      QStringList out;
      for (int c = 0; c < 6; ++c) out << w.table()->topLevelItem(row)->text(c);
      return out;
    };
    const QString dash = QString::fromUtf8("\u2014");
    QCOMPARE(cells(0), (QStringList{"a.mp4", "Person Detected", "1.2s", "high", "3", "2.2s"}));
    QCOMPARE(cells(1), (QStringList{"b.mp4", "Needs Review", "2.4s", dash, "3", "2.2s"}));
    QCOMPARE(cells(2), (QStringList{"c.mp4", "Error", dash, dash, "0", "2.2s"}));
    QCOMPARE(cells(3), (QStringList{"d.mp4", "No Person Detected", dash, "medium", "3", "2.2s"}));
    QCOMPARE(cells(4).at(2), QStringLiteral("0.1s"));
    const QStringList tags[] = {{"even", "person"},
                                {"odd", "review"},
                                {"even", "error"},
                                {"odd", "clear"},
                                {"even", "person"}};
    for (int i = 0; i < 5; ++i) {
      QTreeWidgetItem* item = w.table()->topLevelItem(i);
      QCOMPARE(ResultsTable::row_id(item), QStringLiteral("result-%1").arg(i));
      QCOMPARE(ResultsTable::row_tags(item), tags[i]);
    }
    QCOMPARE(w.table()->topLevelItem(2)->foreground(0).color(), QColor("#e06c75"));
    QCOMPARE(w.table()->topLevelItem(1)->background(0).color(), QColor("#202428"));
    // Counts: the error row only under All and Errors.
    QCOMPARE(w.summary_count("Person Detected"), QStringLiteral("2"));
    QCOMPARE(w.summary_count("Needs Review"), QStringLiteral("1"));
    QCOMPARE(w.summary_count("No Person Detected"), QStringLiteral("1"));
    QCOMPARE(w.filter_caption("All"), QStringLiteral("All (5)"));
    QCOMPARE(w.filter_caption("Errors"), QStringLiteral("Errors (1)"));

    // A filter: rows re-tagged by their shown position.
    w.button("filter_Person Detected")->click();
    QVERIFY(w.button("filter_Person Detected")->isChecked());
    QVERIFY(!w.button("filter_All")->isChecked());
    QCOMPARE(w.table()->topLevelItemCount(), 2);
    QCOMPARE(ResultsTable::row_tags(w.table()->topLevelItem(1)), (QStringList{"odd", "person"}));
    QCOMPARE(cells(1).at(0), QStringLiteral("e.mp4"));

    // Under "Errors" a clean result leaves the rows alone but raises the counts.
    w.button("filter_Errors")->click();
    QCOMPARE(w.table()->topLevelItemCount(), 1);
    w.feed(finished_clip(make_result("/c/f.mp4", "Person Detected", 3.0, "high"), 6, 6));
    QCOMPARE(w.table()->topLevelItemCount(), 1);
    QCOMPARE(cells(0).at(0), QStringLiteral("c.mp4"));
    QCOMPARE(w.filter_caption("All"), QStringLiteral("All (6)"));
    QCOMPARE(w.summary_count("Person Detected"), QStringLiteral("3"));
  }

  void evidencePreview() {
    TestWindow w;
    w.open();
    const fs::path clip = w.path("clip.mp4");
    std::ofstream(clip) << "not really a clip";
    const fs::path frame = w.path("clip_1.0s.jpg");
    cv::Mat image(504, 896, CV_8UC3, cv::Scalar(40, 120, 200));
    cv::rectangle(image, cv::Rect(100, 100, 300, 200), cv::Scalar(255, 255, 255), cv::FILLED);
    QVERIFY(cv::imwrite(frame.string(), image));
    const fs::path broken = w.path("broken.jpg");
    std::ofstream(broken) << "this is not a JPEG";
    const std::vector<VideoScanResult> rs = {
        make_result(clip.string(), "Person Detected", 1.0, "high", frame.string()),
        make_result(clip.string(), "No Person Detected", std::nullopt, "", ""),
        make_result(w.path("deleted.mp4").string(), "Needs Review", 2.0, "low", broken.string()),
    };
    for (std::size_t i = 0; i < rs.size(); ++i) w.feed(finished_clip(rs[i], int(i) + 1, 3));

    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    QCOMPARE(w.preview()->pixmap().size(), QSize(480, 270));
    QVERIFY(w.preview()->showing_image() && !w.preview()->showing_text());
    QVERIFY(w.button("open_evidence_button")->isEnabled());
    QVERIFY(w.button("open_video_button")->isEnabled());
    // Lanczos keeps the flat colour of the frame exact away from edges.
    const QColor centre = w.preview()->pixmap().toImage().pixelColor(400, 30);
    QVERIFY(std::abs(centre.red() - 200) <= 3 && std::abs(centre.green() - 120) <= 3 &&
            std::abs(centre.blue() - 40) <= 3);  // JPEG keeps colours only nearly
    w.button("open_evidence_button")->click();
    QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(frame).string());
    w.button("open_video_button")->click();
    QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(clip).string());

    w.table()->setCurrentItem(w.table()->topLevelItem(1));
    QCOMPARE(w.preview()->text(),
             QStringLiteral("No evidence image available for this result"));
    QVERIFY(!w.preview()->showing_image());
    QVERIFY(!w.button("open_evidence_button")->isEnabled());
    QVERIFY(w.button("open_video_button")->isEnabled());

    w.table()->setCurrentItem(w.table()->topLevelItem(2));
    QVERIFY(w.preview()->text().startsWith(QStringLiteral("Evidence preview unavailable\n")));
    QVERIFY(w.preview()->text().size() > 30);
    QVERIFY(!w.button("open_video_button")->isEnabled());  // the clip was deleted
    // Enter on the row still tries the clip, and says why it cannot be opened.
    QTest::keyClick(w.table(), Qt::Key_Return);
    QCOMPARE(w.recorder->boxes.back().first, QStringLiteral("Tovrin"));
    QVERIFY(w.recorder->boxes.back().second.startsWith(
        QStringLiteral("Could not open video.\nPath does not exist: ")));

    // A result arriving clears the selection and the preview.
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    w.feed(finished_clip(rs[1], 3, 3));
    QVERIFY(!w.button("open_video_button")->isEnabled());
    QCOMPARE(w.preview()->text(), QStringLiteral("Select a result to view evidence"));
    QVERIFY(!w.button("open_evidence_button")->isEnabled());

    // Open Results Folder works at any time.
    w.set_output(QStringLiteral("  ") + w.dir.path() + QStringLiteral(" "));
    w.button("open_results_button")->click();
    QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(w.dir.path().toStdString()).string());
  }

  void closingWhileIdleAndDuringAScan() {
    {
      TestWindow w;
      w.open();
      w.root->close();
      QVERIFY(w.recorder->questions.empty());
      QTRY_VERIFY(!w.root);  // destroyed
      QVERIFY(!w.app);
      QVERIFY(fs::exists(w.settings()));
    }
    TestWindow w;
    auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{
        {.kind = "scan_started", .message = "Found 1 video(s).", .total = 1},
        {.kind = "completed", .message = "Scan complete.", .total = 1, .progress = 1.0}});
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    w.set_input(w.dir.path());
    w.start();
    w.recorder->answer_yes = false;
    w.root->close();
    QCOMPARE(w.recorder->questions, std::vector<QString>{QStringLiteral(
                                        "A scan is still active. Cancel it and close Tovrin?")});
    // "No": the window stays on screen, also once pending events and deletions have run.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(w.root && w.root->isVisible());
    // The scan is not cancelled: its worker, which ends at once on a cancel request, goes on.
    QTest::qWait(50);
    QVERIFY(w.scanning());
    QCOMPARE(live_worker_count(), 1);
    w.recorder->answer_yes = true;
    w.root->close();
    QTRY_VERIFY(!w.root);  // not waiting for the worker, which ends on its own
    QTRY_COMPARE_WITH_TIMEOUT(live_worker_count(), 0, WORKER_TIMEOUT_MS);
  }

  void staysResponsiveWithASlowModel() {
    // A real folder scan whose model keeps each frame for as long as the test likes: while
    // the worker is inside the model, the main thread must go on running its timers and
    // showing what the scan posted. A window that waited on its worker would never get to
    // let the model go.
    TestWindow w;
    const fs::path clips = w.path("clips");
    fs::create_directories(clips);
    write_stamped_clip(clips / "one.avi", 1, 20);
    write_stamped_clip(clips / "two.avi", 2, 20);
    auto door = std::make_shared<Turnstile>();
    const OpenOnExit open_on_exit{door};
    auto model_log = std::make_shared<FakeModelLog>();
    ModelFactory factory = fake_model_factory(
        [door](const FakeCall&) {
          door->pass();
          return FakeAnswer::observation("absent", "high");
        },
        model_log);
    TovrinAppOptions o = w.options();
    o.scan = [factory](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan_folder(c, h, f, factory);
    };
    w.open(o);
    w.root->show();
    w.set_input(QString::fromStdString(clips.string()));
    w.set_output(w.dir.filePath(QStringLiteral("out")));
    w.spin("max_frames_spin")->setValue(1);
    w.combo("strategy_combo")->setCurrentText(QStringLiteral("Uniform"));
    w.start();

    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(20);
    const QStringList held_in = {QStringLiteral("one.avi"), QStringLiteral("two.avi")};
    for (int call = 1; call <= int(held_in.size()); ++call) {
      QTRY_COMPARE_WITH_TIMEOUT(door->arrived(), call, WORKER_TIMEOUT_MS);
      // The worker is held inside the model; the window shows the frame being analysed...
      QTRY_COMPARE_WITH_TIMEOUT(w.file_name(), held_in[call - 1], WORKER_TIMEOUT_MS);
      QTRY_VERIFY_WITH_TIMEOUT(
          w.operation().startsWith(QStringLiteral("Analysing frame at ")),
          WORKER_TIMEOUT_MS);
      // ...and its timer keeps firing, tick after tick, while the model still has the frame.
      const int before = ticks;
      QTRY_VERIFY_WITH_TIMEOUT(ticks >= before + 10, WORKER_TIMEOUT_MS);
      QCOMPARE(door->arrived(), call);
      QVERIFY(w.button("cancel_button")->isEnabled());
      door->let_through(1);
    }
    door->open();
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), badge("Complete"), WORKER_TIMEOUT_MS);
    probe.stop();
    QCOMPARE(door->gave_up(), 0);
    QVERIFY(model_log->call_count() >= 2);
    QCOMPARE(w.table()->topLevelItemCount(), 2);
  }

  // A scan that must first download the model asks for it, with the size the hub lists,
  // and shows the download's progress line without filling the log with it.
  void downloadIsConfirmedBeforeTheScan() {
    for (const bool yes : {false, true}) {
      TestWindow w;
      w.recorder->answer_yes = yes;
      const fs::path clips = w.path("clips");
      fs::create_directories(clips);
      const std::string line = "Downloading model files: 1.2 of 8.6 GB, 45 MB/s, 2 min 32 s left";
      auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{
          {.kind = "scan_started", .message = "Found 1 video(s).", .total = 1},
          {.kind = "operation", .message = "Loading Gemma model", .total = 1},
          {.kind = "operation",
           .message = line,
           .total = 1,
           .download = ModelDownloadProgress{.line = line}},
          {.kind = "cancelled", .message = "Scan cancelled.", .total = 1}});
      auto asked = std::make_shared<std::atomic<int>>(0);
      TovrinAppOptions o = w.options();
      o.preflight = [](const fs::path&, const fs::path&, const std::string&) {
        return PreflightResult{.can_start = true,
                               .message = "Setup is ready for inference.",
                               .report = sample_report(true, false)};
      };
      o.download_size = [asked](const std::string& model) {
        ++*asked;
        return std::optional<std::uint64_t>(model == DEFAULT_MODEL_NAME ? 8'600'000'000 : 1);
      };
      o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
        scan->run(c, h, f);
      };
      w.open(o);
      w.set_input(QString::fromStdString(clips.string()));
      w.set_output(QString::fromStdString(w.path("out").string()));
      w.start();
      QTRY_COMPARE_WITH_TIMEOUT(w.recorder->questions.size(), std::size_t{1}, WORKER_TIMEOUT_MS);
      QVERIFY(w.recorder->questions[0].contains(QStringLiteral("Download 8.6 GB of model files")));
      if (!yes) {
        QCOMPARE(w.status(), IDLE);
        QCOMPARE(w.operation(), QStringLiteral("Model download declined"));
        QVERIFY(w.button("start_button")->isEnabled());
        // The worker that asked has ended and none took its place: nothing was scanned.
        QVERIFY(workers_finished());
        QCOMPARE(scan->configs().size(), std::size_t{0});
        continue;
      }
      QTRY_COMPARE_WITH_TIMEOUT(scan->configs().size(), std::size_t{1}, WORKER_TIMEOUT_MS);
      scan->release(3);
      settle(scan, w, 3);
      QCOMPARE(w.operation(), QString::fromStdString(line));
      QVERIFY(!w.log_text().contains(QStringLiteral("Downloading model files:")));
      scan->release_all();
      QTRY_COMPARE_WITH_TIMEOUT(w.status(), IDLE, WORKER_TIMEOUT_MS);
      QCOMPARE(asked->load(), 1);  // the confirmed start does not ask again
      QCOMPARE(w.recorder->questions.size(), std::size_t{1});
    }
  }

  void screenshotOfAFinishedScan() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    const fs::path frame = w.path("lobby_4.0s.jpg");
    cv::Mat image(504, 896, CV_8UC3, cv::Scalar(60, 70, 75));
    cv::rectangle(image, cv::Rect(0, 330, 896, 174), cv::Scalar(90, 100, 105), cv::FILLED);
    cv::ellipse(image, cv::Point(520, 190), cv::Size(32, 40), 0, 0, 360, cv::Scalar(150, 170, 200),
                cv::FILLED);
    cv::rectangle(image, cv::Rect(478, 232, 84, 170), cv::Scalar(120, 60, 40), cv::FILLED);
    QVERIFY(cv::imwrite(frame.string(), image));
    const std::vector<VideoScanResult> rs = {
        make_result(w.path("lobby.mp4").string(), "Person Detected", 4.0, "high", frame.string()),
        make_result(w.path("car_park.mkv").string(), "No Person Detected", std::nullopt, "high"),
        make_result(w.path("gate.avi").string(), "Needs Review", 12.5, "low"),
        make_result(w.path("stairs.mov").string(), "", std::nullopt, "", "", "Cannot open clip"),
        make_result(w.path("loading_bay.mp4").string(), "No Person Detected", std::nullopt, ""),
    };
    for (std::size_t i = 0; i < rs.size(); ++i) w.feed(finished_clip(rs[i], int(i) + 1, 5));
    w.feed(
        ScanEvent{.kind = "completed", .message = "Scan complete.", .total = 5, .progress = 1.0});
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    // Drawn once the preview holds the frame, fitted into the room the pane has given it.
    const QLabel* shown = w.preview_image();
    QTRY_VERIFY(w.preview()->showing_image() && !shown->pixmap().isNull() &&
                shown->pixmap().width() <= shown->contentsRect().width() &&
                shown->pixmap().height() <= shown->contentsRect().height());
    const QImage shot = screenshot(w.root, QStringLiteral("finished-scan.png"));
    QCOMPARE(shot.size(), w.root->size());
    // The selected first row in the selection colour, the error row's text in the danger
    // colour, and the evidence frame in the preview.
    const QRect first_row(w.table()->viewport()->mapTo(w.root, QPoint(0, 0)),
                          w.table()->visualItemRect(w.table()->topLevelItem(0)).size());
    QVERIFY(count_colour(shot, QColor("#245b51"), first_row) > first_row.width() * 10);
    const QRect error_row(
        w.table()->viewport()->mapTo(
            w.root, w.table()->visualItemRect(w.table()->topLevelItem(3)).topLeft()),
        w.table()->visualItemRect(w.table()->topLevelItem(3)).size());
    QVERIFY(count_colour(shot, QColor("#e06c75"), error_row, 40) > 20);
    const QRect picture(shown->mapTo(w.root, QPoint(0, 0)), shown->size());
    QVERIFY(count_colour(shot, QColor(75, 70, 60), picture) > 500);
  }
};

QObject* make_scan_flow_test() { return new ScanFlowTest; }

#include "scan_flow_test.moc"
