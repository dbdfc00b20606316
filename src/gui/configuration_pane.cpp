#include "gui/configuration_pane.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/folder_drop.h"
#include "gui/window_spacing.h"
#include "tovrin/desktop/platform.h"
#include "tovrin/review/preroll.h"

namespace tovrin {

using widgets::button;
using widgets::char_width;
using widgets::frame;
using widgets::label;

const std::vector<std::pair<QString, QString>> ConfigurationPane::DEVICE_VALUES = {
    {QStringLiteral("Auto"), QStringLiteral("auto")},
    {QStringLiteral("GPU"), QStringLiteral("cuda")},
    {QStringLiteral("CPU"), QStringLiteral("cpu")},
};
const std::vector<std::pair<QString, QString>> ConfigurationPane::STRATEGY_VALUES = {
    {QStringLiteral("Hybrid"), QStringLiteral("hybrid")},
    {QStringLiteral("Uniform"), QStringLiteral("uniform")},
    {QStringLiteral("Motion"), QStringLiteral("motion")},
};

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QComboBox* choice(QWidget* parent, const std::vector<std::pair<QString, QString>>& table,
                  const QString& name, const QString& tooltip) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(name);
  for (const auto& [key, mapped] : table) combo->addItem(key);
  combo->setMinimumContentsLength(12);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setToolTip(tooltip);
  return combo;
}

// A whole number from `min` to `max`, wide enough for `chars` digits and its arrows.
QSpinBox* number_box(QWidget* parent, const QString& name, int min, int max, int chars,
                     const QString& tooltip) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(name);
  box->setRange(min, max);
  box->setSingleStep(1);
  box->setFixedWidth(char_width(box, chars) + 36);
  box->setToolTip(tooltip);
  return box;
}

std::string scan_value(const std::vector<std::pair<QString, QString>>& table, const QString& key,
                       const char* fallback) {
  for (const auto& [k, v] : table) {
    if (k == key) return v.toStdString();
  }
  return fallback;
}

}  // namespace

ConfigurationPane::ConfigurationPane(QWidget* parent, const UiImages& images,
                                     GiveWaySpacing& spacing, const GuiPreferences& preferences,
                                     FolderChooser choose_folder)
    : QFrame(parent), images_(images), choose_folder_(std::move(choose_folder)) {
  setProperty("look", QStringLiteral("Panel"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(16, 14, 16, 14);
  spacing.give_way(grid, QMargins(16, 14, 16, 14), QMargins(16, 8, 16, 8));
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  QLabel* heading = widgets::section_heading(this, QStringLiteral("SCAN CONFIGURATION"));
  spacing.give_way(heading, QMargins(0, 0, 0, 8), QMargins(0, 0, 0, 3));
  grid->addWidget(heading, 0, 0, 1, 3, Qt::AlignLeft);
  input_entry_ = folder_row(grid, 1, QStringLiteral("Input folder"), QStringLiteral("input"),
                            QStringLiteral("Choose CCTV input folder"), spacing);
  output_entry_ = folder_row(grid, 2, QStringLiteral("Output folder"), QStringLiteral("output"),
                             QStringLiteral("Choose results folder"), spacing);
  input_entry_->setText(qtext(preferences.input_folder));
  QString output = qtext(preferences.output_folder);
  if (output.isEmpty()) {
    output = QString::fromStdString((working_folder() / "Tovrin Results").string());
  }
  output_entry_->setText(output);

  auto* separator_holder = new QWidget(this);
  auto* holder_layout = new QVBoxLayout(separator_holder);
  holder_layout->setContentsMargins(0, 11, 0, 10);
  spacing.give_way(holder_layout, QMargins(0, 11, 0, 10), QMargins(0, 5, 0, 5));
  QFrame* separator = frame(separator_holder, "Separator");
  separator->setFixedHeight(1);
  holder_layout->addWidget(separator);
  grid->addWidget(separator_holder, 3, 0, 1, 3);

  grid->addWidget(build_options_strip(), 4, 0, 1, 3);
  device_combo_->setCurrentText(qtext(preferences.device));
  strategy_combo_->setCurrentText(qtext(preferences.sampling_strategy));
  max_frames_spin_->setValue(preferences.max_frames);
  scan_settings_.emplace_back(device_combo_, true);
  scan_settings_.emplace_back(strategy_combo_, true);
  scan_settings_.emplace_back(max_frames_spin_, false);
}

QWidget* ConfigurationPane::build_options_strip() {
  QFrame* strip = frame(this, "Panel");
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Each setting after its caption, `gap` pixels after the one before.
  const auto add = [strip, row](int gap, const QString& caption, QWidget* setting) {
    if (gap > 0) row->addSpacing(gap);
    row->addWidget(label(strip, caption, "Panel"));
    row->addSpacing(8);
    row->addWidget(setting);
  };
  device_combo_ = choice(
      strip, DEVICE_VALUES, QStringLiteral("device_combo"),
      QStringLiteral("Auto prefers CUDA. GPU requires CUDA. CPU forces CPU inference."));
  add(0, QStringLiteral("Device"), device_combo_);
  strategy_combo_ = choice(strip, STRATEGY_VALUES, QStringLiteral("strategy_combo"),
                           QStringLiteral("Hybrid mixes timeline and motion frames; Uniform "
                                          "covers time; Motion prioritises change."));
  add(28, QStringLiteral("Sampling"), strategy_combo_);
  max_frames_spin_ =
      number_box(strip, QStringLiteral("max_frames_spin"), 1, 100, 8,
                 QStringLiteral("Maximum number of frames Gemma may inspect per video."));
  max_frames_ = max_frames_spin_->value();
  connect(max_frames_spin_, &QSpinBox::valueChanged, this, [this](int value) { max_frames_ = value; });
  add(24, QStringLiteral("Maximum frames"), max_frames_spin_);
  preroll_spin_ = number_box(
      strip, QStringLiteral("preroll_spin"), 0, 60, 6,
      QStringLiteral(
          "Seconds of footage a played clip shows before its trigger time (P or Enter plays)"));
  preroll_spin_->setValue(static_cast<int>(DEFAULT_PREROLL_SECONDS));
  preroll_spin_->setSuffix(QStringLiteral(" s"));
  add(24, QStringLiteral("Pre-roll"), preroll_spin_);
  row->addStretch(1);
  return strip;
}

QLineEdit* ConfigurationPane::folder_row(QGridLayout* grid, int row, const QString& caption,
                                         const QString& name, const QString& chooser_title,
                                         GiveWaySpacing& spacing) {
  QLabel* heading = label(this, caption, "Panel");
  heading->setContentsMargins(0, 5, 12, 5);
  spacing.give_way(heading, QMargins(0, 5, 12, 5), QMargins(0, 2, 12, 2));
  grid->addWidget(heading, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  auto* entry = new QLineEdit(this);
  entry->setObjectName(name + QStringLiteral("_entry"));
  entry->setTextMargins(0, 4, 0, 4);
  // A folder dragged from the file manager lands in the field.
  install_folder_drop(entry, [entry](const QString& folder) { entry->setText(folder); });
  grid->addWidget(entry, row, 1);
  QPushButton* browse = button(this, QString::fromUtf8("Browse\u2026"), "outline", "success",
                               &images_.at(QStringLiteral("browse")));
  browse->setObjectName(name + QStringLiteral("_browse"));
  browse->setProperty("browse", true);
  connect(browse, &QPushButton::clicked, this, [this, entry, chooser_title] {
    const QString chosen = choose_folder_(chooser_title, entry->text());
    if (!chosen.isEmpty()) entry->setText(chosen);
  });
  auto* holder = new QWidget(this);
  holder->setProperty("look", QStringLiteral("Panel"));
  auto* holder_layout = new QHBoxLayout(holder);
  holder_layout->setContentsMargins(10, 5, 0, 5);
  spacing.give_way(holder_layout, QMargins(10, 5, 0, 5), QMargins(10, 2, 0, 2));
  holder_layout->addWidget(browse);
  grid->addWidget(holder, row, 2);
  scan_settings_.emplace_back(entry, false);
  scan_settings_.emplace_back(browse, false);
  return entry;
}

QString ConfigurationPane::input_folder() const { return input_entry_->text(); }
QString ConfigurationPane::output_folder() const { return output_entry_->text(); }
QString ConfigurationPane::device_name() const { return device_combo_->currentText(); }
QString ConfigurationPane::strategy_name() const { return strategy_combo_->currentText(); }

std::string ConfigurationPane::device_value() const {
  return scan_value(DEVICE_VALUES, device_name(), "auto");
}

std::string ConfigurationPane::strategy_value() const {
  return scan_value(STRATEGY_VALUES, strategy_name(), "hybrid");
}

std::optional<int> ConfigurationPane::frame_limit() const {
  // The box holds only whole numbers from 1 to 100, but while the operator is still typing
  // its text may be empty or 0, which it would silently replace by its last value.
  if (!max_frames_spin_->hasAcceptableInput()) return std::nullopt;
  return max_frames_;
}

double ConfigurationPane::preroll_seconds() const { return preroll_spin_->value(); }

void ConfigurationPane::set_scanning(bool scanning) {
  const ControlStates states = control_states(scanning);
  for (const auto& [control, read_only] : scan_settings_) {
    widgets::apply_control_state(
        control, control_state(states, read_only ? "readonly_configuration" : "configuration"));
  }
}

void ConfigurationPane::place_preroll_after(QWidget* control) {
  QWidget::setTabOrder(control, preroll_spin_);
}

}  // namespace tovrin
