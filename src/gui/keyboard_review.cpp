// Reviewing a night's results from the keyboard: moving between rows, the next clip nobody
// has reviewed, and marking the selected one.
#include <QTreeWidget>
#include <algorithm>

#include "gui/results_table.h"

namespace tovrin {

void ResultsTable::select_row(int index) {
  const int count = table_->topLevelItemCount();
  if (count == 0) return;
  QTreeWidgetItem* item = table_->topLevelItem(std::clamp(index, 0, count - 1));
  table_->setCurrentItem(item);
  table_->scrollToItem(item);
}

void ResultsTable::move_selection(int step) {
  QTreeWidgetItem* current = table_->currentItem();
  if (current == nullptr || !current->isSelected()) {
    select_row(step > 0 ? 0 : table_->topLevelItemCount() - 1);
    return;
  }
  select_row(table_->indexOfTopLevelItem(current) + step);
}

void ResultsTable::select_next_unreviewed() {
  const int count = table_->topLevelItemCount();
  if (count == 0) return;
  QTreeWidgetItem* current = table_->currentItem();
  const int from =
      current != nullptr && current->isSelected() ? table_->indexOfTopLevelItem(current) : -1;
  // Onward from the selected row, then round from the top.
  for (int offset = 1; offset <= count; ++offset) {
    const int index = (from + offset + count) % count;
    const VideoScanResult* result = result_of(table_->topLevelItem(index));
    if (result != nullptr && !marks_.reviewed(result->row)) {
      select_row(index);
      return;
    }
  }
  emit review_message(QStringLiteral("Every clip shown is marked reviewed"));
}

void ResultsTable::toggle_selected_mark() {
  QTreeWidgetItem* current = table_->currentItem();
  if (current == nullptr || !current->isSelected()) return;
  if (const VideoScanResult* result = result_of(current)) {
    set_row_reviewed(current, !marks_.reviewed(result->row));
  }
}

void ResultsTable::mark_reviewed_and_next() {
  QTreeWidgetItem* current = table_->currentItem();
  if (current == nullptr || !current->isSelected()) {
    select_next_unreviewed();
    return;
  }
  if (set_row_reviewed(current, true)) select_next_unreviewed();
}

}  // namespace tovrin
