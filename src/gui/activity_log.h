#pragma once
// The activity log: a read-only panel below the footer, hidden at start, and the link that
// shows and hides it. The log is never trimmed and never written to disk.

#include <QString>
#include <QWidget>

class QFrame;
class QPlainTextEdit;
class QPushButton;

namespace tovrin {

class ActivityLog : public QWidget {
  Q_OBJECT
 public:
  // The toggle is made beside the panel, in `parent`, for the window to place.
  explicit ActivityLog(QWidget* parent);

  QPushButton* toggle_button() const { return toggle_; }
  bool is_shown() const { return shown_; }
  // An empty text is ignored; white space at its end is dropped.
  void append(const QString& text);

 public slots:
  void toggle();

 signals:
  void shown_changed(bool shown);

 private:
  QPushButton* toggle_ = nullptr;
  QFrame* box_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  bool shown_ = false;
};

}  // namespace tovrin
