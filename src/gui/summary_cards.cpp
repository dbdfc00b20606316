/*
 * Builds a row of three equally wide boxes, each with a coloured bar, a number and a caption, and
 * later rewrites the numbers. The constructor stores each number label in counts_ under its filter
 * name and show_counts walks that map, so the RESULT_FILTERS names tie the two together. Qt's
 * parent chain owns the labels; the map only points at them.
 */
#include "gui/summary_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <tuple>
#include <vector>

#include "gui/widgets.h"
#include "gui/window_spacing.h"

namespace tovrin {

using widgets::frame;
using widgets::label;

SummaryCards::SummaryCards(QWidget* parent, GiveWaySpacing& spacing) : QFrame(parent) {
  setProperty("look", QStringLiteral("App"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const std::vector<std::tuple<QString, const char*, const char*, QString>> boxes = {
      {RESULT_FILTERS[1], "AccentBar", "teal", QStringLiteral("PERSON DETECTED")},
      {RESULT_FILTERS[2], "AmberBar", "amber", QStringLiteral("NEEDS REVIEW")},
      {RESULT_FILTERS[3], "NeutralBar", "neutral", QStringLiteral("NO PERSON DETECTED")},
  };
  for (const auto& [name, bar_look, count_color, caption] : boxes) {
    QFrame* box = frame(this, "Raised");
    auto* inner = new QHBoxLayout(box);
    inner->setContentsMargins(14, 9, 14, 9);
    // Left and right stay at 14 while top and bottom may go from 9 to 5, which takes 8 pixels off
    // a box's height. The first set repeats the margins given to the layout above, so change both
    // together.
    spacing.give_way(inner, QMargins(14, 9, 14, 9), QMargins(14, 5, 14, 5));
    inner->setSpacing(0);
    QFrame* bar = frame(box, bar_look);
    bar->setFixedWidth(3);
    inner->addWidget(bar);
    inner->addSpacing(12);
    QLabel* count = label(box, QStringLiteral("0"), "Raised");
    count->setFont(tovrin::font("count"));
    count->setStyleSheet(QStringLiteral("color: %1;").arg(color(count_color)));
    count->setObjectName(QStringLiteral("count_") + name);
    counts_.emplace(name, count);
    inner->addWidget(count);
    inner->addSpacing(10);
    QLabel* cap = label(box, caption, "RaisedMuted");
    cap->setFont(tovrin::font("small"));
    inner->addWidget(cap);
    inner->addStretch(1);
    row->addWidget(box, 1);
  }
}

void SummaryCards::show_counts(const ResultCounts& counts) {
  for (const auto& [name, count] : counts_) {
    // Looping over the labels, not the counts, makes a name absent from counts show 0 instead of
    // its previous number; a count without a card is ignored.
    const auto found = counts.find(name);
    count->setText(QString::number(found != counts.end() ? found->second : 0));
  }
}

}  // namespace tovrin
