// Review work on finished results: playing a clip from just before its trigger time, the
// evidence frame at full size, a saved results folder in the table, and the progress within
// a clip.
#include <QDialog>
#include <QFileDialog>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "gui/tovrin_app.h"
#include "tovrin/desktop/platform.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/scan/scan_state.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

bool is_existing_file(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(text), ec);
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void TovrinApp::_play_result(const VideoScanResult& result) {
  const std::string& clip = result.row.video_path;
  if (result.trigger_timestamp && is_existing_file(clip)) {
    std::error_code ec;
    const fs::path absolute = fs::canonical(fs::path(clip), ec);
    // A few seconds before the trigger, so the moment is seen with what led up to it.
    const double preroll = _preroll_seconds();
    const auto command = ec ? std::nullopt
                            : trigger_player_command(absolute.string(),
                                                     *result.trigger_timestamp, preroll);
    if (command) {
      try {
        if (options_.launch_player) {
          options_.launch_player(*command);
        } else {
          spawn_detached(*command);
        }
        _append_log(QStringLiteral("Playing %1 from %2s in %3")
                        .arg(qtext(absolute.filename().string()),
                             qtext(format_fixed(
                                 playback_start_seconds(*result.trigger_timestamp, preroll), 1)),
                             qtext(command->front())));
        return;
      } catch (const OSError& error) {
        _show_error(QStringLiteral("Tovrin"),
                    QStringLiteral("Could not open video.\nCould not open %1: %2")
                        .arg(qtext(clip), qtext(error.what())));
        return;
      }
    }
  }
  // No player that takes a start time, or no trigger time: the clip's own application.
  _open_selected_path(qtext(clip), QStringLiteral("video"));
}

QWidget* TovrinApp::_show_evidence_frame() {
  if (!selected_result || !is_existing_file(selected_result->row.evidence_frame)) return nullptr;
  const std::string& path = selected_result->row.evidence_frame;
  QImage image;
  try {
    image = read_rgb_image(qtext(path));
  } catch (const Error& error) {
    _show_error(QStringLiteral("Tovrin"),
                QStringLiteral("Could not open evidence.\n") + qtext(error.what()));
    return nullptr;
  }
  auto* dialog = new QDialog(root);
  dialog->setObjectName(QStringLiteral("evidence_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  _apply_window_icon(dialog);
  dialog->setWindowTitle(QStringLiteral("Tovrin Evidence \u2014 ") +
                         qtext(fs::path(path).filename().string()));
  dialog->setWindowModality(Qt::NonModal);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAlignment(Qt::AlignCenter);
  auto* picture = new QLabel(scroll);
  picture->setObjectName(QStringLiteral("evidence_image"));
  picture->setPixmap(QPixmap::fromImage(image));
  scroll->setWidget(picture);
  layout->addWidget(scroll);
  // Full size where the screen allows; scroll bars beyond that.
  QSize size = image.size() + QSize(4, 4);
  if (const QScreen* screen = root->screen() != nullptr ? root->screen()
                                                         : QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  }
  dialog->resize(size);
  dialog->show();
  return dialog;
}

void TovrinApp::_load_results() {
  const QString title = QStringLiteral("Choose a results folder to open");
  const QString start = loaded_results_folder ? qtext(loaded_results_folder->string())
                                              : output_var.get().trimmed();
  const QString chosen = options_.choose_folder
                             ? options_.choose_folder(root, title, start)
                             : QFileDialog::getExistingDirectory(root, title, start);
  if (!chosen.isEmpty()) _load_results_from(fs::path(chosen.toStdString()));
}

bool TovrinApp::_load_results_from(const fs::path& folder) {
  const fs::path report = folder / "report.csv";
  std::vector<ClipReportRow> rows;
  try {
    rows = read_report_csv(report);
  } catch (const std::exception& error) {
    // Nothing changes: the table keeps what it showed.
    _show_error(QStringLiteral("Tovrin"),
                QStringLiteral("Could not open results.\n") + qtext(error.what()));
    return false;
  }
  // The state file beside the report keeps what the report does not: each clip's exact
  // trigger time and confidence and the time it took, and whether the scan ran to its end.
  // Without it (or where it does not match) the report's own values stand.
  std::optional<ScanState> state;
  try {
    state = read_scan_state(folder);
  } catch (const std::exception&) {
    state.reset();
  }
  std::vector<VideoScanResult> loaded;
  loaded.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ClipState* clip = state && i < state->clips.size() ? &state->clips[i] : nullptr;
    loaded.push_back(loaded_result(rows[i], folder, clip));
  }
  all_results = std::move(loaded);
  loaded_results_folder = folder;
  _load_review_marks(folder);
  clip_clock_.reset();
  step_clock_.reset();
  _update_clip_progress();
  _apply_filter();
  filename_var.set(qtext(folder.filename().empty() ? folder.string()
                                                   : folder.filename().string()));
  QString operation = QStringLiteral("Showing saved results from ") + qtext(folder.string());
  // The badge and the percentage say how that scan ended, not how the last one here did.
  if (state && state->finished) {
    progress_var.set(100.0);
    progress_detail_var.set(QStringLiteral("100%"));
    _set_status(QStringLiteral("Complete"), QStringLiteral("success"));
  } else {
    // How many clips an unfinished scan had before it is not recorded.
    progress_var.set(0.0);
    progress_detail_var.set(QString::fromUtf8("\u2014"));
    _set_status(QStringLiteral("Idle"), QStringLiteral("secondary"));
    if (state) operation += QStringLiteral(" (the scan did not finish)");
  }
  operation_var.set(operation);
  _append_log(QStringLiteral("Opened %1 (%2 clips)").arg(qtext(report.string())).arg(rows.size()));
  return true;
}

VideoScanResult loaded_result(const ClipReportRow& row, const fs::path& folder,
                              const ClipState* clip) {
  VideoScanResult result = saved_result(row, folder);
  const std::string name = sanitize_utf8(fs::path(row.video_path).filename().string());
  if (clip != nullptr && clip->file_name == name) {
    result.trigger_timestamp = clip->trigger_timestamp;
    result.trigger_confidence = clip->trigger_confidence;
    result.elapsed_seconds = clip->elapsed_seconds;
    return result;
  }
  // The report's strongest frame is the trigger whenever it is the frame the evidence was
  // named after (the name holds the trigger time to 0.1 s only); otherwise the name is all
  // there is.
  const std::optional<double> strongest = row.strongest_timestamp_seconds;
  const std::optional<double> named = result.trigger_timestamp;
  if (row.decided() && row.status == "Person Detected" && strongest &&
      (!named || format_fixed(*named, 1) == format_fixed(*strongest, 1))) {
    result.trigger_timestamp = strongest;
  }
  result.elapsed_seconds = std::numeric_limits<double>::quiet_NaN();
  return result;
}

void TovrinApp::_cancel_on_escape() {
  if (!cancel_button->isEnabled()) return;
  const QString title = QStringLiteral("Tovrin");
  const QString question =
      QStringLiteral("Cancel the running scan? Clips already scanned stay in the report.");
  const bool yes =
      options_.ask_yes_no
          ? options_.ask_yes_no(root, title, question)
          : QMessageBox::question(root, title, question, QMessageBox::Yes | QMessageBox::No) ==
                QMessageBox::Yes;
  // The scan may have ended while the question was open.
  if (yes && cancel_button->isEnabled()) _cancel_scan();
}

void TovrinApp::_clip_event(const ScanEvent& event) {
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
  _update_clip_progress();
}

void TovrinApp::_update_clip_progress() {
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
  if (clip_progress_var.get() != text) clip_progress_var.set(text);
}

}  // namespace tovrin
