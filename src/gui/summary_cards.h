#pragma once
// The three counts above the table: clips with a person, clips that need review and clips
// without anyone.

#include <QFrame>
#include <map>

#include "gui/result_filters.h"

class QLabel;

namespace tovrin {

class GiveWaySpacing;

class SummaryCards : public QFrame {
  Q_OBJECT
 public:
  SummaryCards(QWidget* parent, GiveWaySpacing& spacing);
  void show_counts(const ResultCounts& counts);

 private:
  std::map<QString, QLabel*> counts_;  // by filter name
};

}  // namespace tovrin
