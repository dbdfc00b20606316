// Starts the desktop program the way the launcher does and checks how it ends:
//   gui_desktop_probe window             the window shows, closes, and the entry returns 0
//   gui_desktop_probe missing-asset      a missing image ends start-up with its error
//   gui_desktop_probe close-during-scan  closing (answering yes) while a scan runs exits 0
// The probe's own exit status is the verdict; it prints what it saw.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>

#include "gui/desktop.h"
#include "gui/resources.h"

namespace fs = std::filesystem;
using namespace tovrin;

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "gui_desktop_probe: %s\n", what);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: gui_desktop_probe window|missing-asset|close-during-scan");
  const std::string mode = argv[1];
  const fs::path temp = fs::temp_directory_path() / ("tovrin-probe-" + std::to_string(getpid()));
  fs::create_directories(temp / "clips");
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{temp};

  TovrinAppOptions options;
  options.preferences_file = temp / "settings.json";
  options.show_error = [](QWidget*, const QString& title, const QString& text) {
    std::fprintf(stderr, "error box: %s: %s\n", qPrintable(title), qPrintable(text));
  };
  int probe_argc = 1;

  if (mode == "window") {
    bool seen = false;
    const int status = run_desktop(probe_argc, argv, options, [&seen](TovrinApp& app) {
      QMainWindow* root = app.window();
      seen = QTest::qWaitForWindowExposed(root, 10000) && root->isVisible() &&
             root->windowTitle() == QLatin1String("Tovrin");
      std::printf("window shown: %s, %dx%d on platform %s\n", seen ? "yes" : "no", root->width(),
                  root->height(), qPrintable(QGuiApplication::platformName()));
      QTimer::singleShot(300, root, [root] { root->close(); });
    });
    std::printf("run_desktop returned %d\n", status);
    if (!seen) return fail("the window did not appear");
    if (status != 0) return fail("closing the window did not give status 0");
    if (!fs::exists(temp / "settings.json")) return fail("closing did not save the preferences");
    return 0;
  }

  if (mode == "missing-asset") {
    const fs::path assets = temp / "bundle" / "assets";
    fs::create_directories(assets);
    for (const auto& entry : fs::directory_iterator(resource_root() / "assets")) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), assets / entry.path().filename());
    }
    fs::remove(assets / "ui-video-18.png");
    options.bundle_root = temp / "bundle";
    bool shown = false;
    try {
      run_desktop(probe_argc, argv, options, [&shown](TovrinApp&) { shown = true; });
    } catch (const std::exception& error) {
      std::printf("start-up failed: %s\n", error.what());
      if (shown) return fail("a window was shown although an image is missing");
      return std::strstr(error.what(), "ui-video-18.png") != nullptr
                 ? 0
                 : fail("the error does not name the missing image");
    }
    return fail("a missing image did not end start-up");
  }

  if (mode == "close-during-scan") {
    options.preflight = [](const fs::path&, const fs::path&, const std::string&) {
      return PreflightResult{.can_start = true, .message = "Ready to scan.", .report = {}};
    };
    // A scan that ignores cancellation and never ends on its own, as a model stuck in a frame
    // would: however slowly this machine gets to the close, the worker is still there.
    options.scan = [](const ScanConfig&, const EventHandler& post, const CancelFlag*) {
      post(ScanEvent{.kind = "scan_started", .message = "Found 1 video(s).", .total = 1});
      std::promise<void> never;
      never.get_future().wait();
    };
    options.ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    const std::string input = (temp / "clips").string();
    run_desktop(probe_argc, argv, options, [input](TovrinApp& app) {
      QMainWindow* root = app.window();
      root->findChild<QLineEdit*>(QStringLiteral("input_entry"))
          ->setText(QString::fromStdString(input));
      root->findChild<QPushButton*>(QStringLiteral("start_button"))->click();
      QTimer::singleShot(500, root, [root] {
        std::printf("scan running: %s; closing\n", live_worker_count() > 0 ? "yes" : "no");
        root->close();
      });
    });
    // Only reached when no worker was left running, which this scenario never allows.
    return fail("the entry returned although a scan was still running");
  }
  return fail("unknown mode");
}
