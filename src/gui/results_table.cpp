#include "gui/results_table.h"

#include <QAbstractItemView>
#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>

#include "gui/theme.h"
#include "gui/widgets.h"
#include "tovrin/desktop/gui_support.h"
#include "util/numbers.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const QString EM_DASH = QString::fromUtf8("\u2014");

QString class_tag(const VideoScanResult& result) {
  if (!result.row.decided()) return QStringLiteral("error");
  if (result.row.status == "Person Detected") return QStringLiteral("person");
  if (result.row.status == "Needs Review") return QStringLiteral("review");
  return QStringLiteral("clear");
}

QColor tag_colour(const QString& tag) {
  if (tag == QLatin1String("person")) return QColor(color("teal"));
  if (tag == QLatin1String("review")) return QColor(color("amber"));
  if (tag == QLatin1String("error")) return QColor(color("danger"));
  return QColor(color("neutral"));
}

}  // namespace

ResultsTable::ResultsTable(QWidget* parent) : QFrame(parent) {
  setProperty("look", QStringLiteral("Panel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(0);
  layout->addWidget(widgets::section_heading(this, QStringLiteral("SCAN RESULTS")));
  table_ = new QTreeWidget(this);
  table_->setObjectName(QStringLiteral("results"));
  table_->setRootIsDecorated(false);
  table_->setItemsExpandable(false);
  table_->setUniformRowHeights(true);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Classification"),
                           QStringLiteral("Trigger timestamp"), QStringLiteral("Confidence"),
                           QStringLiteral("Frames"), QStringLiteral("Elapsed")});
  QHeaderView* header = table_->header();
  header->setMinimumSectionSize(55);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Each column is at least as wide as its heading needs in the heading's font, so that no
  // heading is cut off where the fonts are wider than the ones the widths were chosen for.
  // "Filename" takes whatever width the others leave (file names are cut with "…" and the
  // whole name is the cell's tooltip), so every column is in view without scrolling from
  // the smallest window up; a column the operator widens scrolls.
  table_->ensurePolished();
  header->ensurePolished();
  const int widths[] = {190, 135, 120, 85, 65, 75};
  for (int i = 0; i < 6; ++i) {
    table_->setColumnWidth(i, std::max(widths[i], header->sectionSizeHint(i)));
  }
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  constexpr int kRowHeight = 30;
  constexpr int kRowsAsked = 10;
  const int frame = 2 * table_->frameWidth();
  // Three rows stay in view also when the columns need the horizontal scroll bar.
  table_->setMinimumHeight(header->sizeHint().height() + 3 * kRowHeight +
                           table_->horizontalScrollBar()->sizeHint().height() + frame);
  asks_extra_height_ =
      header->sizeHint().height() + kRowsAsked * kRowHeight + frame - table_->minimumHeight();
  table_->setToolTip(QStringLiteral("Double-click or press Enter to play the clip"));
  connect(table_, &QTreeWidget::itemSelectionChanged, this, &ResultsTable::selection_changed);
  // The row's check box (a click, or Space on the row) is its reviewed mark.
  connect(table_, &QTreeWidget::itemChanged, this, &ResultsTable::row_check_changed);
  connect(table_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
    if (const VideoScanResult* result = result_of(item)) emit play_requested(*result);
  });
  layout->addWidget(table_, 1);
}

QString ResultsTable::row_id(const QTreeWidgetItem* item) {
  return item->data(0, Qt::UserRole).toString();
}

QStringList ResultsTable::row_tags(const QTreeWidgetItem* item) {
  return item->data(0, Qt::UserRole + 1).toStringList();
}

const VideoScanResult* ResultsTable::result_of(const QTreeWidgetItem* item) const {
  const auto found = visible_.find(row_id(item));
  return found != visible_.end() ? &found->second : nullptr;
}

void ResultsTable::begin_scan() {
  marks_folder_.reset();
  marks_ = ReviewMarks();
  emit review_message(QString());
  all_.clear();
  apply_filter();
}

void ResultsTable::add_result(const VideoScanResult& result) {
  all_.push_back(result);
  apply_filter();
}

void ResultsTable::show_saved(std::vector<VideoScanResult> results, const fs::path& folder) {
  all_ = std::move(results);
  load_marks(folder);
  apply_filter();
}

void ResultsTable::set_filter(const QString& name) {
  filter_ = name;
  apply_filter();
}

std::vector<VideoScanResult> ResultsTable::shown_results() const {
  std::vector<VideoScanResult> shown;
  for (int i = 0; i < table_->topLevelItemCount(); ++i) {
    if (const VideoScanResult* result = result_of(table_->topLevelItem(i))) shown.push_back(*result);
  }
  return shown;
}

void ResultsTable::apply_filter() {
  std::vector<VideoScanResult> shown;
  if (filter_ == UNREVIEWED_FILTER) {
    std::copy_if(all_.begin(), all_.end(), std::back_inserter(shown),
                 [this](const VideoScanResult& result) { return !marks_.reviewed(result.row); });
  } else {
    shown = filter_results(all_, filter_.toStdString());
  }
  table_->clear();
  visible_.clear();
  for (std::size_t index = 0; index < shown.size(); ++index) {
    const VideoScanResult& result = shown[index];
    const ClipReportRow& row = result.row;
    const QString classification = row.decided() ? qtext(row.status) : QStringLiteral("Error");
    const QString timestamp = result.trigger_timestamp
                                  ? qtext(format_fixed(*result.trigger_timestamp, 1)) + "s"
                                  : EM_DASH;
    const QString confidence =
        result.trigger_confidence.empty() ? EM_DASH : qtext(result.trigger_confidence);
    const QString filename = qtext(fs::path(row.video_path).filename().string());
    // Not a number: a saved report whose clip times were not kept.
    const QString elapsed = std::isnan(result.elapsed_seconds)
                                ? EM_DASH
                                : qtext(format_fixed(result.elapsed_seconds, 1)) + "s";
    auto* item = new QTreeWidgetItem({filename, classification, timestamp, confidence,
                                      QString::number(row.frames_analysed), elapsed});
    // The column may be too narrow for the whole name.
    item->setToolTip(0, filename);
    const QString id = QStringLiteral("result-%1").arg(index);
    const QString parity = index % 2 == 0 ? QStringLiteral("even") : QStringLiteral("odd");
    const QString tag = class_tag(result);
    item->setData(0, Qt::UserRole, id);
    item->setData(0, Qt::UserRole + 1, QStringList{parity, tag});
    const QBrush background(QColor(color(parity == QLatin1String("even") ? "panel" : "row_alt")));
    const QBrush foreground(tag_colour(tag));
    for (int column = 0; column < 6; ++column) {
      item->setBackground(column, background);
      item->setForeground(column, foreground);
    }
    show_row_mark(item, result);
    table_->addTopLevelItem(item);
    visible_.emplace(id, result);
  }
  emit_counts();
  emit rows_replaced();
}

void ResultsTable::emit_counts() {
  int errors = 0;
  ResultCounts counts = {{RESULT_FILTERS[1], 0}, {RESULT_FILTERS[2], 0}, {RESULT_FILTERS[3], 0}};
  for (const VideoScanResult& result : all_) {
    if (!result.row.decided()) {
      ++errors;
      continue;
    }
    auto it = counts.find(qtext(result.row.status));
    if (it != counts.end()) ++it->second;
  }
  counts[RESULT_FILTERS[0]] = static_cast<int>(all_.size());
  counts[RESULT_FILTERS[4]] = errors;
  counts[UNREVIEWED_FILTER] = unreviewed_count();
  emit counts_changed(counts);
}

void ResultsTable::selection_changed() {
  const QList<QTreeWidgetItem*> selection = table_->selectedItems();
  if (selection.isEmpty()) return;
  if (const VideoScanResult* result = result_of(selection.front())) {
    // A copy: the handlers may replace the rows.
    const VideoScanResult selected = *result;
    emit result_selected(selected);
  }
}

}  // namespace tovrin
