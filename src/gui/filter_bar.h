#pragma once
// "Show:" and the filter buttons with their counts, and beside them one line about the
// review (a refused marks file, a failed save, an export's result).

#include <QFrame>
#include <QString>
#include <map>

#include "gui/result_filters.h"

class QLabel;
class QPushButton;

namespace tovrin {

class FilterBar : public QFrame {
  Q_OBJECT
 public:
  explicit FilterBar(QWidget* parent);

  // "{filter} ({count})" on each button.
  void show_counts(const ResultCounts& counts);
  // Long lines (a file path in an error) are cut rather than widen the window; the whole
  // line is the tooltip.
  void show_message(const QString& text);

 signals:
  // The operator picked a filter; its button is the one checked.
  void filter_chosen(const QString& name);

 private:
  std::map<QString, QPushButton*> buttons_;  // by filter name
  QLabel* message_ = nullptr;
};

}  // namespace tovrin
