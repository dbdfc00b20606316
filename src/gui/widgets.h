#pragma once
// Small constructors shared by the panes: frames and labels that wear a named look, buttons in
// a variant and role, headings, and the images the window's buttons wear.

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <map>
#include <string_view>

#include "gui/theme.h"

namespace tovrin {

// The window's images by key ("header", "watermark", "browse", "start", ...), read once at
// start-up.
using UiImages = std::map<QString, QPixmap>;

}  // namespace tovrin

namespace tovrin::widgets {

inline QFrame* frame(QWidget* parent, const char* look) {
  auto* f = new QFrame(parent);
  f->setProperty("look", QString::fromLatin1(look));
  return f;
}

inline QLabel* label(QWidget* parent, const QString& text, const char* look) {
  auto* l = new QLabel(text, parent);
  if (look != nullptr) l->setProperty("look", QString::fromLatin1(look));
  return l;
}

inline QPushButton* button(QWidget* parent, const QString& text, const char* variant,
                           const char* role, const QPixmap* icon) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("variant", QString::fromLatin1(variant));
  if (role != nullptr) b->setProperty("role", QString::fromLatin1(role));
  if (icon != nullptr) {
    b->setIcon(QIcon(*icon));
    b->setIconSize(icon->size());
  }
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// A panel's heading ("SCAN CONFIGURATION", "SCAN RESULTS", ...).
inline QLabel* section_heading(QWidget* parent, const QString& text) {
  QLabel* heading = label(parent, text, "PanelMuted");
  heading->setFont(font("section"));
  heading->setContentsMargins(0, 0, 0, 8);
  return heading;
}

// A control's state from control_states(): "readonly" drop-downs stay usable, since they are
// never editable, only choosable.
inline void apply_control_state(QWidget* control, std::string_view state) {
  control->setEnabled(state != "disabled");
}

// The width of `chars` digits in the widget's font.
inline int char_width(const QWidget* w, int chars) {
  return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
}

}  // namespace tovrin::widgets
