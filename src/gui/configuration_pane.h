#pragma once
// "SCAN CONFIGURATION": the input and output folders, the device, the sampling strategy, the
// frame limit, and the pre-roll of playback (a playback setting, not a scan setting: it stays
// usable while a scan runs and is not kept between sessions).

#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/widgets.h"
#include "tovrin/desktop/gui_support.h"

class QComboBox;
class QGridLayout;
class QLineEdit;
class QSpinBox;

namespace tovrin {

class GiveWaySpacing;

// Asks the operator for a folder; an empty text when they cancel.
using FolderChooser = std::function<QString(const QString& title, const QString& start)>;

class ConfigurationPane : public QFrame {
  Q_OBJECT
 public:
  // Display names and the scan's values.
  static const std::vector<std::pair<QString, QString>> DEVICE_VALUES;
  static const std::vector<std::pair<QString, QString>> STRATEGY_VALUES;

  // Filled from the preferences; an empty output folder becomes "Tovrin Results" in the
  // working directory.
  ConfigurationPane(QWidget* parent, const UiImages& images, GiveWaySpacing& spacing,
                    const GuiPreferences& preferences, FolderChooser choose_folder);

  // The folder fields as typed.
  QString input_folder() const;
  QString output_folder() const;
  // The drop-downs' display names ("Auto", "Hybrid") and their scan values ("auto", "hybrid").
  QString device_name() const;
  QString strategy_name() const;
  std::string device_value() const;
  std::string strategy_value() const;
  // The frame limit, or none while the operator has typed something that is no number of
  // frames yet (an empty field, or 0).
  std::optional<int> frame_limit() const;
  double preroll_seconds() const;

  // Locks the scan settings while a scan runs (the pre-roll stays usable).
  void set_scanning(bool scanning);
  // Tab reaches the pre-roll right after `control`.
  void place_preroll_after(QWidget* control);

 private:
  QWidget* build_options_strip();
  QLineEdit* folder_row(QGridLayout* grid, int row, const QString& caption, const QString& name,
                        const QString& chooser_title, GiveWaySpacing& spacing);

  const UiImages& images_;
  FolderChooser choose_folder_;
  // The scan settings a scan locks, with whether each is read-only when idle.
  std::vector<std::pair<QWidget*, bool>> scan_settings_;
  QLineEdit* input_entry_ = nullptr;
  QLineEdit* output_entry_ = nullptr;
  QComboBox* device_combo_ = nullptr;
  QComboBox* strategy_combo_ = nullptr;
  QSpinBox* max_frames_spin_ = nullptr;
  QSpinBox* preroll_spin_ = nullptr;
  int max_frames_ = 0;
};

}  // namespace tovrin
