#pragma once
// The window controller: builds the dark main window, runs scans and system checks on
// worker threads, and turns what the workers post into display changes. One per process.

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMargins>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/bound_value.h"
#include "gui/event_queue.h"
#include "gui/preview_pane.h"
#include "tovrin/desktop/gui_support.h"
#include "tovrin/diagnostics/readiness.h"
#include "tovrin/review/review_marks.h"
#include "tovrin/review/scan_eta.h"
#include "tovrin/scan/scanner.h"

class QComboBox;
class QGridLayout;
class QLayout;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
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

// A detached worker thread as the main thread sees it.
struct WorkerHandle {
  std::shared_ptr<std::atomic<bool>> running;
  bool is_alive() const { return running && running->load(); }
};

// Worker threads still running anywhere in the process; the desktop entry ends the process
// without running static destructors under them.
int live_worker_count();

class TovrinApp : public QObject {
  Q_OBJECT
 public:
  // Builds the whole window inside `root` and becomes its child. Throws (before any widget
  // exists) when one of the ten images cannot be read.
  explicit TovrinApp(QMainWindow* root, TovrinAppOptions options = {});
  ~TovrinApp() override;

  static const std::vector<std::pair<QString, QString>> DEVICE_VALUES;
  static const std::vector<std::pair<QString, QString>> STRATEGY_VALUES;
  static const std::vector<QString> FILTERS;
  // The filter beside FILTERS that shows the clips not marked reviewed yet.
  static const QString UNREVIEWED_FILTER;
  static const std::vector<std::pair<QString, QString>> UI_ICON_FILES;

  // --- State -----------------------------------------------------------------------------
  QMainWindow* root;
  std::filesystem::path window_icon_path;
  std::map<QString, QPixmap> ui_images;
  GuiPreferences preferences;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CancelFlag> cancel_event;
  std::optional<WorkerHandle> worker;
  std::optional<WorkerHandle> check_worker;
  std::vector<VideoScanResult> all_results;
  std::map<QString, VideoScanResult> visible_results;
  std::vector<std::pair<QWidget*, QString>> configuration_controls;
  std::optional<QPixmap> preview_photo;
  std::optional<VideoScanResult> selected_result;
  bool log_expanded = false;

  // --- Bound values ----------------------------------------------------------------------
  BoundValue<QString> input_var;
  BoundValue<QString> output_var;
  BoundValue<QString> device_var;
  BoundValue<QString> strategy_var;
  // The spin box's text, read as a whole number when used (it may hold anything typed).
  BoundValue<QString> max_frames_var;
  BoundValue<QString> filename_var{QStringLiteral("No scan running")};
  BoundValue<QString> operation_var{QStringLiteral("Choose an input folder to begin")};
  BoundValue<QString> status_var{QString::fromUtf8("\u25cf Idle")};
  BoundValue<double> progress_var{0.0};
  BoundValue<QString> progress_detail_var{QStringLiteral("0%")};
  BoundValue<QString> filter_var{QStringLiteral("All")};
  std::map<QString, BoundValue<QString>> filter_labels;
  std::map<QString, BoundValue<QString>> summary_vars;

  // --- Widgets other code addresses --------------------------------------------------------
  QLabel* status_label = nullptr;
  QPushButton* check_button = nullptr;
  QPushButton* about_button = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* open_results_button = nullptr;
  QPushButton* load_results_button = nullptr;
  std::map<QString, QPushButton*> filter_buttons;
  QTreeWidget* results = nullptr;
  PreviewPane* preview_label = nullptr;
  QPushButton* open_evidence_button = nullptr;
  QPushButton* open_video_button = nullptr;
  QPushButton* log_toggle = nullptr;
  QLabel* footer = nullptr;
  QFrame* log_box = nullptr;
  QPlainTextEdit* log = nullptr;
  QLineEdit* input_entry = nullptr;
  QLineEdit* output_entry = nullptr;
  QComboBox* device_combo = nullptr;
  QComboBox* strategy_combo = nullptr;
  QSpinBox* max_frames_spin = nullptr;
  QProgressBar* progress_bar = nullptr;
  QSplitter* content_split = nullptr;
  QLabel* clip_progress_label = nullptr;

  // Within-clip progress beside the operation line ("Frame 3 of up to 8 · ..."), empty
  // between clips.
  BoundValue<QString> clip_progress_var;
  // Paths handed to xdg-open whose exit has not been seen yet.
  int opens_under_way = 0;
  // The results folder whose report the table shows when it came from "Open Results…".
  std::optional<std::filesystem::path> loaded_results_folder;

  // --- Review of a results folder (review_marks_view.cpp, keyboard_review.cpp) -----------
  // The marks of the folder whose results the table shows.
  ReviewMarks review_marks;
  // That folder once its results are on display (a loaded folder, or a scan's output folder
  // after the scan ended); none while a scan runs, when the scan owns the marks file.
  std::optional<std::filesystem::path> marks_folder;
  // False when the folder's marks file was refused: nothing is written over it.
  bool marks_writable = false;
  // One line about the review: a refused marks file, a failed save, an export's result.
  BoundValue<QString> review_message_var;
  // "about 2 h 10 min left" while a scan runs, empty otherwise.
  BoundValue<QString> time_left_var;
  QLabel* review_message_label = nullptr;
  QLabel* time_left_label = nullptr;
  QSpinBox* preroll_spin = nullptr;
  QPushButton* mark_button = nullptr;
  QPushButton* next_unreviewed_button = nullptr;
  QPushButton* export_button = nullptr;

  // Row id ("result-0") and tags ("even"/"odd", then the class tag) of a table row.
  static QString row_id(const QTreeWidgetItem* item);
  static QStringList row_tags(const QTreeWidgetItem* item);

  // --- Construction (window layout and theme) ----------------------------------------------
  std::map<QString, QPixmap> _load_ui_images();
  void _apply_window_icon(QWidget* window);
  void _configure_styles();
  void _build();
  void _build_header(QWidget* app);
  void _build_configuration(QWidget* app);
  QWidget* _build_options_strip(QWidget* panel);
  void _build_actions(QWidget* app);
  void _build_progress(QWidget* app);
  void _build_summary(QWidget* app);
  void _build_filter_bar(QWidget* app);
  void _build_content(QWidget* app);
  QWidget* _build_results_box(QWidget* parent);
  QWidget* _build_preview_box(QWidget* parent);
  void _build_log(QWidget* app);
  void _build_shortcuts();
  void _folder_row(QWidget* parent, QGridLayout* grid, int row, const QString& label,
                   BoundValue<QString>& value, const std::function<void()>& command,
                   QLineEdit** entry_out);

  // --- Scan control and event handling ---------------------------------------------------
  void _choose_input();
  void _choose_output();
  void _start_scan();
  void _cancel_scan();
  // Esc: cancels a running scan once the operator confirms.
  void _cancel_on_escape();
  void _check_setup();
  void _poll_events();
  void _handle_event(const QueueItem& item);
  void _set_scanning_controls(bool scanning);
  void _set_status(const QString& text, const QString& role);
  void _finish_scan(const QString& status, const QString& role, const QString& operation);
  // Asks before a scan that must first download `bytes` of model files; yes starts it.
  void _confirm_download(std::uint64_t bytes);
  void _toggle_log();
  void _append_log(const QString& text);
  void _save_preferences();
  void _on_close();

  // --- Results and preview -----------------------------------------------------------------
  void _apply_filter();
  void _update_filter_counts();
  void _result_selected();
  void _clear_preview(const QString& message);
  void _open_selected_path(const QString& path, const QString& label);
  void _open_evidence();
  void _open_video();
  void _open_results();
  // "Open Results…": a results folder chosen by the operator, or the given one; its
  // report fills the table. A report that cannot be read changes nothing.
  void _load_results();
  bool _load_results_from(const std::filesystem::path& folder);
  // Double-click, Enter or P on a row: the clip, from the pre-roll before its trigger time
  // where a player allows.
  void _play_result(const VideoScanResult& result);
  // Click or Enter on the preview: the evidence frame at full size, in a window of its own.
  QWidget* _show_evidence_frame();
  void _clip_event(const ScanEvent& event);
  void _update_clip_progress();

  // --- Review of a results folder --------------------------------------------------------
  // Reads the folder's marks; a damaged file leaves the marks empty and read-only.
  void _load_review_marks(const std::filesystem::path& folder);
  // Marks (or unmarks) the clip of a table row, saves the marks and rewrites report.html;
  // a failed save takes the change back. Returns whether the mark now stands.
  bool _set_row_reviewed(QTreeWidgetItem* item, bool reviewed);
  void _row_check_changed(QTreeWidgetItem* item, int column);
  // The check mark of a row as the marks have it (a box only while marks can be shown).
  void _show_row_mark(QTreeWidgetItem* item, const VideoScanResult& result);
  int _unreviewed_count() const;
  // Keyboard review: rows of the table as shown.
  void _select_row(int index);
  void _move_selection(int step);
  void _select_next_unreviewed();
  void _toggle_selected_mark();
  void _mark_reviewed_and_next();
  void _play_selected();
  // Whether the operator is typing into a field, where letters are text, not commands.
  bool _typing_in_field() const;
  double _preroll_seconds() const;
  // Exports the rows the table shows into a folder the operator picks.
  void _export_shown();
  // Time left, from the scan's events.
  void _track_time_left(const ScanEvent& event);

  // --- Dialogs -------------------------------------------------------------------------------
  QWidget* _show_system_check(const DiagnosticReport& report);
  QWidget* _show_about();
  void _open_url(const std::string& url);

  // The frame limit as a whole number, or none when the text is no number.
  std::optional<long long> _frame_limit() const;
  // The window's size and position as "WxH+X+Y".
  QString _geometry_text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One handler per kind of queue item (event_queue.h).
  void handle_item(const ScanEvent& event);
  void handle_item(const PreflightVerdict& preflight);
  void handle_item(const DownloadToConfirm& download);
  void handle_item(const ScanFailed& failed);
  void handle_item(const SystemCheckDone& done);
  void handle_item(const SystemCheckFailed& failed);
  void handle_item(const OpenerFinished& ended);
  void _show_error(const QString& title, const QString& text);
  WorkerHandle _start_worker(const char* name, std::function<void()> body);

  TovrinAppOptions options_;
  QVBoxLayout* column_ = nullptr;
  QWidget* log_holder_ = nullptr;
  bool closing_ = false;
  // Vertical gaps and margins that give way, pixel by pixel, when the window is too short
  // for them and the table's rows, so that no control is squeezed below its size and more
  // height never shows fewer rows.
  void _gap(int normal, int compact);
  void _give_way(QLayout* layout, QMargins normal, QMargins compact);
  void _give_way(QWidget* widget, QMargins normal, QMargins compact);
  void _fit_spacing();
  // Takes `pixels` (0 to spacing_room_) out of the gaps and margins, shared in proportion to
  // what each can give.
  void _reduce_spacing(int pixels);
  struct GiveWay {
    int room;  // pixels it can give
    std::function<void(int pixels)> apply;
  };
  std::vector<GiveWay> spacing_;
  int spacing_room_ = 0;
  int spacing_taken_ = 0;
  // Table height beyond its minimum at which it shows the rows it asks for.
  int table_asks_extra_ = 0;
  bool fitting_ = false;
  // Within-clip progress, counted from the scan's events on the main thread.
  struct ClipClock {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_frame_done;
    int frames_started = 0;
    int frames_done = 0;
  };
  std::optional<ClipClock> clip_clock_;
  // Start of a step outside any clip that may take a while (the preflight, the model load).
  std::optional<std::chrono::steady_clock::time_point> step_clock_;
  int frame_budget_ = 0;
  bool download_confirmed_ = false;  // the next scan start skips the download question
  // The running scan's output folder, whose marks the table shows once it ends.
  std::optional<std::filesystem::path> scan_output_folder_;
  bool showing_marks_ = false;  // a row's check mark is being set by the window, not the operator
  std::optional<ScanEta> eta_;
  std::chrono::steady_clock::time_point eta_started_;
};

struct ClipState;

// A row of a saved report as the window lists it: the files found where the results folder
// is now, and the trigger time, confidence and elapsed time of the clip's entry in the
// folder's state file when `clip` is that clip's (elapsed: not a number without one).
VideoScanResult loaded_result(const ClipReportRow& row, const std::filesystem::path& folder,
                              const ClipState* clip);

// The selected result's text for the preview area: description and rationale of a decided
// clip, the error of a failed one.
QString result_details(const VideoScanResult& result);

// Shrinks an RGB image with Lanczos resampling so that it fits within the box, keeping its
// aspect ratio (sides cut toward zero); an image that already fits is returned unchanged.
QImage shrink_to_fit(const QImage& image, int max_width, int max_height);

// Reads an image file as RGB, closing the file before returning. Throws ValueError with the
// image library's message when it cannot be read.
QImage read_rgb_image(const QString& path);

}  // namespace tovrin
