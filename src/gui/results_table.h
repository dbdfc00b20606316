#pragma once
// "SCAN RESULTS": the table of the results on display under the chosen filter, with the
// operator's reviewed marks as the first column's check boxes. It holds the results, the
// filter and the marks of the folder the results came from, and moves the selection for the
// keyboard review.

#include <QFrame>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "gui/result_filters.h"
#include "tovrin/review/review_marks.h"
#include "tovrin/scan/scanner.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace tovrin {

class ResultsTable : public QFrame {
  Q_OBJECT
 public:
  explicit ResultsTable(QWidget* parent);

  // Row id ("result-0") and tags ("even"/"odd", then the class tag) of a table row.
  static QString row_id(const QTreeWidgetItem* item);
  static QStringList row_tags(const QTreeWidgetItem* item);

  // Height beyond its minimum at which the table shows the rows it asks for.
  int asks_extra_height() const { return asks_extra_height_; }

  // A scan starts: no results, and no marks, since the scan writes the folder's marks file
  // itself.
  void begin_scan();
  void add_result(const VideoScanResult& result);
  bool empty() const { return all_.empty(); }
  // The scan writing into `folder` has ended: its rows can be reviewed now, with the marks it
  // kept; the selected row stays selected.
  void show_marks_of(const std::filesystem::path& folder);
  // The results of a saved results folder, with its marks.
  void show_saved(std::vector<VideoScanResult> results, const std::filesystem::path& folder);
  // The folder whose results and marks are on display, once they can be reviewed.
  const std::optional<std::filesystem::path>& marks_folder() const { return marks_folder_; }
  // The rows shown, top to bottom.
  std::vector<VideoScanResult> shown_results() const;

  // Keyboard review: rows of the table as shown.
  void move_selection(int step);
  void select_next_unreviewed();
  void toggle_selected_mark();
  void mark_reviewed_and_next();

 public slots:
  void set_filter(const QString& name);

 signals:
  void counts_changed(const ResultCounts& counts);
  // The rows were replaced; none is selected.
  void rows_replaced();
  void result_selected(const VideoScanResult& result);
  // Double-click or Enter on a row.
  void play_requested(const VideoScanResult& result);
  // One line about the review, and a line for the activity log.
  void review_message(const QString& text);
  void log_line(const QString& text);

 private:
  void apply_filter();
  void emit_counts();
  void selection_changed();
  const VideoScanResult* result_of(const QTreeWidgetItem* item) const;
  void select_row(int index);
  // Reads the folder's marks; a damaged file leaves the marks empty and read-only.
  void load_marks(const std::filesystem::path& folder);
  // Marks (or unmarks) the clip of a row, saves the marks and rewrites report.html; a failed
  // save takes the change back. Returns whether the mark now stands.
  bool set_row_reviewed(QTreeWidgetItem* item, bool reviewed);
  void row_check_changed(QTreeWidgetItem* item, int column);
  // The check mark of a row as the marks have it (a box only while marks can be shown).
  void show_row_mark(QTreeWidgetItem* item, const VideoScanResult& result);
  int unreviewed_count() const;

  QTreeWidget* table_ = nullptr;
  int asks_extra_height_ = 0;
  std::vector<VideoScanResult> all_;
  std::map<QString, VideoScanResult> visible_;  // by row id
  QString filter_ = RESULT_FILTERS.front();
  // The marks of the folder whose results the table shows.
  ReviewMarks marks_;
  // That folder once its results are on display (a loaded folder, or a scan's output folder
  // after the scan ended); none while a scan runs, when the scan owns the marks file.
  std::optional<std::filesystem::path> marks_folder_;
  // False when the folder's marks file was refused: nothing is written over it.
  bool marks_writable_ = false;
  bool showing_marks_ = false;  // a row's check mark is being set by the table, not the operator
};

}  // namespace tovrin
