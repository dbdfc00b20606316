// Review work on results: opening files and folders with the desktop, playing a clip from just
// before its trigger time, the evidence frame at full size, a saved results folder in the
// table, and exporting the rows shown.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <limits>
#include <set>

#include "gui/activity_log.h"
#include "gui/configuration_pane.h"
#include "gui/desktop_services.h"
#include "gui/evidence_pane.h"
#include "gui/filter_bar.h"
#include "gui/progress_pane.h"
#include "gui/results_table.h"
#include "gui/tovrin_app.h"
#include "tovrin/desktop/platform.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/review/export.h"
#include "tovrin/review/preroll.h"
#include "tovrin/scan/scan_state.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void TovrinApp::open_path(const QString& path, const QString& label) {
  PathOpener opener = options_.path_opener;
  if (!opener) {
    // xdg-open runs in the background and says only by its exit status that this desktop
    // has nothing to open the target with; that must not go unnoticed.
    auto queue = events_;
    const std::string what = label.toStdString() + " " + path.toStdString();
    opener = desktop_path_opener(program_on_path, {}, [queue, what](int status) {
      queue->post(OpenerFinished{status == 0 ? std::string()
                                          : "Nothing could open the " + what +
                                                ": xdg-open ended with status " +
                                                std::to_string(status)});
    });
  }
  const auto [ok, message] = open_local_path(fs::path(path.toStdString()), opener);
  if (!ok) {
    log_->append(QStringLiteral("Could not open %1: %2").arg(label, qtext(message)));
    show_error(QStringLiteral("Tovrin"),
               QStringLiteral("Could not open %1.\n%2").arg(label, qtext(message)));
  }
}

void TovrinApp::open_results_folder() {
  // The folder whose results are on display: a loaded one, else the scan's output folder.
  const QString folder =
      loaded_results_folder_
          ? qtext(loaded_results_folder_->string())
          : qtext(strip_unicode_space(configuration_->output_folder().toStdString()));
  open_path(folder, QStringLiteral("results folder"));
}

void TovrinApp::play_result(const VideoScanResult& result) {
  const std::string& clip = result.row.video_path;
  if (result.trigger_timestamp && is_existing_file(clip)) {
    std::error_code ec;
    const fs::path absolute = fs::canonical(fs::path(clip), ec);
    // A few seconds before the trigger, so the moment is seen with what led up to it.
    const double preroll = configuration_->preroll_seconds();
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
        log_->append(QStringLiteral("Playing %1 from %2s in %3")
                         .arg(qtext(absolute.filename().string()),
                              qtext(format_fixed(
                                  playback_start_seconds(*result.trigger_timestamp, preroll), 1)),
                              qtext(command->front())));
        return;
      } catch (const OSError& error) {
        show_error(QStringLiteral("Tovrin"),
                   QStringLiteral("Could not open video.\nCould not open %1: %2")
                       .arg(qtext(clip), qtext(error.what())));
        return;
      }
    }
  }
  // No player that takes a start time, or no trigger time: the clip's own application.
  open_path(qtext(clip), QStringLiteral("video"));
}

void TovrinApp::show_evidence_frame() {
  const std::optional<VideoScanResult>& shown = evidence_->shown_result();
  if (!shown || !is_existing_file(shown->row.evidence_frame)) return;
  const std::string path = shown->row.evidence_frame;
  QImage image;
  try {
    image = read_rgb_image(qtext(path));
  } catch (const Error& error) {
    show_error(QStringLiteral("Tovrin"),
               QStringLiteral("Could not open evidence.\n") + qtext(error.what()));
    return;
  }
  auto* dialog = new QDialog(root_);
  dialog->setObjectName(QStringLiteral("evidence_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  apply_window_icon(dialog);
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
  if (const QScreen* screen = root_->screen() != nullptr ? root_->screen()
                                                          : QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  }
  dialog->resize(size);
  dialog->show();
}

void TovrinApp::choose_results() {
  const QString start = loaded_results_folder_ ? qtext(loaded_results_folder_->string())
                                               : configuration_->output_folder().trimmed();
  const QString chosen = choose_folder(QStringLiteral("Choose a results folder to open"), start);
  if (!chosen.isEmpty()) load_results(fs::path(chosen.toStdString()));
}

bool TovrinApp::load_results(const fs::path& folder) {
  const fs::path report = folder / REPORT_FILE_NAME;
  std::vector<ClipReportRow> rows;
  try {
    rows = read_report_csv(report);
  } catch (const std::exception& error) {
    // Nothing changes: the table keeps what it showed.
    show_error(QStringLiteral("Tovrin"),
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
  loaded_results_folder_ = folder;
  table_->show_saved(std::move(loaded), folder);
  progress_->stop_clocks();
  progress_->set_file_name(
      qtext(folder.filename().empty() ? folder.string() : folder.filename().string()));
  QString operation = QStringLiteral("Showing saved results from ") + qtext(folder.string());
  // The badge and the percentage say how that scan ended, not how the last one here did.
  if (state && state->finished) {
    progress_->set_progress(100.0, QStringLiteral("100%"));
    set_status(QStringLiteral("Complete"), QStringLiteral("success"));
  } else {
    // How many clips an unfinished scan had before it is not recorded.
    progress_->set_progress(0.0, QString::fromUtf8("\u2014"));
    set_status(QStringLiteral("Idle"), QStringLiteral("secondary"));
    if (state) operation += QStringLiteral(" (the scan did not finish)");
  }
  progress_->set_operation(operation);
  log_->append(QStringLiteral("Opened %1 (%2 clips)").arg(qtext(report.string())).arg(rows.size()));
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

void TovrinApp::export_shown() {
  const std::optional<fs::path>& folder = table_->marks_folder();
  if (!folder) {
    filters_->show_message(QStringLiteral("Export: no results folder on display"));
    return;
  }
  const QString chosen =
      choose_folder(QStringLiteral("Choose an empty folder to export the clips into"), QString());
  if (chosen.isEmpty()) return;
  const fs::path destination = fs::path(chosen.toStdString());
  QString line;
  try {
    // The rows as the folder's report holds them, byte for byte: the table's copies have
    // their paths resolved where the folder is now.
    const std::vector<ClipReportRow> report = read_report_csv(*folder / REPORT_FILE_NAME);
    std::set<std::string> wanted;
    for (const VideoScanResult& shown : table_->shown_results()) {
      wanted.insert(review_clip_key(shown.row));
    }
    std::vector<ClipReportRow> selected;
    for (const ClipReportRow& row : report) {
      if (wanted.count(review_clip_key(row)) != 0) selected.push_back(row);
    }
    const ExportSummary summary = export_results(*folder, destination, selected);
    line = QStringLiteral("Exported %1 clip(s) to %2").arg(summary.clips).arg(chosen);
  } catch (const std::exception& error) {
    line = QStringLiteral("Export failed: ") + qtext(error.what()).section('\n', 0, 0);
  }
  filters_->show_message(line);
  log_->append(line);
}

bool TovrinApp::typing_in_field() const {
  const QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr) return false;
  if (const auto* edit = qobject_cast<const QLineEdit*>(focus)) return !edit->isReadOnly();
  if (const auto* text = qobject_cast<const QPlainTextEdit*>(focus)) return !text->isReadOnly();
  if (qobject_cast<const QAbstractSpinBox*>(focus) != nullptr) return true;
  if (const auto* combo = qobject_cast<const QComboBox*>(focus)) return combo->isEditable();
  return false;
}

}  // namespace tovrin
