#include "gui/action_bar.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "tovrin/desktop/gui_support.h"

namespace tovrin {

using widgets::button;

ActionBar::ActionBar(QWidget* parent, const UiImages& images) : QFrame(parent) {
  setProperty("look", QStringLiteral("App"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const QPixmap* results_icon = &images.at(QStringLiteral("results"));
  start_button_ = button(this, QStringLiteral("Start Scan"), "solid", "success",
                         &images.at(QStringLiteral("start")));
  start_button_->setObjectName(QStringLiteral("start_button"));
  start_button_->setToolTip(QStringLiteral("Start Scan (Ctrl+Enter)"));
  connect(start_button_, &QPushButton::clicked, this, &ActionBar::start_requested);
  row->addWidget(start_button_);
  row->addSpacing(8);
  cancel_button_ = button(this, QStringLiteral("Cancel"), "outline", "secondary",
                          &images.at(QStringLiteral("cancel")));
  cancel_button_->setObjectName(QStringLiteral("cancel_button"));
  cancel_button_->setToolTip(QStringLiteral("Cancel the scan (Esc)"));
  cancel_button_->setEnabled(false);
  connect(cancel_button_, &QPushButton::clicked, this, &ActionBar::cancel_requested);
  row->addWidget(cancel_button_);
  row->addSpacing(16);
  QPushButton* next_unreviewed =
      button(this, QStringLiteral("Next Unreviewed"), "outline", "secondary", nullptr);
  next_unreviewed->setObjectName(QStringLiteral("next_unreviewed_button"));
  next_unreviewed->setToolTip(
      QStringLiteral("Select the next clip not marked reviewed (N); J and K move down and up"));
  connect(next_unreviewed, &QPushButton::clicked, this, &ActionBar::next_unreviewed_requested);
  row->addWidget(next_unreviewed);
  row->addSpacing(8);
  QPushButton* mark = button(this, QStringLiteral("Mark Reviewed"), "outline", "secondary", nullptr);
  mark->setObjectName(QStringLiteral("mark_button"));
  mark->setToolTip(QStringLiteral(
      "Mark the selected clip reviewed and go to the next unreviewed one (R); "
      "U or Space on a row, or its check box, turns the mark on and off"));
  connect(mark, &QPushButton::clicked, this, &ActionBar::mark_reviewed_requested);
  row->addWidget(mark);
  row->addStretch(1);
  load_results_button_ = button(this, QString::fromUtf8("Open Results\u2026"), "outline",
                                "secondary", results_icon);
  load_results_button_->setObjectName(QStringLiteral("load_results_button"));
  load_results_button_->setToolTip(
      QStringLiteral("Show the report of an earlier scan's results folder (Ctrl+O)"));
  connect(load_results_button_, &QPushButton::clicked, this, &ActionBar::load_results_requested);
  row->addWidget(load_results_button_);
  row->addSpacing(8);
  QPushButton* open_folder = button(this, QStringLiteral("Open Results Folder"), "outline",
                                    "secondary", results_icon);
  open_folder->setObjectName(QStringLiteral("open_results_button"));
  connect(open_folder, &QPushButton::clicked, this, &ActionBar::open_results_folder_requested);
  row->addWidget(open_folder);
  row->addSpacing(8);
  export_button_ =
      button(this, QString::fromUtf8("Export\u2026"), "outline", "secondary", results_icon);
  export_button_->setObjectName(QStringLiteral("export_button"));
  export_button_->setToolTip(QStringLiteral(
      "Copy the clips the table shows, their evidence, report rows and marks into a new folder"));
  connect(export_button_, &QPushButton::clicked, this, &ActionBar::export_requested);
  row->addWidget(export_button_);
}

void ActionBar::set_scanning(bool scanning) {
  const ControlStates states = control_states(scanning);
  widgets::apply_control_state(start_button_, control_state(states, "start"));
  widgets::apply_control_state(cancel_button_, control_state(states, "cancel"));
  // A saved report must not replace the results of a scan under way.
  load_results_button_->setEnabled(!scanning);
}

void ActionBar::disable_cancel() { cancel_button_->setEnabled(false); }
bool ActionBar::can_start() const { return start_button_->isEnabled(); }
bool ActionBar::can_cancel() const { return cancel_button_->isEnabled(); }
bool ActionBar::can_load_results() const { return load_results_button_->isEnabled(); }
QWidget* ActionBar::last_control() const { return export_button_; }

}  // namespace tovrin
