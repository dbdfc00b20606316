// The operator's reviewed marks in the result table: a check box per row, the "Unreviewed"
// count, saving every change and keeping report.html in step with it.
#include <QTreeWidget>

#include "gui/results_table.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/review/contact_sheet.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void ResultsTable::load_marks(const fs::path& folder) {
  marks_folder_ = folder;
  try {
    marks_ = ReviewMarks::load(folder);
    marks_writable_ = true;
    emit review_message(QString());
  } catch (const std::exception& error) {
    // The report stays on screen; the file stays as it is, for the operator to mend or
    // remove, and no mark is written over it.
    marks_ = ReviewMarks();
    marks_writable_ = false;
    const QString line =
        QStringLiteral("Reviewed marks not read: ") + qtext(error.what()).section('\n', 0, 0);
    emit review_message(line);
    emit log_line(line);
  }
}

void ResultsTable::show_marks_of(const fs::path& folder) {
  load_marks(folder);
  // In place, so that the row the operator is looking at stays selected.
  for (int i = 0; i < table_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = table_->topLevelItem(i);
    if (const VideoScanResult* result = result_of(item)) show_row_mark(item, *result);
  }
  emit_counts();
}

void ResultsTable::show_row_mark(QTreeWidgetItem* item, const VideoScanResult& result) {
  if (!marks_folder_) return;
  showing_marks_ = true;
  if (marks_writable_) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  } else {
    item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
  }
  // As a plain number, as the view reads it: setCheckState and checkState would instantiate
  // the enum's meta type here, whose out-of-line helpers a Debug build exports and the older Qt
  // that OpenCV's window module loads then binds to.
  item->setData(0, Qt::CheckStateRole,
                static_cast<int>(marks_.reviewed(result.row) ? Qt::Checked : Qt::Unchecked));
  showing_marks_ = false;
}

int ResultsTable::unreviewed_count() const {
  int count = 0;
  for (const VideoScanResult& result : all_) {
    if (!marks_.reviewed(result.row)) ++count;
  }
  return count;
}

void ResultsTable::row_check_changed(QTreeWidgetItem* item, int column) {
  if (showing_marks_ || column != 0) return;
  const VideoScanResult* result = result_of(item);
  if (result == nullptr) return;
  const bool wanted = item->data(0, Qt::CheckStateRole).toInt() == Qt::Checked;
  if (wanted == marks_.reviewed(result->row)) return;
  set_row_reviewed(item, wanted);
}

bool ResultsTable::set_row_reviewed(QTreeWidgetItem* item, bool reviewed) {
  const VideoScanResult* found = result_of(item);
  if (found == nullptr) return false;
  const VideoScanResult& result = *found;
  if (!marks_folder_ || !marks_writable_) {
    // While a scan runs it writes the folder's marks itself; a refused file is kept as it is.
    if (!marks_folder_) {
      emit review_message(QStringLiteral("Clips can be marked once the scan has ended"));
    }
    show_row_mark(item, result);
    return false;
  }
  const ReviewMarks before = marks_;
  marks_.set_reviewed(result.row, reviewed);
  try {
    marks_.save(*marks_folder_);
  } catch (const std::exception& error) {
    marks_ = before;
    show_row_mark(item, result);
    const QString line = QStringLiteral("Could not save the reviewed mark: ") + qtext(error.what());
    emit review_message(line);
    emit log_line(line);
    return false;
  }
  try {
    // The page beside the report shows the marks too.
    write_contact_sheet(*marks_folder_,
                        read_report_csv(*marks_folder_ / REPORT_FILE_NAME), marks_);
    emit review_message(QString());
  } catch (const std::exception& error) {
    const QString line = QStringLiteral("Mark saved; report.html not rewritten: ") +
                         qtext(error.what()).section('\n', 0, 0);
    emit review_message(line);
    emit log_line(line);
  }
  show_row_mark(item, result);
  emit_counts();
  return true;
}

}  // namespace tovrin
