#pragma once
// The top of the window: the brand, "System Check", "About" and the status badge.

#include <QFrame>
#include <QString>

#include "gui/widgets.h"

class QLabel;
class QPushButton;

namespace tovrin {

class HeaderBar : public QFrame {
  Q_OBJECT
 public:
  HeaderBar(QWidget* parent, const UiImages& images);

  // The badge: "● {text}" in the filled look of the role ("success", "warning", ...).
  void set_status(const QString& text, const QString& role);
  // Whether "System Check" takes a press (not while a check or a scan runs).
  void set_check_enabled(bool enabled);

 signals:
  void check_requested();
  void about_requested();

 private:
  QPushButton* check_button_ = nullptr;
  QLabel* status_label_ = nullptr;
};

}  // namespace tovrin
