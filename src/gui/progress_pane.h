#pragma once
// The progress panel: the clip being scanned and the percentage, the operation under way with
// the progress within the clip (or the time a long step has taken) and the time left, and the
// progress bar. The clocks behind those texts are kept here, fed by the scan's events.

#include <QFrame>
#include <QString>
#include <chrono>
#include <optional>

#include "tovrin/review/scan_eta.h"
#include "tovrin/scan/scanner.h"

class QLabel;
class QProgressBar;

namespace tovrin {

class GiveWaySpacing;

class ProgressPane : public QFrame {
  Q_OBJECT
 public:
  ProgressPane(QWidget* parent, GiveWaySpacing& spacing);

  void set_file_name(const QString& name);
  void set_operation(const QString& text);
  // `percent` from 0 to 100 on the bar, `detail` beside the file name ("33%  ·  Video 1 of 3");
  // without a detail the one shown stays.
  void set_progress(double percent, const std::optional<QString>& detail);

  // A scan starts with this frame budget per clip; its preflight is the first step that
  // takes a while.
  void begin_scan(int frame_budget);
  // The clip progress and the time left, from one of the scan's events.
  void follow(const ScanEvent& event);
  // The scan has ended: no clip progress, no time left.
  void end_scan();
  // Results from elsewhere are on display: no step is under way.
  void stop_clocks();
  // The elapsed times move on between events too.
  void tick();

 private:
  void show_clip_progress();
  void show_time_left(const QString& text);

  QLabel* file_name_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* operation_ = nullptr;
  QLabel* clip_progress_ = nullptr;
  QLabel* time_left_ = nullptr;
  QProgressBar* bar_ = nullptr;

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
  std::optional<ScanEta> eta_;
  std::chrono::steady_clock::time_point eta_started_;
};

}  // namespace tovrin
