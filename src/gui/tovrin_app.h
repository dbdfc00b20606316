#pragma once
// The window controller and the services it is given. One per process.

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/event_queue.h"
#include "gui/widgets.h"
#include "gui/window_spacing.h"
#include "tovrin/desktop/gui_support.h"
#include "tovrin/diagnostics/readiness.h"
#include "tovrin/scan/scanner.h"

class QMainWindow;
class QVBoxLayout;
class QWidget;

namespace tovrin {

// Everything the window touches outside itself, so that tests can stand in for the model,
// the GPU, the desktop and the operator. Empty members take the real service.
struct TovrinAppOptions {
  // Folder holding "assets"; empty: the program's resource root.
  std::optional<std::filesystem::path> bundle_root;
  // Settings file; empty: preferences_path().
  std::optional<std::filesystem::path> preferences_file;
  std::function<PreflightResult(const std::filesystem::path& input_folder,
                                const std::filesystem::path& output_folder,
                                const std::string& device)>
      preflight;
  std::function<void(const ScanConfig& config, const EventHandler& on_event,
                     const CancelFlag* cancel_event)>
      scan;
  std::function<DiagnosticReport(const std::string& device)> system_check;
  std::function<void(QWidget* parent, const QString& title, const QString& text)> show_error;
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
  // Bytes of model files a scan would download first (0: none); empty: ask the hub.
  std::function<std::optional<std::uint64_t>(const std::string& model_name)> download_size;
  // Returns the chosen folder, or an empty text when the operator cancels.
  std::function<QString(QWidget* parent, const QString& title, const QString& start)> choose_folder;
  PathOpener path_opener;
  UrlOpener url_opener;
  // Starts a clip player with these arguments (program first); empty: a detached process.
  std::function<void(const std::vector<std::string>& argv)> launch_player;
};

// Worker threads still running anywhere in the process; the desktop entry ends the process
// without running static destructors under them.
int live_worker_count();

class ActionBar;
class ActivityLog;
class ConfigurationPane;
class EvidencePane;
class FilterBar;
class HeaderBar;
class ProgressPane;
class ResultsTable;
class SummaryCards;

// The window controller: builds the panes into the main window, runs scans and system
// checks on worker threads, drains what they post and hands each item to its handler, and
// saves the preferences. The panes own their widgets and state; they ask for actions
// through their signals and are told what to show.
class TovrinApp : public QObject {
  Q_OBJECT
 public:
  // Builds the whole window inside `root` and becomes its child. Throws (before any widget
  // exists) when one of the ten images cannot be read.
  explicit TovrinApp(QMainWindow* root, TovrinAppOptions options = {});
  ~TovrinApp() override;

  QMainWindow* window() const { return root_; }
  // The queue the workers post to; drained every 100 ms on the main thread.
  EventQueue& events() { return *events_; }
  // Handles every item waiting in the queue now, in order, without waiting for the timer.
  void drain_events();
  // What "Open Results…" does once the operator has chosen `folder`: its report fills the
  // table. A report that cannot be read changes nothing (an error box says why).
  bool load_results(const std::filesystem::path& folder);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A detached worker thread as the main thread sees it.
  struct WorkerHandle {
    std::shared_ptr<std::atomic<bool>> running;
    bool is_alive() const { return running && running->load(); }
  };

  // Construction (window_build.cpp).
  UiImages load_ui_images() const;
  void apply_window_icon(QWidget* window) const;
  void build();
  void connect_panes();
  void build_shortcuts();
  // The gaps give way before the table loses rows (window_spacing.h).
  void fit_spacing();

  // Scan control and queue items (scan_control.cpp).
  QString choose_folder(const QString& title, const QString& start);
  void start_scan();
  void cancel_scan();
  // Esc: cancels a running scan once the operator confirms.
  void cancel_on_escape();
  void check_setup();
  void poll_events();
  void handle_item(const ScanEvent& event);
  void handle_item(const PreflightVerdict& preflight);
  void handle_item(const DownloadToConfirm& download);
  void handle_item(const ScanFailed& failed);
  void handle_item(const SystemCheckDone& done);
  void handle_item(const SystemCheckFailed& failed);
  void handle_item(const OpenerFinished& ended);
  void set_scanning(bool scanning);
  void set_status(const QString& text, const QString& role);
  void finish_scan(const QString& status, const QString& role, const QString& operation);
  // Asks before a scan that must first download `bytes` of model files; yes starts it.
  void confirm_download(std::uint64_t bytes);
  void save_preferences();
  void on_close();
  void show_error(const QString& title, const QString& text);
  // A yes/no question titled "Tovrin".
  bool ask_yes_no(const QString& question);
  WorkerHandle start_worker(const char* name, std::function<void()> body);

  // Review work on results (review_actions.cpp).
  void open_path(const QString& path, const QString& label);
  void open_results_folder();
  // "Open Results…": a results folder chosen by the operator.
  void choose_results();
  // Double-click, Enter or P on a row: the clip, from the pre-roll before its trigger time
  // where a player allows.
  void play_result(const VideoScanResult& result);
  // Click, Enter or E on the preview: the evidence frame at full size, in a window of its own.
  void show_evidence_frame();
  // Exports the rows the table shows into a folder the operator picks.
  void export_shown();
  // Whether the operator is typing into a field, where letters are text, not commands.
  bool typing_in_field() const;

  // Dialogs (dialogs.cpp).
  void show_system_check(const DiagnosticReport& report);
  void show_about();
  void open_url(const std::string& url);

  QMainWindow* root_;
  TovrinAppOptions options_;
  UiImages ui_images_;
  GuiPreferences preferences_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<CancelFlag> cancel_event_;
  std::optional<WorkerHandle> worker_;
  std::optional<WorkerHandle> check_worker_;
  bool download_confirmed_ = false;  // the next scan start skips the download question
  // The running scan's output folder, whose marks the table shows once it ends.
  std::optional<std::filesystem::path> scan_output_folder_;
  // The results folder whose report the table shows when it came from "Open Results…".
  std::optional<std::filesystem::path> loaded_results_folder_;
  bool closing_ = false;

  HeaderBar* header_ = nullptr;
  ConfigurationPane* configuration_ = nullptr;
  ActionBar* actions_ = nullptr;
  ProgressPane* progress_ = nullptr;
  SummaryCards* summary_ = nullptr;
  FilterBar* filters_ = nullptr;
  ResultsTable* table_ = nullptr;
  EvidencePane* evidence_ = nullptr;
  ActivityLog* log_ = nullptr;

  QVBoxLayout* column_ = nullptr;
  GiveWaySpacing spacing_;
  bool fitting_ = false;
};

struct ClipState;

// A row of a saved report as the window lists it: the files found where the results folder
// is now, and the trigger time, confidence and elapsed time of the clip's entry in the
// folder's state file when `clip` is that clip's (elapsed: not a number without one).
VideoScanResult loaded_result(const ClipReportRow& row, const std::filesystem::path& folder,
                              const ClipState* clip);

}  // namespace tovrin
