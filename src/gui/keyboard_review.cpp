// Reviewing a night's results from the keyboard: moving between rows, the next clip nobody
// has reviewed, playing, marking and the full-size evidence frame; the pre-roll of playback,
// and exporting the clips the table shows.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTreeWidget>
#include <set>

#include "gui/tovrin_app.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/review/export.h"
#include "tovrin/review/preroll.h"
#include "util/errors.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

bool TovrinApp::_typing_in_field() const {
  const QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr) return false;
  if (const auto* edit = qobject_cast<const QLineEdit*>(focus)) return !edit->isReadOnly();
  if (const auto* text = qobject_cast<const QPlainTextEdit*>(focus)) return !text->isReadOnly();
  if (qobject_cast<const QAbstractSpinBox*>(focus) != nullptr) return true;
  if (const auto* combo = qobject_cast<const QComboBox*>(focus)) return combo->isEditable();
  return false;
}

double TovrinApp::_preroll_seconds() const {
  return preroll_spin != nullptr ? preroll_spin->value() : DEFAULT_PREROLL_SECONDS;
}

void TovrinApp::_select_row(int index) {
  const int count = results->topLevelItemCount();
  if (count == 0) return;
  QTreeWidgetItem* item = results->topLevelItem(std::clamp(index, 0, count - 1));
  results->setCurrentItem(item);
  results->scrollToItem(item);
}

void TovrinApp::_move_selection(int step) {
  QTreeWidgetItem* current = results->currentItem();
  if (current == nullptr || !current->isSelected()) {
    _select_row(step > 0 ? 0 : results->topLevelItemCount() - 1);
    return;
  }
  _select_row(results->indexOfTopLevelItem(current) + step);
}

void TovrinApp::_select_next_unreviewed() {
  const int count = results->topLevelItemCount();
  if (count == 0) return;
  QTreeWidgetItem* current = results->currentItem();
  const int from =
      current != nullptr && current->isSelected() ? results->indexOfTopLevelItem(current) : -1;
  // Onward from the selected row, then round from the top.
  for (int offset = 1; offset <= count; ++offset) {
    const int index = (from + offset + count) % count;
    const auto found = visible_results.find(row_id(results->topLevelItem(index)));
    if (found != visible_results.end() && !review_marks.reviewed(found->second.row)) {
      _select_row(index);
      return;
    }
  }
  review_message_var.set(QStringLiteral("Every clip shown is marked reviewed"));
}

void TovrinApp::_toggle_selected_mark() {
  QTreeWidgetItem* current = results->currentItem();
  if (current == nullptr || !current->isSelected()) return;
  const auto found = visible_results.find(row_id(current));
  if (found == visible_results.end()) return;
  _set_row_reviewed(current, !review_marks.reviewed(found->second.row));
}

void TovrinApp::_mark_reviewed_and_next() {
  QTreeWidgetItem* current = results->currentItem();
  if (current == nullptr || !current->isSelected()) {
    _select_next_unreviewed();
    return;
  }
  if (_set_row_reviewed(current, true)) _select_next_unreviewed();
}

void TovrinApp::_play_selected() {
  if (selected_result) _play_result(*selected_result);
}

void TovrinApp::_build_shortcuts() {
  auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), root);
  connect(open, &QShortcut::activated, this, [this] {
    if (load_results_button->isEnabled()) _load_results();
  });
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* start = new QShortcut(QKeySequence(Qt::CTRL | key), root);
    connect(start, &QShortcut::activated, this, [this] {
      if (start_button->isEnabled()) _start_scan();
    });
  }
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  connect(cancel, &QShortcut::activated, this, [this] { _cancel_on_escape(); });

  // Single letters, so that a night's review needs one hand; none of them acts while the
  // operator types into a field (the field takes the letter).
  const std::vector<std::pair<Qt::Key, std::function<void()>>> review_keys = {
      {Qt::Key_J, [this] { _move_selection(1); }},
      {Qt::Key_K, [this] { _move_selection(-1); }},
      {Qt::Key_N, [this] { _select_next_unreviewed(); }},
      {Qt::Key_P, [this] { _play_selected(); }},
      {Qt::Key_R, [this] { _mark_reviewed_and_next(); }},
      {Qt::Key_U, [this] { _toggle_selected_mark(); }},
      {Qt::Key_E, [this] { _show_evidence_frame(); }},
  };
  for (const auto& [key, action] : review_keys) {
    auto* shortcut = new QShortcut(QKeySequence(key), root);
    connect(shortcut, &QShortcut::activated, this, [this, action] {
      if (!_typing_in_field()) action();
    });
  }
}

void TovrinApp::_export_shown() {
  if (!marks_folder) {
    review_message_var.set(QStringLiteral("Export: no results folder on display"));
    return;
  }
  const QString title = QStringLiteral("Choose an empty folder to export the clips into");
  const QString chosen = options_.choose_folder
                             ? options_.choose_folder(root, title, QString())
                             : QFileDialog::getExistingDirectory(root, title, QString());
  if (chosen.isEmpty()) return;
  const fs::path destination = fs::path(chosen.toStdString());
  QString line;
  try {
    // The rows as the folder's report holds them, byte for byte: the table's copies have
    // their paths resolved where the folder is now.
    const std::vector<ClipReportRow> report = read_report_csv(*marks_folder / "report.csv");
    std::vector<std::string> shown;
    for (int i = 0; i < results->topLevelItemCount(); ++i) {
      const auto found = visible_results.find(row_id(results->topLevelItem(i)));
      if (found != visible_results.end()) shown.push_back(review_clip_key(found->second.row));
    }
    const std::set<std::string> wanted(shown.begin(), shown.end());
    std::vector<ClipReportRow> selected;
    for (const ClipReportRow& row : report) {
      if (wanted.count(review_clip_key(row)) != 0) selected.push_back(row);
    }
    const ExportSummary summary = export_results(*marks_folder, destination, selected);
    line = QStringLiteral("Exported %1 clip(s) to %2").arg(summary.clips).arg(chosen);
  } catch (const std::exception& error) {
    line = QStringLiteral("Export failed: ") + qtext(error.what()).section('\n', 0, 0);
  }
  review_message_var.set(line);
  _append_log(line);
}

}  // namespace tovrin
