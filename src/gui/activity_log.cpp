#include "gui/activity_log.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/widgets.h"
#include "tovrin/desktop/gui_support.h"

namespace tovrin {

ActivityLog::ActivityLog(QWidget* parent) : QWidget(parent) {
  toggle_ = widgets::button(parent, QStringLiteral("Show activity log"), "link", nullptr, nullptr);
  toggle_->setObjectName(QStringLiteral("log_toggle"));
  connect(toggle_, &QPushButton::clicked, this, &ActivityLog::toggle);

  // It asks for six lines but gives up to three of them when the window is short, so that
  // the panels above keep their size and the table its rows.
  auto* holder_layout = new QVBoxLayout(this);
  holder_layout->setContentsMargins(0, 4, 0, 0);
  box_ = widgets::frame(this, "Panel");
  box_->setObjectName(QStringLiteral("log_box"));
  holder_layout->addWidget(box_);
  auto* inner = new QVBoxLayout(box_);
  inner->setContentsMargins(8, 8, 8, 8);
  text_ = new QPlainTextEdit(box_);
  text_->setObjectName(QStringLiteral("log"));
  text_->setReadOnly(true);
  text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text_->setFont(tovrin::font("small"));
  text_->setFrameShape(QFrame::NoFrame);
  // Lines wrap, so there is never anything to scroll to sideways.
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const int line = text_->fontMetrics().lineSpacing();
  text_->setMinimumHeight(line * 3 + 12);
  text_->setMaximumHeight(line * 6 + 12);
  text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  inner->addWidget(text_);
  box_->hide();
  hide();
}

void ActivityLog::toggle() {
  const auto [shown, caption] = toggle_log_state(shown_);
  shown_ = shown;
  setVisible(shown);
  box_->setVisible(shown);
  toggle_->setText(QString::fromStdString(caption));
  emit shown_changed(shown);
}

void ActivityLog::append(const QString& text) {
  if (text.isEmpty()) return;
  QString line = text;
  while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
  // appendPlainText adds the line end itself.
  text_->appendPlainText(line);
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

}  // namespace tovrin
