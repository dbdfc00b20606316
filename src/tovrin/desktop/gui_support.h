#pragma once
// Window logic that needs no display: the preferences store and the small view rules the
// window applies to its widgets. Kept free of any toolkit so that it can be tested headless.

#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrin/scan/scan_records.h"

namespace tovrin {

// The operator's last scan settings and the window's geometry. Field order is also the key
// order of the settings file.
struct GuiPreferences {
  std::string input_folder;
  std::string output_folder;
  std::string device = "Auto";
  std::string sampling_strategy = "Hybrid";
  int max_frames = 12;
  std::string window_geometry = "1180x800";

  bool operator==(const GuiPreferences&) const = default;
};

inline constexpr std::array<std::string_view, 3> DEVICE_CHOICES = {"Auto", "GPU", "CPU"};
inline constexpr std::array<std::string_view, 3> STRATEGY_CHOICES = {"Hybrid", "Motion", "Uniform"};

// LOCALAPPDATA/Tovrin/settings.json, or ~/AppData/Local/Tovrin/settings.json when the
// variable is unset or empty.
std::filesystem::path preferences_path();

// Each field taken from its key when acceptable, else its default; a non-object gives all
// defaults. Never throws.
GuiPreferences validate_preferences(const nlohmann::json& data);

// Never fails: an unreadable, non-UTF-8, non-JSON (or byte-order-marked) file gives the
// defaults.
GuiPreferences load_preferences(const std::filesystem::path& path = preferences_path());

// The exact file text: two-space JSON in field order, ASCII only, platform line ends,
// one final line end.
std::string preferences_text(const GuiPreferences& preferences);

// Writes "settings.tmp" beside the file and renames it into place in one step; the record
// is written unchanged. OS failures throw OSError (or a subclass).
void save_preferences(const GuiPreferences& preferences,
                      const std::filesystem::path& path = preferences_path());

// A window's size and place as the settings file keeps them: "{width}x{height}", optionally
// followed by "{+|-}{x}{+|-}{y}", where a minus sign counts from the right or bottom edge of
// the screen. A number too large for an int reads as 0.
struct WindowGeometry {
  struct Place {
    int x = 0;
    int y = 0;
    bool x_from_right = false;
    bool y_from_bottom = false;
  };
  int width = 0;
  int height = 0;
  std::optional<Place> place;
};

// No value for text of any other shape.
std::optional<WindowGeometry> parse_window_geometry(const std::string& text);

// --- View rules -------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> FILTER_CHOICES = {
    "All", "Person Detected", "Needs Review", "No Person Detected", "Errors"};

// Whether a result with this report status is listed under the filter. An unknown filter
// name counts as "All"; a clip without a decision (an error row proper) shows under "Errors"
// only, a clip decided before its sampling stopped under its class.
bool filter_accepts(std::string_view selected_filter, std::string_view status, bool decided);

// The results (anything whose `row` has `status` and `decided()`, such as VideoScanResult)
// that the filter shows, in their given order.
template <typename Result>
std::vector<Result> filter_results(const std::vector<Result>& results,
                                   std::string_view selected_filter) {
  std::vector<Result> shown;
  for (const Result& result : results) {
    if (filter_accepts(selected_filter, result.row.status, result.row.decided())) {
      shown.push_back(result);
    }
  }
  return shown;
}

// Toolkit state names for the four control groups, always in this key order:
// configuration, readonly_configuration, start, cancel.
using ControlStates = std::array<std::pair<std::string_view, std::string_view>, 4>;
ControlStates control_states(bool scanning);

// The state name of one key of a control-state map.
std::string_view control_state(const ControlStates& states, std::string_view key);

// The new "log shown" flag and the toggle's caption.
std::pair<bool, std::string> toggle_log_state(bool expanded);

// Opens a path given as text with its default application.
using PathOpener = std::function<void(const std::string&)>;

// Success flag and message (empty on success). A path that does not exist never reaches
// the opener. Without an opener the desktop's own opener is used (xdg-open off Windows).
std::pair<bool, std::string> open_local_path(const std::filesystem::path& path,
                                             const PathOpener& opener = {});

// --- Review of saved results and progress within a clip -----------------------------------

// The trigger time that a scan wrote into an evidence frame's file name
// ("lobby_4.0s.jpg" -> 4.0, also "lobby_4.0s_2.jpg"); none for any other name.
std::optional<double> evidence_frame_time(const std::string& evidence_frame);

// One row of a saved report as the window lists it: the trigger time from the evidence
// frame's name, the row's own confidence, and, where the results folder was moved since,
// its evidence frame and clip copy found in that folder instead.
VideoScanResult saved_result(const ClipReportRow& row, const std::filesystem::path& results_folder);

// "45 s", "2 min 10 s", "1 h 5 min" (whole seconds, cut toward zero).
std::string duration_text(double seconds);

// "Frame 3 of up to 8 · 2 min 10 s elapsed · about 6 min left": the frame under way, the
// clip's frame budget (early stops make it an upper bound), the time since the clip began,
// and, once a frame is done, the time left at the pace of the finished frames. Empty before
// the first frame.
std::string clip_progress_text(int frame_number, int frame_budget, int frames_done,
                               double elapsed_seconds, double seconds_at_last_done);

}  // namespace tovrin
