#include "gui/filter_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <vector>

#include "gui/widgets.h"

namespace tovrin {

FilterBar::FilterBar(QWidget* parent) : QFrame(parent) {
  setProperty("look", QStringLiteral("App"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* show = new QLabel(QStringLiteral("Show:"), this);
  show->setFont(tovrin::font(FontSpec{"Segoe UI", 9, true}));
  row->addWidget(show);
  row->addSpacing(6);
  std::vector<QString> names = RESULT_FILTERS;
  names.push_back(UNREVIEWED_FILTER);
  for (const QString& name : names) {
    QPushButton* b = widgets::button(this, QString(), "toggle", "secondary", nullptr);
    b->setCheckable(true);
    b->setChecked(name == RESULT_FILTERS.front());
    b->setObjectName(QStringLiteral("filter_") + name);
    connect(b, &QPushButton::clicked, this, [this, name] {
      for (const auto& [other, button] : buttons_) button->setChecked(other == name);
      emit filter_chosen(name);
    });
    row->addSpacing(2);
    row->addWidget(b);
    row->addSpacing(2);
    buttons_.emplace(name, b);
  }
  show_counts({});
  row->addSpacing(12);
  message_ = widgets::label(this, QString(), "Muted");
  message_->setObjectName(QStringLiteral("review_message"));
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(message_, 1);
}

void FilterBar::show_counts(const ResultCounts& counts) {
  for (const auto& [name, b] : buttons_) {
    const auto found = counts.find(name);
    b->setText(QStringLiteral("%1 (%2)").arg(name).arg(found != counts.end() ? found->second : 0));
  }
}

void FilterBar::show_message(const QString& text) {
  message_->setText(text);
  message_->setToolTip(text);
}

}  // namespace tovrin
