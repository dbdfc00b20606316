#include "gui/progress_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/widgets.h"
#include "gui/window_spacing.h"
#include "tovrin/desktop/gui_support.h"

namespace tovrin {

using widgets::label;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ProgressPane::ProgressPane(QWidget* parent, GiveWaySpacing& spacing) : QFrame(parent) {
  setProperty("look", QStringLiteral("Panel"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(14, 10, 14, 10);
  spacing.give_way(box, QMargins(14, 10, 14, 10), QMargins(14, 6, 14, 6));
  box->setSpacing(0);
  auto* heading = new QHBoxLayout();
  file_name_ = label(this, QStringLiteral("No scan running"), "Panel");
  file_name_->setObjectName(QStringLiteral("file_name"));
  file_name_->setFont(tovrin::font("section"));
  detail_ = label(this, QStringLiteral("0%"), "Accent");
  detail_->setFont(tovrin::font("section"));
  detail_->setObjectName(QStringLiteral("progress_detail"));
  heading->addWidget(file_name_, 1);
  heading->addWidget(detail_, 0, Qt::AlignRight);
  box->addLayout(heading);

  auto* operation_row = new QHBoxLayout();
  operation_row->setContentsMargins(0, 2, 0, 7);
  spacing.give_way(operation_row, QMargins(0, 2, 0, 7), QMargins(0, 1, 0, 4));
  operation_ = label(this, QStringLiteral("Choose an input folder to begin"), "PanelMuted");
  operation_->setObjectName(QStringLiteral("operation"));
  operation_row->addWidget(operation_, 1);
  clip_progress_ = label(this, QString(), "PanelMuted");
  clip_progress_->setObjectName(QStringLiteral("clip_progress"));
  operation_row->addWidget(clip_progress_, 0, Qt::AlignRight);
  time_left_ = label(this, QString(), "PanelMuted");
  time_left_->setObjectName(QStringLiteral("time_left"));
  operation_row->addWidget(time_left_, 0, Qt::AlignRight);
  box->addLayout(operation_row);

  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("progress_bar"));
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setValue(0);
  box->addWidget(bar_);
}

void ProgressPane::set_file_name(const QString& name) { file_name_->setText(name); }
void ProgressPane::set_operation(const QString& text) { operation_->setText(text); }

void ProgressPane::set_progress(double percent, const std::optional<QString>& detail) {
  bar_->setValue(static_cast<int>(percent * 10.0 + 0.5));
  if (detail) detail_->setText(*detail);
}

void ProgressPane::show_time_left(const QString& text) {
  // Its own gap only while it has something to say.
  time_left_->setText(text.isEmpty() ? text : QStringLiteral("  \u00b7  ") + text);
}

void ProgressPane::begin_scan(int frame_budget) {
  frame_budget_ = frame_budget;
  clip_clock_.reset();
  step_clock_ = std::chrono::steady_clock::now();
}

void ProgressPane::follow(const ScanEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  if (event.kind == EVENT_OPERATION && event.filename.empty() &&
      QString::fromStdString(event.message).contains(QStringLiteral("Loading"))) {
    // The model load (and any download inside it) is a step of its own.
    step_clock_ = now;
  } else if (event.kind == EVENT_MODEL_LOADED) {
    step_clock_.reset();
  }
  if (event.kind == EVENT_VIDEO_STARTED) {
    step_clock_.reset();
    clip_clock_ = ClipClock{.started = now, .last_frame_done = now};
  } else if (clip_clock_ && event.kind == EVENT_OPERATION && !event.filename.empty()) {
    ++clip_clock_->frames_started;
  } else if (clip_clock_ && event.kind == EVENT_FRAME) {
    ++clip_clock_->frames_done;
    clip_clock_->last_frame_done = now;
  } else if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR ||
             event.kind == EVENT_COMPLETED || event.kind == EVENT_CANCELLED) {
    clip_clock_.reset();
  }
  if (event.kind == EVENT_COMPLETED || event.kind == EVENT_CANCELLED) step_clock_.reset();
  show_clip_progress();

  // The time left, from the same events.
  if (event.kind == EVENT_SCAN_STARTED) {
    eta_.emplace(event.total, frame_budget_);
    eta_started_ = now;
  }
  if (event.kind == EVENT_COMPLETED || event.kind == EVENT_CANCELLED) eta_.reset();
  if (!eta_) {
    show_time_left(QString());
    return;
  }
  const double seconds = seconds_between(eta_started_, now);
  eta_->on_event(event, seconds);
  show_time_left(qtext(eta_text(eta_->remaining_seconds(seconds))));
}

void ProgressPane::end_scan() {
  eta_.reset();
  show_time_left(QString());
  stop_clocks();
}

void ProgressPane::stop_clocks() {
  clip_clock_.reset();
  step_clock_.reset();
  show_clip_progress();
}

void ProgressPane::tick() {
  if (clip_clock_ || step_clock_) show_clip_progress();
}

void ProgressPane::show_clip_progress() {
  const auto now = std::chrono::steady_clock::now();
  QString text;
  if (clip_clock_) {
    const ClipClock& clock = *clip_clock_;
    const double elapsed = seconds_between(clock.started, now);
    // Before its first frame a clip is being sampled ("Selecting frames"), which takes a
    // while on long footage: the time it has taken shows that the scan is alive.
    text = clock.frames_started == 0
               ? qtext(duration_text(elapsed) + " elapsed")
               : qtext(clip_progress_text(
                     clock.frames_started, frame_budget_, clock.frames_done, elapsed,
                     clock.frames_done > 0 ? seconds_between(clock.started, clock.last_frame_done)
                                           : 0.0));
  } else if (step_clock_) {
    text = qtext(duration_text(seconds_between(*step_clock_, now)) + " elapsed");
  }
  if (clip_progress_->text() != text) clip_progress_->setText(text);
}

}  // namespace tovrin
