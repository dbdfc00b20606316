/*
 * Stores the window's settings as JSON and works out the texts and states it displays, without
 * touching a widget. Settings go out through preferences_text and an atomic file write, and come
 * back through load_preferences, which hands the parsed JSON to validate_preferences, where one
 * bad field falls back to its default without losing the others. Opening a path reports trouble as
 * a flag and a message, whereas saving throws. Saved report rows are turned back into results by
 * looking for moved files in the results folder. The functions share no mutable state.
 */
#include "tovrin/desktop/gui_support.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <system_error>

#include "tovrin/desktop/platform.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json_writer.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

// A text with an embedded NUL would be cut short by the OS and could name a different
// folder than the one written, so it never counts as a folder.
bool names_directory(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(text), ec);
}

template <std::size_t N>
bool is_choice(const nlohmann::json& value, const std::array<std::string_view, N>& choices) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

bool is_geometry(const std::string& text) {
  // Narrower than parse_window_geometry: each side needs three or four digits and a coordinate has
  // a single sign, so "1180x800+20+10" is kept while "90x800" falls back to the default.
  static const std::regex pattern(R"([0-9]{3,4}x[0-9]{3,4}(?:[+-][0-9]+[+-][0-9]+)?)");
  return std::regex_match(text, pattern);
}

// A whole number as the window's toolkit reads one: 0 when it does not fit.
int geometry_number(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// pathlib-like display form: repeated separators and "." parts dropped, no trailing
// separator, "." for an empty path.
std::string display_path(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty()) return ".";
  std::string out;
  if (text.front() == '/') out = "/";
  std::istringstream parts(text);
  std::string part;
  bool first = true;
  // A leading or doubled slash yields an empty part, which is skipped: "/a//b/." starts out as "/"
  // and ends as "/a/b".
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (!first || (!out.empty() && out.back() != '/')) out += '/';
    out += part;
    first = false;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

fs::path preferences_path() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    return fs::path(local) / "Tovrin" / "settings.json";
  }
  return home_folder() / "AppData" / "Local" / "Tovrin" / "settings.json";
}

std::optional<WindowGeometry> parse_window_geometry(const std::string& text) {
  // Groups 3 and 5 hold the edge signs, 4 and 6 the distances, which may carry a minus of their
  // own: "1180x800-5+-8" gives x 5 from the right and y -8 from the top.
  static const std::regex pattern(R"(([0-9]+)x([0-9]+)(?:([+-])(-?[0-9]+)([+-])(-?[0-9]+))?)");
  // A final line end is allowed, as the window always allowed it.
  const std::string whole = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  // The match keeps iterators into `whole`, which therefore has to outlive it.
  std::smatch match;
  if (!std::regex_match(whole, match, pattern)) return std::nullopt;
  WindowGeometry geometry{.width = geometry_number(match[1]), .height = geometry_number(match[2])};
  if (match[3].matched) {
    geometry.place = WindowGeometry::Place{.x = geometry_number(match[4]),
                                           .y = geometry_number(match[6]),
                                           .x_from_right = match[3] == "-",
                                           .y_from_bottom = match[5] == "-"};
  }
  return geometry;
}

GuiPreferences validate_preferences(const nlohmann::json& data) {
  GuiPreferences prefs;
  if (!data.is_object()) return prefs;

  if (auto it = data.find("input_folder"); it != data.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (names_directory(text)) prefs.input_folder = text;
  }
  if (auto it = data.find("output_folder"); it != data.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || names_directory(text)) prefs.output_folder = text;
  }
  if (auto it = data.find("device"); it != data.end() && is_choice(*it, DEVICE_CHOICES)) {
    prefs.device = it->get<std::string>();
  }
  if (auto it = data.find("sampling_strategy");
      it != data.end() && is_choice(*it, STRATEGY_CHOICES)) {
    prefs.sampling_strategy = it->get<std::string>();
  }
  if (auto it = data.find("max_frames"); it != data.end()) {
    // Booleans and fractions are their own JSON types here, so only whole numbers pass.
    if (it->is_number_integer()) {
      bool in_range = false;
      int value = 0;
      // The JSON library parses non-negative whole numbers as unsigned and negative ones as
      // signed, so each is compared in its own 64-bit type before narrowing. Cast to a 32-bit int
      // first, 4294967308 would turn into 12 and pass.
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        in_range = v >= 1 && v <= 100;
        value = static_cast<int>(std::min<std::uint64_t>(v, 100));
      } else {
        const auto v = it->get<std::int64_t>();
        in_range = v >= 1 && v <= 100;
        value = in_range ? static_cast<int>(v) : 0;
      }
      if (in_range) prefs.max_frames = value;
    }
  }
  if (auto it = data.find("window_geometry"); it != data.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (is_geometry(text)) prefs.window_geometry = text;
  }
  return prefs;
}

GuiPreferences load_preferences(const fs::path& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return GuiPreferences{};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return GuiPreferences{};
    text = std::move(buffer).str();
  }
  if (!is_valid_utf8(text)) return GuiPreferences{};
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return GuiPreferences{};
  // With exceptions off, malformed text, including that of an empty file, comes back as a
  // discarded value, which the next line tests.
  const nlohmann::json data = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) return GuiPreferences{};
  return validate_preferences(data);
}

std::string preferences_text(const GuiPreferences& preferences) {
  JsonValue doc = JsonValue::object();
  doc.set("input_folder", preferences.input_folder)
      .set("output_folder", preferences.output_folder)
      .set("device", preferences.device)
      .set("sampling_strategy", preferences.sampling_strategy)
      .set("max_frames", preferences.max_frames)
      .set("window_geometry", preferences.window_geometry);
  std::string text = to_json_text(doc, platform_newline());
  text += platform_newline();
  return text;
}

void save_preferences(const GuiPreferences& preferences, const fs::path& path) {
  std::error_code ec;
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec.value(), "Cannot create " + folder.string() + ": ");
  }
  write_file_atomically(path, preferences_text(preferences),
                        {.permissions = fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read});
  // Earlier versions wrote through "settings.tmp"; one left by an interrupted save goes.
  fs::path legacy_temporary = path;
  legacy_temporary.replace_extension(".tmp");
  // The error code is not looked at: the settings are already written, so a leftover that cannot
  // be removed does not turn the save into a failure.
  fs::remove(legacy_temporary, ec);
}

bool filter_accepts(std::string_view selected_filter, std::string_view status, bool decided) {
  const bool known = std::find(FILTER_CHOICES.begin(), FILTER_CHOICES.end(), selected_filter) !=
                     FILTER_CHOICES.end();
  if (!known || selected_filter == "All") return true;
  // "Errors" goes by the missing decision and ignores the status text, so an undecided row stays
  // out of the class filters even if its status names a class.
  if (selected_filter == "Errors") return !decided;
  return decided && status == selected_filter;
}

ControlStates control_states(bool scanning) {
  // Start and cancel are opposites, so exactly one of them is "normal" in either state. The
  // read-only group returns to "readonly", not "normal", once no scan runs.
  if (scanning) {
    return {{{"configuration", "disabled"},
             {"readonly_configuration", "disabled"},
             {"start", "disabled"},
             {"cancel", "normal"}}};
  }
  return {{{"configuration", "normal"},
           {"readonly_configuration", "readonly"},
           {"start", "normal"},
           {"cancel", "disabled"}}};
}

std::string_view control_state(const ControlStates& states, std::string_view key) {
  for (const auto& [name, state] : states) {
    if (name == key) return state;
  }
  return {};
}

std::pair<bool, std::string> toggle_log_state(bool expanded) {
  // The argument is the state before the click, and the caption names what the next click will do:
  // true gives false and "Show activity log".
  const bool shown = !expanded;
  return {shown, shown ? "Hide activity log" : "Show activity log"};
}

std::pair<bool, std::string> open_local_path(const fs::path& path, const PathOpener& opener) {
  const std::string target = display_path(path);
  const std::string& raw = path.native();
  std::error_code ec;
  const fs::path lookup = raw.empty() ? fs::path(".") : path;
  if (raw.find('\0') != std::string::npos || !fs::exists(lookup, ec)) {
    return {false, "Path does not exist: " + target};
  }
  PathOpener open = opener;
  if (!open) {
    if (!program_on_path("xdg-open"))
      return {false, "Opening files is unavailable on this platform."};
    open = [](const std::string& target) { spawn_detached({"xdg-open", target}); };
  }
  // The canonical form is absolute with links followed, so on POSIX systems the opener's argument
  // starts with a slash and cannot be read as an option. This can still fail if the path vanished
  // after the check above.
  const fs::path resolved = fs::canonical(lookup, ec);
  if (ec) return {false, "Could not open " + target + ": " + ec.message()};
  try {
    open(resolved.string());
  } catch (const OSError& error) {
    return {false, "Could not open " + target + ": " + error.what()};
  } catch (const std::system_error& error) {
    return {false, "Could not open " + target + ": " + error.code().message()};
  }
  return {true, ""};
}

// --- Review of saved results and progress within a clip ---------------------------------------

std::optional<double> evidence_frame_time(const std::string& evidence_frame) {
  // "{stem}_{t:.1f}s.jpg", or "{stem}_{t:.1f}s_{n}.jpg" when two clips shared the name.
  static const std::regex pattern(R"(_([0-9]+\.[0-9])s(?:_[0-9]+)?\.jpg$)");
  const std::string name = fs::path(evidence_frame).filename().string();
  std::smatch match;
  // The pattern is anchored at the end, so a time within the clip's own name is passed over:
  // "a_3.0s_4.0s.jpg" gives 4.0.
  if (!std::regex_search(name, match, pattern)) return std::nullopt;
  // Read without the locale, which may want a decimal comma.
  const std::string number = match[1].str();
  double seconds = 0.0;
  std::from_chars(number.data(), number.data() + number.size(), seconds);
  return seconds;
}

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A file the report names, or its namesake in `folder` when the results were moved since.
std::string found_in(const std::string& named, const fs::path& folder) {
  // A path that still exists wins over a namesake in the folder. When neither is there, the
  // reported path comes back unchanged.
  if (named.empty() || named.find('\0') != std::string::npos || is_file(fs::path(named))) {
    return named;
  }
  const fs::path moved = folder / fs::path(named).filename();
  return is_file(moved) ? moved.string() : named;
}

}  // namespace

VideoScanResult saved_result(const ClipReportRow& row, const fs::path& results_folder) {
  VideoScanResult result{.row = row};
  // A row without a decision keeps its paths as reported and gets no trigger time or confidence
  // from here.
  if (!row.decided()) return result;
  result.row.evidence_frame = found_in(row.evidence_frame, results_folder / "evidence_frames");
  // The status picks the subfolder searched for the clip's copy; a row with another status keeps
  // its video path.
  if (row.status == "Person Detected") {
    result.row.video_path = found_in(row.video_path, results_folder / "flagged_clips");
  } else if (row.status == "Needs Review") {
    result.row.video_path = found_in(row.video_path, results_folder / "needs_review");
  }
  if (!row.evidence_frame.empty()) result.trigger_timestamp = evidence_frame_time(row.evidence_frame);
  result.trigger_confidence = row.strongest_confidence;
  return result;
}

std::string duration_text(double seconds) {
  // The comparison is false for NaN as well as for negative values, so both read "0 s".
  const long long whole = seconds > 0.0 ? static_cast<long long>(seconds) : 0;
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

namespace {

std::string time_left_text(double seconds) {
  if (seconds < 1.0) return "almost done";
  // Cuts to whole seconds, then rounds up to a multiple of the step: 41.7 becomes 41 and then 50.
  const auto up = [](double value, long long step) {
    return (static_cast<long long>(value) + step - 1) / step * step;
  };
  if (seconds < 60.0) return "about " + std::to_string(std::max(10LL, up(seconds, 10))) + " s left";
  // Minutes are rounded up before the unit is chosen, so 3541 s becomes 60 minutes and reads
  // "about 1 h 0 min left", not "about 60 min left".
  const long long minutes = up(seconds, 60) / 60;
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

}  // namespace

std::string clip_progress_text(int frame_number, int frame_budget, int frames_done,
                               double elapsed_seconds, double seconds_at_last_done) {
  if (frame_number < 1) return "";
  const std::string dot = " \u00b7 ";
  std::string text = "Frame " + std::to_string(frame_number);
  // A budget below the current frame number is left out, so the text cannot say "Frame 9 of up to
  // 8".
  if (frame_budget >= frame_number) text += " of up to " + std::to_string(frame_budget);
  text += dot + duration_text(elapsed_seconds) + " elapsed";
  // A pace needs at least one finished frame, which also keeps the division below from a zero
  // divisor; once the budget is used up, nothing remains to estimate.
  if (frames_done > 0 && frame_budget > frames_done && seconds_at_last_done > 0.0) {
    // Every frame costs about what the finished ones did; the one under way has begun.
    const double per_frame = seconds_at_last_done / frames_done;
    // With 2 of 8 frames done at 120 s and 130 s elapsed, the pace is 60 s, so 6 * 60 - 10 = 350 s
    // remain, shown as about 6 min. A slow frame can push the result below zero, which reads
    // "almost done".
    const double left = per_frame * (frame_budget - frames_done) -
                        std::max(0.0, elapsed_seconds - seconds_at_last_done);
    text += dot + time_left_text(left);
  }
  return text;
}

}  // namespace tovrin
