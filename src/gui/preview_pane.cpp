#include "gui/preview_pane.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace tovrin {

FittedImage::FittedImage(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  setMinimumSize(1, 1);
}

void FittedImage::set_source(const QPixmap& picture) {
  source_ = picture;
  refit();
}

void FittedImage::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void FittedImage::refit() {
  const QSize room = contentsRect().size();
  if (source_.isNull() || (source_.width() <= room.width() && source_.height() <= room.height())) {
    setPixmap(source_);
    return;
  }
  if (room.width() < 1 || room.height() < 1) {
    setPixmap(QPixmap());
    return;
  }
  setPixmap(source_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

PreviewPane::PreviewPane(QWidget* parent) : QFrame(parent) {
  setProperty("look", QStringLiteral("Preview"));
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  image_ = new FittedImage(this);
  image_->setObjectName(QStringLiteral("preview_image"));
  image_->setProperty("look", QStringLiteral("Preview"));
  text_ = new QLabel(this);
  text_->setProperty("look", QStringLiteral("Preview"));
  text_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  text_->setWordWrap(true);
  details_ = new QLabel(this);
  details_->setObjectName(QStringLiteral("preview_details"));
  details_->setProperty("look", QStringLiteral("Preview"));
  details_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  details_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  details_->hide();
  layout->addWidget(image_, 1);
  layout->addWidget(text_, 1);
  layout->addWidget(details_, 0);
  setMinimumSize(120, 80);
}

void PreviewPane::set_details(const QString& details, bool whole) {
  details_text_ = details;
  details_whole_ = whole;
  details_->setToolTip(details);
  details_->setVisible(!details.isEmpty());
  details_->setWordWrap(whole);
  fit_details();
}

namespace {

// Word wrapping breaks only at spaces; a zero-width space after each path separator and
// underscore lets a long path break there too.
QString breakable(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    out += c;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('_')) {
      out += QChar(0x200B);
    }
  }
  return out;
}

}  // namespace

void PreviewPane::fit_details() {
  const int width = std::max(contentsRect().width() - 24, 40);
  if (details_whole_ && !details_text_.isEmpty()) {
    details_->setText(breakable(details_text_));
    // What the pane has below its margins, the message and the gaps; the picture above
    // shrinks to make room.
    const int message = text_->isHidden() ? 0 : text_->heightForWidth(width) + 8;
    const int room = std::max(contentsRect().height() - 24 - 8 - message, 1);
    details_->setFixedHeight(std::clamp(details_->heightForWidth(width), 1, room));
    return;
  }
  QStringList lines = details_text_.split(QLatin1Char('\n'));
  for (QString& line : lines) {
    line = details_->fontMetrics().elidedText(line, Qt::ElideRight, width);
  }
  details_->setText(lines.join(QLatin1Char('\n')));
  details_->setMinimumHeight(0);
  details_->setMaximumHeight(QWIDGETSIZE_MAX);
}

void PreviewPane::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  fit_details();
}

void PreviewPane::show_placeholder(const QPixmap& watermark, const QString& message,
                                   const QString& details) {
  showing_image_ = false;
  setCursor(Qt::ArrowCursor);
  // Picture and message meet in the middle of the pane.
  image_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  image_->set_source(watermark);
  text_->setText(message);
  text_->show();
  set_details(details, true);
}

void PreviewPane::show_image(const QPixmap& image, const QString& details, bool whole) {
  showing_image_ = true;
  setCursor(Qt::PointingHandCursor);
  image_->setAlignment(Qt::AlignCenter);
  image_->set_source(image);
  text_->clear();
  text_->hide();
  set_details(details, whole);
}

QString PreviewPane::text() const { return text_->isHidden() ? QString() : text_->text(); }
QString PreviewPane::details() const { return details_text_; }
QPixmap PreviewPane::pixmap() const { return image_->source(); }
QPixmap PreviewPane::shown_pixmap() const { return image_->shown(); }
bool PreviewPane::showing_text() const { return !text_->isHidden(); }

void PreviewPane::mouseReleaseEvent(QMouseEvent* event) {
  if (showing_image_ && event->button() == Qt::LeftButton &&
      image_->geometry().contains(event->position().toPoint())) {
    emit activated();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void PreviewPane::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (showing_image_ && event->modifiers() == Qt::NoModifier &&
      (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    emit activated();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace tovrin
