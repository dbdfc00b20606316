#include "gui/header_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tovrin {

using widgets::button;
using widgets::label;

HeaderBar::HeaderBar(QWidget* parent, const UiImages& images) : QFrame(parent) {
  setProperty("look", QStringLiteral("App"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  QLabel* logo = label(this, QString(), "App");
  logo->setObjectName(QStringLiteral("logo"));
  logo->setPixmap(images.at(QStringLiteral("header")));
  logo->setContentsMargins(0, 1, 0, 0);
  row->addWidget(logo, 0, Qt::AlignTop);
  row->addSpacing(11);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(3);
  QLabel* title = label(this, QStringLiteral("Tovrin"), "Title");
  title->setFont(tovrin::font("title"));
  titles->addWidget(title);
  QLabel* subtitle = label(
      this,
      QString::fromUtf8("LOCAL CCTV REVIEW AID  \u00b7  GEMMA OBSERVATIONS, TOVRIN DECISIONS"),
      "Muted");
  subtitle->setFont(tovrin::font("small"));
  titles->addWidget(subtitle);
  row->addLayout(titles);
  row->addStretch(1);

  auto* right = new QHBoxLayout();
  right->setContentsMargins(0, 3, 0, 0);
  right->setSpacing(0);
  check_button_ = button(this, QStringLiteral("System Check"), "solid", "secondary",
                         &images.at(QStringLiteral("check")));
  check_button_->setObjectName(QStringLiteral("check_button"));
  connect(check_button_, &QPushButton::clicked, this, &HeaderBar::check_requested);
  right->addWidget(check_button_);
  right->addSpacing(5);
  QPushButton* about = button(this, QStringLiteral("About"), "link", nullptr,
                              &images.at(QStringLiteral("about")));
  about->setObjectName(QStringLiteral("about_button"));
  connect(about, &QPushButton::clicked, this, &HeaderBar::about_requested);
  right->addWidget(about);
  right->addSpacing(12);
  status_label_ = new QLabel(this);
  status_label_->setObjectName(QStringLiteral("status_label"));
  status_label_->setProperty("badge", QStringLiteral("secondary"));
  status_label_->setText(QString::fromUtf8("\u25cf Idle"));
  right->addWidget(status_label_);
  row->addLayout(right);
  row->setAlignment(right, Qt::AlignTop);
}

void HeaderBar::set_status(const QString& text, const QString& role) {
  status_label_->setText(QString::fromUtf8("\u25cf ") + text);
  status_label_->setProperty("badge", role);
  status_label_->style()->unpolish(status_label_);
  status_label_->style()->polish(status_label_);
}

void HeaderBar::set_check_enabled(bool enabled) { check_button_->setEnabled(enabled); }

}  // namespace tovrin
