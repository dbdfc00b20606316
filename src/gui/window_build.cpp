// The layout of the main window, one builder per panel, top to bottom.
#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QMargins>
#include <QSpacerItem>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "gui/folder_drop.h"
#include "gui/theme.h"
#include "gui/tovrin_app.h"
#include "gui/widgets.h"
#include "tovrin/review/preroll.h"

namespace tovrin {

using widgets::bind_entry;
using widgets::bind_label;
using widgets::button;
using widgets::char_width;
using widgets::frame;
using widgets::label;

namespace {

// A combo box bound both ways to a value, listing the keys of a table.
QComboBox* bound_combo(QWidget* parent, const std::vector<std::pair<QString, QString>>& table,
                       BoundValue<QString>& value, const QString& tooltip) {
  auto* combo = new QComboBox(parent);
  for (const auto& [key, mapped] : table) combo->addItem(key);
  combo->setMinimumContentsLength(12);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setToolTip(tooltip);
  value.bind([combo](const QString& text) {
    if (combo->currentText() != text) combo->setCurrentText(text);
  });
  QObject::connect(combo, &QComboBox::currentTextChanged, combo, [&value](const QString& text) {
    if (value.get() != text) value.set(text);
  });
  return combo;
}

QLabel* section_heading(QWidget* parent, const QString& text) {
  QLabel* heading = label(parent, text, "PanelMuted");
  heading->setFont(font("section"));
  heading->setContentsMargins(0, 0, 0, 8);
  return heading;
}

}  // namespace

void TovrinApp::_build() {
  root->setWindowTitle(QStringLiteral("Tovrin"));
  root->setMinimumSize(1060, 720);
  if (const std::optional<WindowGeometry> geometry =
          parse_window_geometry(preferences.window_geometry)) {
    root->resize(std::max(geometry->width, 1060), std::max(geometry->height, 720));
    if (const auto& place = geometry->place) {
      const QScreen* screen = QGuiApplication::primaryScreen();
      const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1920, 1080);
      const int x = place->x_from_right ? area.width() - root->width() - place->x : place->x;
      const int y = place->y_from_bottom ? area.height() - root->height() - place->y : place->y;
      root->move(x, y);
    }
  }
  _configure_styles();

  QFrame* app = frame(root, "App");
  root->setCentralWidget(app);
  column_ = new QVBoxLayout(app);
  column_->setContentsMargins(24, 20, 24, 14);
  column_->setSpacing(0);
  _give_way(column_, QMargins(24, 20, 24, 14), QMargins(24, 10, 24, 8));

  _build_header(app);
  _build_configuration(app);
  _build_actions(app);
  _build_progress(app);
  _build_summary(app);
  _build_filter_bar(app);
  _build_content(app);
  _build_log(app);
  _build_shortcuts();

  app->ensurePolished();
  _fit_spacing();
}

void TovrinApp::_gap(int normal, int compact) {
  column_->addSpacing(normal);
  QSpacerItem* spacer = column_->itemAt(column_->count() - 1)->spacerItem();
  spacing_.push_back({normal - compact, [spacer, normal](int pixels) {
                        spacer->changeSize(0, normal - pixels, QSizePolicy::Minimum,
                                           QSizePolicy::Fixed);
                      }});
  spacing_room_ += normal - compact;
}

namespace {

// `normal` with `pixels` taken from its top and bottom, in proportion to what each gives
// between `normal` and `compact`.
QMargins reduced(QMargins normal, QMargins compact, int pixels) {
  const int top_room = normal.top() - compact.top();
  const int room = top_room + normal.bottom() - compact.bottom();
  if (room <= 0) return normal;
  const int from_top = (pixels * top_room + room / 2) / room;
  return QMargins(normal.left(), normal.top() - from_top, normal.right(),
                  normal.bottom() - (pixels - from_top));
}

int vertical_room(QMargins normal, QMargins compact) {
  return normal.top() - compact.top() + normal.bottom() - compact.bottom();
}

}  // namespace

void TovrinApp::_give_way(QLayout* layout, QMargins normal, QMargins compact) {
  spacing_.push_back({vertical_room(normal, compact), [layout, normal, compact](int pixels) {
                        layout->setContentsMargins(reduced(normal, compact, pixels));
                      }});
  spacing_room_ += spacing_.back().room;
}

void TovrinApp::_give_way(QWidget* widget, QMargins normal, QMargins compact) {
  spacing_.push_back({vertical_room(normal, compact), [widget, normal, compact](int pixels) {
                        widget->setContentsMargins(reduced(normal, compact, pixels));
                      }});
  spacing_room_ += spacing_.back().room;
}

void TovrinApp::_reduce_spacing(int pixels) {
  pixels = std::clamp(pixels, 0, spacing_room_);
  if (pixels == spacing_taken_) return;
  spacing_taken_ = pixels;
  // Each gives its share rounded down; the pixels left over come from the first that still
  // have some, so that exactly `pixels` are taken.
  std::vector<int> share(spacing_.size());
  int given = 0;
  for (std::size_t i = 0; i < spacing_.size(); ++i) {
    share[i] = spacing_room_ > 0 ? spacing_[i].room * pixels / spacing_room_ : 0;
    given += share[i];
  }
  for (std::size_t i = 0; i < spacing_.size() && given < pixels; ++i) {
    if (share[i] < spacing_[i].room) {
      ++share[i];
      ++given;
    }
  }
  for (std::size_t i = 0; i < spacing_.size(); ++i) spacing_[i].apply(share[i]);
  // The panels cache their size hints in the column; tell every one of them to ask again.
  for (QWidget* panel : root->centralWidget()->findChildren<QWidget*>()) panel->updateGeometry();
  column_->invalidate();
}

void TovrinApp::_fit_spacing() {
  if (column_ == nullptr || log_holder_ == nullptr || fitting_) return;
  fitting_ = true;
  // The column's minimum with every gap at its smallest: the height below which nothing can
  // give way any more.
  column_->invalidate();
  const int tightest = column_->minimumSize().height() - (spacing_room_ - spacing_taken_);
  // The gaps give way before the table drops below the rows it asks for; only once they are
  // at their smallest does the table lose rows. So a taller window never shows fewer rows:
  // the table stays put while the gaps fill, then grows.
  const int spare = root->height() - tightest - table_asks_extra_;
  _reduce_spacing(spacing_room_ - std::clamp(spare, 0, spacing_room_));
  fitting_ = false;
}

void TovrinApp::_build_header(QWidget* app) {
  QFrame* header = frame(app, "App");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  QLabel* logo = label(header, QString(), "App");
  logo->setPixmap(ui_images.at(QStringLiteral("header")));
  logo->setContentsMargins(0, 1, 0, 0);
  row->addWidget(logo, 0, Qt::AlignTop);
  row->addSpacing(11);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(3);
  QLabel* title = label(header, QStringLiteral("Tovrin"), "Title");
  title->setFont(font("title"));
  titles->addWidget(title);
  QLabel* subtitle = label(
      header,
      QString::fromUtf8("LOCAL CCTV REVIEW AID  \u00b7  GEMMA OBSERVATIONS, TOVRIN DECISIONS"),
      "Muted");
  subtitle->setFont(font("small"));
  titles->addWidget(subtitle);
  row->addLayout(titles);
  row->addStretch(1);

  auto* right = new QHBoxLayout();
  right->setContentsMargins(0, 3, 0, 0);
  right->setSpacing(0);
  check_button = button(header, QStringLiteral("System Check"), "solid", "secondary",
                        &ui_images.at(QStringLiteral("check")));
  check_button->setObjectName(QStringLiteral("check_button"));
  connect(check_button, &QPushButton::clicked, this, [this] { _check_setup(); });
  right->addWidget(check_button);
  right->addSpacing(5);
  about_button = button(header, QStringLiteral("About"), "link", nullptr,
                        &ui_images.at(QStringLiteral("about")));
  about_button->setObjectName(QStringLiteral("about_button"));
  connect(about_button, &QPushButton::clicked, this, [this] { _show_about(); });
  right->addWidget(about_button);
  right->addSpacing(12);
  status_label = new QLabel(header);
  status_label->setObjectName(QStringLiteral("status_label"));
  status_label->setProperty("badge", QStringLiteral("secondary"));
  bind_label(status_label, status_var);
  right->addWidget(status_label);
  row->addLayout(right);
  row->setAlignment(right, Qt::AlignTop);
  column_->addWidget(header);
  _gap(18, 8);
}

void TovrinApp::_build_configuration(QWidget* app) {
  QFrame* panel = frame(app, "Panel");
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(16, 14, 16, 14);
  _give_way(grid, QMargins(16, 14, 16, 14), QMargins(16, 8, 16, 8));
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  QLabel* heading = section_heading(panel, QStringLiteral("SCAN CONFIGURATION"));
  _give_way(heading, QMargins(0, 0, 0, 8), QMargins(0, 0, 0, 3));
  grid->addWidget(heading, 0, 0, 1, 3, Qt::AlignLeft);
  _folder_row(
      panel, grid, 1, QStringLiteral("Input folder"), input_var, [this] { _choose_input(); },
      &input_entry);
  _folder_row(
      panel, grid, 2, QStringLiteral("Output folder"), output_var, [this] { _choose_output(); },
      &output_entry);

  auto* separator_holder = new QWidget(panel);
  auto* holder_layout = new QVBoxLayout(separator_holder);
  holder_layout->setContentsMargins(0, 11, 0, 10);
  _give_way(holder_layout, QMargins(0, 11, 0, 10), QMargins(0, 5, 0, 5));
  QFrame* separator = frame(separator_holder, "Separator");
  separator->setFixedHeight(1);
  holder_layout->addWidget(separator);
  grid->addWidget(separator_holder, 3, 0, 1, 3);

  grid->addWidget(_build_options_strip(panel), 4, 0, 1, 3);
  configuration_controls.emplace_back(device_combo, QStringLiteral("readonly"));
  configuration_controls.emplace_back(strategy_combo, QStringLiteral("readonly"));
  configuration_controls.emplace_back(max_frames_spin, QStringLiteral("normal"));
  column_->addWidget(panel);
  _gap(12, 6);
}

QWidget* TovrinApp::_build_options_strip(QWidget* panel) {
  QFrame* strip = frame(panel, "Panel");
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(label(strip, QStringLiteral("Device"), "Panel"));
  row->addSpacing(8);
  device_combo = bound_combo(
      strip, DEVICE_VALUES, device_var,
      QStringLiteral("Auto prefers CUDA. GPU requires CUDA. CPU forces CPU inference."));
  row->addWidget(device_combo);
  row->addSpacing(28);
  row->addWidget(label(strip, QStringLiteral("Sampling"), "Panel"));
  row->addSpacing(8);
  strategy_combo = bound_combo(strip, STRATEGY_VALUES, strategy_var,
                               QStringLiteral("Hybrid mixes timeline and motion frames; Uniform "
                                              "covers time; Motion prioritises change."));
  row->addWidget(strategy_combo);
  row->addSpacing(24);
  row->addWidget(label(strip, QStringLiteral("Maximum frames"), "Panel"));
  row->addSpacing(8);
  max_frames_spin = new QSpinBox(strip);
  max_frames_spin->setObjectName(QStringLiteral("max_frames_spin"));
  max_frames_spin->setRange(1, 100);
  max_frames_spin->setSingleStep(1);
  max_frames_spin->setFixedWidth(char_width(max_frames_spin, 8) + 36);
  max_frames_spin->setToolTip(
      QStringLiteral("Maximum number of frames Gemma may inspect per video."));
  max_frames_var.bind([this](const QString& text) {
    QLineEdit* edit = max_frames_spin->findChild<QLineEdit*>();
    if (edit != nullptr && edit->text() != text) edit->setText(text);
  });
  connect(max_frames_spin->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
          [this](const QString& text) {
            if (max_frames_var.get() != text) max_frames_var.set(text);
          });
  row->addWidget(max_frames_spin);
  row->addSpacing(24);
  // Not a scan setting: it stays usable while a scan runs, and is not kept between sessions.
  row->addWidget(label(strip, QStringLiteral("Pre-roll"), "Panel"));
  row->addSpacing(8);
  preroll_spin = new QSpinBox(strip);
  preroll_spin->setObjectName(QStringLiteral("preroll_spin"));
  preroll_spin->setRange(0, 60);
  preroll_spin->setValue(static_cast<int>(DEFAULT_PREROLL_SECONDS));
  preroll_spin->setSuffix(QStringLiteral(" s"));
  preroll_spin->setFixedWidth(char_width(preroll_spin, 6) + 36);
  preroll_spin->setToolTip(QStringLiteral(
      "Seconds of footage a played clip shows before its trigger time (P or Enter plays)"));
  row->addWidget(preroll_spin);
  row->addStretch(1);
  return strip;
}

void TovrinApp::_folder_row(QWidget* parent, QGridLayout* grid, int row, const QString& caption,
                            BoundValue<QString>& value, const std::function<void()>& command,
                            QLineEdit** entry_out) {
  QLabel* name = label(parent, caption, "Panel");
  name->setContentsMargins(0, 5, 12, 5);
  _give_way(name, QMargins(0, 5, 12, 5), QMargins(0, 2, 12, 2));
  grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  auto* entry = new QLineEdit(parent);
  entry->setTextMargins(0, 4, 0, 4);
  bind_entry(entry, value);
  // A folder dragged from the file manager lands in the field.
  install_folder_drop(entry, [&value](const QString& folder) { value.set(folder); });
  grid->addWidget(entry, row, 1);
  QPushButton* browse = button(parent, QString::fromUtf8("Browse\u2026"), "outline", "success",
                               &ui_images.at(QStringLiteral("browse")));
  browse->setProperty("browse", true);
  connect(browse, &QPushButton::clicked, this, [command] { command(); });
  auto* holder = new QWidget(parent);
  holder->setProperty("look", QStringLiteral("Panel"));
  auto* holder_layout = new QHBoxLayout(holder);
  holder_layout->setContentsMargins(10, 5, 0, 5);
  _give_way(holder_layout, QMargins(10, 5, 0, 5), QMargins(10, 2, 0, 2));
  holder_layout->addWidget(browse);
  grid->addWidget(holder, row, 2);
  configuration_controls.emplace_back(entry, QStringLiteral("normal"));
  configuration_controls.emplace_back(browse, QStringLiteral("normal"));
  *entry_out = entry;
}

void TovrinApp::_build_actions(QWidget* app) {
  QFrame* actions = frame(app, "App");
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  start_button = button(actions, QStringLiteral("Start Scan"), "solid", "success",
                        &ui_images.at(QStringLiteral("start")));
  start_button->setObjectName(QStringLiteral("start_button"));
  start_button->setToolTip(QStringLiteral("Start Scan (Ctrl+Enter)"));
  connect(start_button, &QPushButton::clicked, this, [this] { _start_scan(); });
  row->addWidget(start_button);
  row->addSpacing(8);
  cancel_button = button(actions, QStringLiteral("Cancel"), "outline", "secondary",
                         &ui_images.at(QStringLiteral("cancel")));
  cancel_button->setObjectName(QStringLiteral("cancel_button"));
  cancel_button->setToolTip(QStringLiteral("Cancel the scan (Esc)"));
  cancel_button->setEnabled(false);
  connect(cancel_button, &QPushButton::clicked, this, [this] { _cancel_scan(); });
  row->addWidget(cancel_button);
  row->addSpacing(16);
  next_unreviewed_button =
      button(actions, QStringLiteral("Next Unreviewed"), "outline", "secondary", nullptr);
  next_unreviewed_button->setObjectName(QStringLiteral("next_unreviewed_button"));
  next_unreviewed_button->setToolTip(
      QStringLiteral("Select the next clip not marked reviewed (N); J and K move down and up"));
  connect(next_unreviewed_button, &QPushButton::clicked, this,
          [this] { _select_next_unreviewed(); });
  row->addWidget(next_unreviewed_button);
  row->addSpacing(8);
  mark_button = button(actions, QStringLiteral("Mark Reviewed"), "outline", "secondary", nullptr);
  mark_button->setObjectName(QStringLiteral("mark_button"));
  mark_button->setToolTip(QStringLiteral(
      "Mark the selected clip reviewed and go to the next unreviewed one (R); "
      "U or Space on a row, or its check box, turns the mark on and off"));
  connect(mark_button, &QPushButton::clicked, this, [this] { _mark_reviewed_and_next(); });
  row->addWidget(mark_button);
  row->addStretch(1);
  load_results_button = button(actions, QString::fromUtf8("Open Results\u2026"), "outline",
                               "secondary", &ui_images.at(QStringLiteral("results")));
  load_results_button->setObjectName(QStringLiteral("load_results_button"));
  load_results_button->setToolTip(
      QStringLiteral("Show the report of an earlier scan's results folder (Ctrl+O)"));
  connect(load_results_button, &QPushButton::clicked, this, [this] { _load_results(); });
  row->addWidget(load_results_button);
  row->addSpacing(8);
  open_results_button = button(actions, QStringLiteral("Open Results Folder"), "outline",
                               "secondary", &ui_images.at(QStringLiteral("results")));
  open_results_button->setObjectName(QStringLiteral("open_results_button"));
  connect(open_results_button, &QPushButton::clicked, this, [this] { _open_results(); });
  row->addWidget(open_results_button);
  row->addSpacing(8);
  export_button = button(actions, QString::fromUtf8("Export\u2026"), "outline", "secondary",
                         &ui_images.at(QStringLiteral("results")));
  export_button->setObjectName(QStringLiteral("export_button"));
  export_button->setToolTip(QStringLiteral(
      "Copy the clips the table shows, their evidence, report rows and marks into a new folder"));
  connect(export_button, &QPushButton::clicked, this, [this] { _export_shown(); });
  row->addWidget(export_button);
  // Tab goes from "Maximum frames" straight on to "Start Scan", as it always has; the
  // pre-roll, a playback setting, comes after the result actions.
  QWidget::setTabOrder(export_button, preroll_spin);
  column_->addWidget(actions);
  _gap(12, 6);
}

void TovrinApp::_build_progress(QWidget* app) {
  QFrame* panel = frame(app, "Panel");
  auto* box = new QVBoxLayout(panel);
  box->setContentsMargins(14, 10, 14, 10);
  _give_way(box, QMargins(14, 10, 14, 10), QMargins(14, 6, 14, 6));
  box->setSpacing(0);
  auto* heading = new QHBoxLayout();
  QLabel* filename = label(panel, QString(), "Panel");
  filename->setFont(font("section"));
  bind_label(filename, filename_var);
  QLabel* detail = label(panel, QString(), "Accent");
  detail->setFont(font("section"));
  detail->setObjectName(QStringLiteral("progress_detail"));
  bind_label(detail, progress_detail_var);
  heading->addWidget(filename, 1);
  heading->addWidget(detail, 0, Qt::AlignRight);
  box->addLayout(heading);

  auto* operation_row = new QHBoxLayout();
  operation_row->setContentsMargins(0, 2, 0, 7);
  _give_way(operation_row, QMargins(0, 2, 0, 7), QMargins(0, 1, 0, 4));
  QLabel* operation = label(panel, QString(), "PanelMuted");
  operation->setObjectName(QStringLiteral("operation"));
  bind_label(operation, operation_var);
  operation_row->addWidget(operation, 1);
  clip_progress_label = label(panel, QString(), "PanelMuted");
  clip_progress_label->setObjectName(QStringLiteral("clip_progress"));
  bind_label(clip_progress_label, clip_progress_var);
  operation_row->addWidget(clip_progress_label, 0, Qt::AlignRight);
  time_left_label = label(panel, QString(), "PanelMuted");
  time_left_label->setObjectName(QStringLiteral("time_left"));
  time_left_var.bind([this](const QString& text) {
    // Its own gap only while it has something to say.
    time_left_label->setText(text.isEmpty() ? text : QStringLiteral("  \u00b7  ") + text);
  });
  operation_row->addWidget(time_left_label, 0, Qt::AlignRight);
  box->addLayout(operation_row);

  progress_bar = new QProgressBar(panel);
  progress_bar->setRange(0, 1000);
  progress_bar->setTextVisible(false);
  progress_var.bind(
      [this](double value) { progress_bar->setValue(static_cast<int>(value * 10.0 + 0.5)); });
  box->addWidget(progress_bar);
  column_->addWidget(panel);
  _gap(12, 6);
}

void TovrinApp::_build_summary(QWidget* app) {
  QFrame* summary = frame(app, "App");
  auto* row = new QHBoxLayout(summary);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const std::vector<std::tuple<QString, const char*, const char*, QString>> boxes = {
      {FILTERS[1], "AccentBar", "teal", QStringLiteral("PERSON DETECTED")},
      {FILTERS[2], "AmberBar", "amber", QStringLiteral("NEEDS REVIEW")},
      {FILTERS[3], "NeutralBar", "neutral", QStringLiteral("NO PERSON DETECTED")},
  };
  for (const auto& [name, bar_look, count_color, caption] : boxes) {
    QFrame* box = frame(summary, "Raised");
    auto* inner = new QHBoxLayout(box);
    inner->setContentsMargins(14, 9, 14, 9);
    _give_way(inner, QMargins(14, 9, 14, 9), QMargins(14, 5, 14, 5));
    inner->setSpacing(0);
    QFrame* bar = frame(box, bar_look);
    bar->setFixedWidth(3);
    inner->addWidget(bar);
    inner->addSpacing(12);
    QLabel* count = label(box, QString(), "Raised");
    count->setFont(font("count"));
    count->setStyleSheet(QStringLiteral("color: %1;").arg(color(count_color)));
    count->setObjectName(QStringLiteral("count_") + name);
    bind_label(count, summary_vars.at(name));
    inner->addWidget(count);
    inner->addSpacing(10);
    QLabel* cap = label(box, caption, "RaisedMuted");
    cap->setFont(font("small"));
    inner->addWidget(cap);
    inner->addStretch(1);
    row->addWidget(box, 1);
  }
  column_->addWidget(summary);
  _gap(12, 6);
}

void TovrinApp::_build_filter_bar(QWidget* app) {
  QFrame* bar = frame(app, "App");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* show = new QLabel(QStringLiteral("Show:"), bar);
  show->setFont(font(FontSpec{"Segoe UI", 9, true}));
  row->addWidget(show);
  row->addSpacing(6);
  std::vector<QString> names = FILTERS;
  names.push_back(UNREVIEWED_FILTER);
  for (const QString& name : names) {
    QPushButton* b = button(bar, QString(), "toggle", "secondary", nullptr);
    b->setCheckable(true);
    b->setObjectName(QStringLiteral("filter_") + name);
    filter_labels.at(name).bind([b](const QString& text) { b->setText(text); });
    connect(b, &QPushButton::clicked, this, [this, name] {
      filter_var.set(name);
      _apply_filter();
    });
    row->addSpacing(2);
    row->addWidget(b);
    row->addSpacing(2);
    filter_buttons.emplace(name, b);
  }
  filter_var.bind([this](const QString& chosen) {
    for (const auto& [name, b] : filter_buttons) b->setChecked(name == chosen);
  });
  row->addSpacing(12);
  // Long lines (a file path in an error) are cut rather than widen the window; the whole
  // line is the tooltip and in the log.
  review_message_label = label(bar, QString(), "Muted");
  review_message_label->setObjectName(QStringLiteral("review_message"));
  review_message_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  review_message_var.bind([this](const QString& text) {
    review_message_label->setText(text);
    review_message_label->setToolTip(text);
  });
  row->addWidget(review_message_label, 1);

  column_->addWidget(bar);
  _gap(8, 4);
}

void TovrinApp::_build_content(QWidget* app) {
  content_split = new QSplitter(Qt::Horizontal, app);
  content_split->setChildrenCollapsible(false);
  content_split->setHandleWidth(6);
  content_split->addWidget(_build_results_box(content_split));
  content_split->addWidget(_build_preview_box(content_split));
  content_split->setStretchFactor(0, 66);
  content_split->setStretchFactor(1, 34);
  content_split->setSizes({660, 340});
  // The table and the log share what the fixed panels leave; the table keeps at least the
  // rows its own minimum asks for.
  column_->addWidget(content_split, 3);
}

QWidget* TovrinApp::_build_results_box(QWidget* parent) {
  QFrame* box = frame(parent, "Panel");
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(0);
  layout->addWidget(section_heading(box, QStringLiteral("SCAN RESULTS")));
  results = new QTreeWidget(box);
  results->setObjectName(QStringLiteral("results"));
  results->setRootIsDecorated(false);
  results->setItemsExpandable(false);
  results->setUniformRowHeights(true);
  results->setSelectionMode(QAbstractItemView::SingleSelection);
  results->setSelectionBehavior(QAbstractItemView::SelectRows);
  results->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  results->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Classification"),
                            QStringLiteral("Trigger timestamp"), QStringLiteral("Confidence"),
                            QStringLiteral("Frames"), QStringLiteral("Elapsed")});
  QHeaderView* header = results->header();
  header->setMinimumSectionSize(55);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Each column is at least as wide as its heading needs in the heading's font, so that no
  // heading is cut off where the fonts are wider than the ones the widths were chosen for.
  // "Filename" takes whatever width the others leave (file names are cut with "…" and the
  // whole name is the cell's tooltip), so every column is in view without scrolling from
  // the smallest window up; a column the operator widens scrolls.
  results->ensurePolished();
  header->ensurePolished();
  const int widths[] = {190, 135, 120, 85, 65, 75};
  for (int i = 0; i < 6; ++i) {
    results->setColumnWidth(i, std::max(widths[i], header->sectionSizeHint(i)));
  }
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  constexpr int kRowHeight = 30;
  constexpr int kRowsAsked = 10;
  const int frame = 2 * results->frameWidth();
  // Three rows stay in view also when the columns need the horizontal scroll bar.
  results->setMinimumHeight(header->sizeHint().height() + 3 * kRowHeight +
                            results->horizontalScrollBar()->sizeHint().height() + frame);
  table_asks_extra_ =
      header->sizeHint().height() + kRowsAsked * kRowHeight + frame - results->minimumHeight();
  results->setToolTip(QStringLiteral("Double-click or press Enter to play the clip"));
  connect(results, &QTreeWidget::itemSelectionChanged, this, [this] { _result_selected(); });
  // The row's check box (a click, or Space on the row) is its reviewed mark.
  connect(results, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* item, int column) { _row_check_changed(item, column); });
  connect(results, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
    const auto found = visible_results.find(row_id(item));
    if (found != visible_results.end()) _play_result(found->second);
  });
  layout->addWidget(results, 1);
  return box;
}

QWidget* TovrinApp::_build_preview_box(QWidget* parent) {
  QFrame* box = frame(parent, "Panel");
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(0);
  layout->addWidget(section_heading(box, QStringLiteral("EVIDENCE PREVIEW")));
  QFrame* evidence = frame(box, "Evidence");
  auto* edge = new QVBoxLayout(evidence);
  edge->setContentsMargins(1, 1, 1, 1);
  preview_label = new PreviewPane(evidence);
  preview_label->setObjectName(QStringLiteral("preview_label"));
  preview_label->show_placeholder(ui_images.at(QStringLiteral("watermark")),
                                  QStringLiteral("Select a result to view evidence"));
  connect(preview_label, &PreviewPane::activated, this, [this] { _show_evidence_frame(); });
  preview_label->setToolTip(
      QStringLiteral("Click, or press E, to see the evidence frame at full size"));
  edge->addWidget(preview_label);
  layout->addWidget(evidence, 1);
  layout->addSpacing(10);

  QFrame* buttons = frame(box, "Panel");
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  open_evidence_button = button(buttons, QStringLiteral("Open Evidence"), "outline", "success",
                                &ui_images.at(QStringLiteral("evidence")));
  open_evidence_button->setObjectName(QStringLiteral("open_evidence_button"));
  open_evidence_button->setEnabled(false);
  connect(open_evidence_button, &QPushButton::clicked, this, [this] { _open_evidence(); });
  open_video_button = button(buttons, QStringLiteral("Open Video"), "outline", "secondary",
                             &ui_images.at(QStringLiteral("video")));
  open_video_button->setObjectName(QStringLiteral("open_video_button"));
  open_video_button->setEnabled(false);
  connect(open_video_button, &QPushButton::clicked, this, [this] { _open_video(); });
  row->addWidget(open_evidence_button, 1);
  row->addWidget(open_video_button, 1);
  layout->addWidget(buttons);
  return box;
}

void TovrinApp::_build_log(QWidget* app) {
  _gap(8, 4);
  log_toggle = button(app, QStringLiteral("Show activity log"), "link", nullptr, nullptr);
  log_toggle->setObjectName(QStringLiteral("log_toggle"));
  connect(log_toggle, &QPushButton::clicked, this, [this] { _toggle_log(); });
  column_->addWidget(log_toggle, 0, Qt::AlignLeft);
  _gap(7, 3);
  footer =
      label(app, QString::fromUtf8("LOCAL PROCESSING  \u00b7  Original footage is never modified"),
            "Muted");
  footer->setFont(font("small"));
  column_->addWidget(footer, 0, Qt::AlignLeft);

  // The log panel, hidden at start, takes the last place in the column, below the footer.
  // It asks for six lines but gives up to three of them when the window is short, so that
  // the panels above keep their size and the table its rows.
  log_holder_ = new QWidget(app);
  auto* holder_layout = new QVBoxLayout(log_holder_);
  holder_layout->setContentsMargins(0, 4, 0, 0);
  log_box = frame(log_holder_, "Panel");
  log_box->setObjectName(QStringLiteral("log_box"));
  holder_layout->addWidget(log_box);
  auto* inner = new QVBoxLayout(log_box);
  inner->setContentsMargins(8, 8, 8, 8);
  log = new QPlainTextEdit(log_box);
  log->setObjectName(QStringLiteral("log"));
  log->setReadOnly(true);
  log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  log->setFont(font("small"));
  log->setFrameShape(QFrame::NoFrame);
  // Lines wrap, so there is never anything to scroll to sideways.
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const int line = log->fontMetrics().lineSpacing();
  log->setMinimumHeight(line * 3 + 12);
  log->setMaximumHeight(line * 6 + 12);
  log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  inner->addWidget(log);
  column_->addWidget(log_holder_, 1);
  log_box->hide();
  log_holder_->hide();
}

}  // namespace tovrin
