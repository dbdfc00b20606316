// The operator's reviewed marks in the result table: a check box per row, the
// "Unreviewed" count, saving every change and keeping report.html in step with it.
#include <QTreeWidget>
#include <algorithm>

#include "gui/tovrin_app.h"
#include "tovrin/review/contact_sheet.h"
#include "util/errors.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void TovrinApp::_load_review_marks(const fs::path& folder) {
  marks_folder = folder;
  try {
    review_marks = ReviewMarks::load(folder);
    marks_writable = true;
    review_message_var.set(QString());
  } catch (const std::exception& error) {
    // The report stays on screen; the file stays as it is, for the operator to mend or
    // remove, and no mark is written over it.
    review_marks = ReviewMarks();
    marks_writable = false;
    const QString line =
        QStringLiteral("Reviewed marks not read: ") + qtext(error.what()).section('\n', 0, 0);
    review_message_var.set(line);
    _append_log(line);
  }
}

void TovrinApp::_show_row_mark(QTreeWidgetItem* item, const VideoScanResult& result) {
  if (!marks_folder) return;
  showing_marks_ = true;
  if (marks_writable) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  } else {
    item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
  }
  // As a plain number, as the view reads it: setCheckState and checkState would instantiate
  // the enum's meta type here, whose out-of-line helpers a Debug build exports and the older Qt
  // that OpenCV's window module loads then binds to.
  item->setData(0, Qt::CheckStateRole,
                static_cast<int>(review_marks.reviewed(result.row) ? Qt::Checked : Qt::Unchecked));
  showing_marks_ = false;
}

int TovrinApp::_unreviewed_count() const {
  int count = 0;
  for (const VideoScanResult& result : all_results) {
    if (!review_marks.reviewed(result.row)) ++count;
  }
  return count;
}

void TovrinApp::_row_check_changed(QTreeWidgetItem* item, int column) {
  if (showing_marks_ || column != 0) return;
  const auto found = visible_results.find(row_id(item));
  if (found == visible_results.end()) return;
  const bool wanted = item->data(0, Qt::CheckStateRole).toInt() == Qt::Checked;
  if (wanted == review_marks.reviewed(found->second.row)) return;
  _set_row_reviewed(item, wanted);
}

bool TovrinApp::_set_row_reviewed(QTreeWidgetItem* item, bool reviewed) {
  const auto found = visible_results.find(row_id(item));
  if (found == visible_results.end()) return false;
  const VideoScanResult& result = found->second;
  if (!marks_folder || !marks_writable) {
    // While a scan runs it writes the folder's marks itself; a refused file is kept as it is.
    if (!marks_folder) {
      review_message_var.set(QStringLiteral("Clips can be marked once the scan has ended"));
    }
    _show_row_mark(item, result);
    return false;
  }
  const ReviewMarks before = review_marks;
  review_marks.set_reviewed(result.row, reviewed);
  try {
    review_marks.save(*marks_folder);
  } catch (const std::exception& error) {
    review_marks = before;
    _show_row_mark(item, result);
    const QString line = QStringLiteral("Could not save the reviewed mark: ") + qtext(error.what());
    review_message_var.set(line);
    _append_log(line);
    return false;
  }
  try {
    // The page beside the report shows the marks too.
    write_contact_sheet(*marks_folder);
    review_message_var.set(QString());
  } catch (const std::exception& error) {
    const QString line = QStringLiteral("Mark saved; report.html not rewritten: ") +
                         qtext(error.what()).section('\n', 0, 0);
    review_message_var.set(line);
    _append_log(line);
  }
  _show_row_mark(item, result);
  _update_filter_counts();
  return true;
}

}  // namespace tovrin
