#pragma once
// The row of actions under the configuration: starting and cancelling a scan, the review
// buttons, and the results folder buttons. It only asks; the window acts.

#include <QFrame>

#include "gui/widgets.h"

class QPushButton;

namespace tovrin {

class ActionBar : public QFrame {
  Q_OBJECT
 public:
  ActionBar(QWidget* parent, const UiImages& images);

  // "Start Scan" and "Open Results…" while idle, "Cancel" while a scan runs.
  void set_scanning(bool scanning);
  // After a cancel request, until the scan has ended.
  void disable_cancel();
  bool can_start() const;
  bool can_cancel() const;
  bool can_load_results() const;
  // The last of its controls in the tab order.
  QWidget* last_control() const;

 signals:
  void start_requested();
  void cancel_requested();
  void next_unreviewed_requested();
  void mark_reviewed_requested();
  void load_results_requested();
  void open_results_folder_requested();
  void export_requested();

 private:
  QPushButton* start_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* load_results_button_ = nullptr;
  QPushButton* export_button_ = nullptr;
};

}  // namespace tovrin
