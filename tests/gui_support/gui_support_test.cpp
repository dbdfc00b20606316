/*
 * Checks the rules behind the window without opening one: where settings live, which values are
 * accepted, how they are written and read back, how geometry text is parsed, and which results,
 * control states and paths the view works with. Settings are tested in stages, first validation of
 * parsed JSON, then loading from disk, then saving followed by loading. Most tests are tables of
 * input and expected output, so a new rule usually needs just a new row. Files are created inside
 * a TempFolder, and opening a path goes through a callback, so no real program is started.
 */
#include "tovrin/desktop/gui_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_folder.h"
#include "util/errors.h"

namespace tovrin {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempFolder;

// Binary mode keeps line ends as they are, which the byte-exact comparisons need. A file that
// cannot be opened gives an empty string instead of an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes can be read back as soon as the function returns. A failed write is not reported.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Preferences, PathFromLocalAppDataOrHome) {
  EnvGuard env;
  env.set("LOCALAPPDATA", "/data/local");
  EXPECT_EQ(preferences_path(), fs::path("/data/local/Tovrin/settings.json"));
  env.set("HOME", "/home/operator");
  // An empty LOCALAPPDATA is treated like one that is not set: both lead to the folder under HOME.
  // Using the empty value as it is would give a path at the root of the disk.
  for (const std::optional<std::string>& local : {std::optional<std::string>(""),
                                                   std::optional<std::string>()}) {
    env.set("LOCALAPPDATA", local);
    EXPECT_EQ(preferences_path(), fs::path("/home/operator/AppData/Local/Tovrin/settings.json"));
  }
}

TEST(Preferences, EachFieldFallsBackOnItsOwn) {
  TempFolder dir;
  const std::string folder = dir.path().string();
  const std::string deleted = (dir.path() / "gone").string();
  // One row puts a single value into a single field. The expected value is what that field holds
  // after validation, either the value itself or the default.
  struct Case {
    const char* field;
    nlohmann::json value;
    nlohmann::json expected;
  };
  // Values are never converted or repaired: 20.0, true and "12" are all refused as max_frames, and
  // 18446744073709551615 must not wrap round into the range 1 to 100. The path with a zero byte
  // would look like the existing folder to code that stops reading there. The "1180x800" expected
  // for "1180x800+10" is the default and not the text cut short, as "99x800" gives the same. Sides
  // need three or four digits.
  const std::vector<Case> cases = {
      {"input_folder", folder, folder},
      {"input_folder", deleted, ""},
      {"input_folder", 3, ""},
      {"input_folder", folder + std::string(1, '\0') + "x", ""},
      {"output_folder", "", ""},
      {"output_folder", folder, folder},
      {"output_folder", deleted, ""},
      {"device", "GPU", "GPU"},
      {"device", "CPU", "CPU"},
      {"device", "gpu", "Auto"},
      {"device", nlohmann::json::array({"GPU"}), "Auto"},
      {"device", nlohmann::json::object({{"GPU", 1}}), "Auto"},
      {"sampling_strategy", "Motion", "Motion"},
      {"sampling_strategy", "Uniform", "Uniform"},
      {"sampling_strategy", "uniform", "Hybrid"},
      {"max_frames", 1, 1},
      {"max_frames", 100, 100},
      {"max_frames", 0, 12},
      {"max_frames", 101, 12},
      {"max_frames", -5, 12},
      {"max_frames", 20.0, 12},
      {"max_frames", true, 12},
      {"max_frames", "12", 12},
      {"max_frames", nlohmann::json::parse("18446744073709551615"), 12},
      {"window_geometry", "1180x800+10+20", "1180x800+10+20"},
      {"window_geometry", "1180x800-10+20", "1180x800-10+20"},
      {"window_geometry", "999x9999", "999x9999"},
      {"window_geometry", "1180x800+10", "1180x800"},
      {"window_geometry", "99x800", "1180x800"},
      {"window_geometry", "10000x800", "1180x800"},
      {"window_geometry", "1180x800+-8+-8", "1180x800"},
      {"window_geometry", "1180X800", "1180x800"},
      {"window_geometry", "1180x800\n", "1180x800"},
      {"window_geometry", "\xd9\xa1\xd9\xa1\xd9\xa1x800", "1180x800"},  // Arabic-Indic digits
  };
  const GuiPreferences defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    // The other fields carry accepted, non-default values and must survive.
    nlohmann::json data = {{"input_folder", folder}, {"output_folder", folder},
                           {"device", "CPU"},        {"sampling_strategy", "Uniform"},
                           {"max_frames", 40},       {"window_geometry", "1200x900"}};
    // Only the field under test is overwritten. For device = "gpu" the result must be "Auto" and
    // not the "CPU" set above, which proves that the fallback is the default.
    data[c.field] = c.value;
    const GuiPreferences prefs = validate_preferences(data);
    const nlohmann::json got = {{"input_folder", prefs.input_folder},
                                {"output_folder", prefs.output_folder},
                                {"device", prefs.device},
                                {"sampling_strategy", prefs.sampling_strategy},
                                {"max_frames", prefs.max_frames},
                                {"window_geometry", prefs.window_geometry}};
    for (const auto& [key, value] : got.items()) {
      // The changed field is compared with the expected value of the row, the other five with what
      // was put in. One bad field that reset its neighbours would fail here under the neighbour's
      // name.
      EXPECT_EQ(value, key == c.field ? c.expected : data[key]) << key;
    }
  }
}

TEST(Preferences, LoadGivesDefaultsForAnythingUnreadable) {
  TempFolder dir;
  const fs::path file = dir.path() / "settings.json";
  const GuiPreferences defaults;
  EXPECT_EQ(load_preferences(file), defaults);  // missing
  // Each text spoils the file as a whole: not an object, empty, cut off, led by a byte order mark,
  // not valid UTF-8, or holding NaN, which JSON does not have. Several also carry a good "device":
  // "CPU", and this must not come through, unlike a single bad value in a readable file.
  const std::vector<std::string> bad = {
      "[1, 2]",
      "null",
      "",
      "{\"device\": \"CPU\"",
      "\xEF\xBB\xBF{\"device\": \"CPU\"}",
      "{\"device\": \"CPU\", \"input_folder\": \"\xff\"}",
      "{\"max_frames\": NaN}",
  };
  for (const std::string& bytes : bad) {
    SCOPED_TRACE(bytes);
    write_bytes(file, bytes);
    EXPECT_EQ(load_preferences(file), defaults);
  }
  EXPECT_EQ(load_preferences(dir.path()), defaults);  // a folder, not a file
  // A readable file may be incomplete or hold keys nobody knows. Missing fields take their
  // defaults and "unknown" is ignored, so only the two named fields differ from a default
  // GuiPreferences.
  write_bytes(file, "{\"device\": \"CPU\", \"max_frames\": 7, \"unknown\": 1}");
  GuiPreferences expected;
  expected.device = "CPU";
  expected.max_frames = 7;
  EXPECT_EQ(load_preferences(file), expected);
}

TEST(Preferences, DefaultFileIsByteExactAndRoundTrips) {
  TempFolder dir;
  // Neither "nested" nor "Tovrin" exists yet, so the save has to create both folders before it can
  // write.
  const fs::path file = dir.path() / "nested" / "Tovrin" / "settings.json";
  save_preferences(GuiPreferences{}, file);
  // The text fixes the order of the keys, the indent of two spaces and the newline at the end. A
  // new preference field changes this text and has to be added here.
  EXPECT_EQ(read_bytes(file),
            "{\n"
            "  \"input_folder\": \"\",\n"
            "  \"output_folder\": \"\",\n"
            "  \"device\": \"Auto\",\n"
            "  \"sampling_strategy\": \"Hybrid\",\n"
            "  \"max_frames\": 12,\n"
            "  \"window_geometry\": \"1180x800\"\n"
            "}\n");
  EXPECT_FALSE(fs::exists(file.parent_path() / "settings.tmp"));
  EXPECT_EQ(load_preferences(file), GuiPreferences{});

  // A leftover temporary file from an interrupted save is simply replaced.
  write_bytes(file.parent_path() / "settings.tmp", "garbage");
  // The name combines a letter outside ASCII, quotes and a backslash, the characters that need
  // escaping in the file. The folder is really created, since loading would replace a missing one
  // with "" and the round trip would fail.
  const fs::path folder = dir.path() / "caf\xc3\xa9 \"q\"\\";
  fs::create_directories(folder);
  GuiPreferences prefs{.input_folder = folder.string(),
                       .output_folder = "",
                       .device = "GPU",
                       .sampling_strategy = "Motion",
                       .max_frames = 100,
                       .window_geometry = "1180x800-10+20"};
  save_preferences(prefs, file);
  const std::string text = read_bytes(file);
  EXPECT_NE(text.find("caf\\u00e9 \\\"q\\\"\\\\\""), std::string::npos) << text;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_FALSE(fs::exists(file.parent_path() / "settings.tmp"));
  EXPECT_EQ(load_preferences(file), prefs);
}

TEST(Preferences, SaveWritesValuesUncheckedAndReportsOsErrors) {
  TempFolder dir;
  const fs::path file = dir.path() / "settings.json";
  GuiPreferences odd{.input_folder = "/no/such",
                     .output_folder = "x",
                     .device = "gpu",
                     .sampling_strategy = "?",
                     .max_frames = 0,
                     .window_geometry = "1x1"};
  // Saving does not validate, so even values that loading would refuse reach the file. The limits
  // are applied on the way in, by the load at the end of this test, which turns the 0 into 12.
  save_preferences(odd, file);
  EXPECT_NE(read_bytes(file).find("\"max_frames\": 0,"), std::string::npos);

  // A file where the folder should be: the save fails with an OS error and leaves the
  // previous settings file untouched.
  const fs::path blocker = dir.path() / "blocker";
  write_bytes(blocker, "x");
  EXPECT_THROW(save_preferences(GuiPreferences{}, blocker / "settings.json"), OSError);
  EXPECT_EQ(load_preferences(file).max_frames, 12);  // "0" is not acceptable on load
}

// Carries just what the filter test needs from a row, so results can be made up without a scan.
struct FakeRow {
  std::string status;
  std::string error;
  int frames_analysed = 0;
  // A row counts as decided when it has no error, or when some frames were analysed before the
  // error. "decode failed" with 0 frames is undecided; "sampling stopped" with 3 frames is
  // decided.
  bool decided() const { return error.empty() || frames_analysed > 0; }
};
// The id is the position in the test's list. It tells apart results with equal status and shows
// that filtering keeps their order.
struct FakeResult {
  FakeRow row;
  int id;
};

// The window's size and place from the settings text: what the window is resized and moved
// to, and nothing for text of another shape.
TEST(Preferences, WindowGeometryText) {
  // Reading is more lenient than validation: the trailing newline and the "+-5" offset are
  // accepted here, while validate_preferences replaces such texts with the default. A lone offset
  // is refused in both places, so a position has both coordinates or is absent.
  const struct {
    const char* text;
    std::optional<std::string> read;  // "w h", then "x y" with R/B for a far-edge offset
  } cases[] = {
      {"1180x800", "1180 800"},
      {"1180x800+10+20", "1180 800 10 20"},
      {"1180x800-10-20", "1180 800 R10 B20"},
      {"900x700+-5+0", "900 700 -5 0"},
      {"1180x800\n", "1180 800"},
      {"1180x800+99999999999+5", "1180 800 0 5"},  // too large for an int: 0
      {"1180x800+10", std::nullopt},
      {"1180X800", std::nullopt},
      {" 1180x800", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<WindowGeometry> g = parse_window_geometry(c.text);
    std::optional<std::string> read;
    // The parsed value is flattened into one string so that a single comparison covers every part.
    // "1180x800-10-20" becomes "1180 800 R10 B20", while "+-5" stays a plain -5, a distance from
    // the left edge that happens to be negative. Text that does not parse leaves the string unset,
    // which matches std::nullopt.
    if (g) {
      read = std::to_string(g->width) + " " + std::to_string(g->height);
      if (g->place) {
        *read += std::string(" ") + (g->place->x_from_right ? "R" : "") +
                 std::to_string(g->place->x) + " " + (g->place->y_from_bottom ? "B" : "") +
                 std::to_string(g->place->y);
      }
    }
    EXPECT_EQ(read, c.read) << c.text;
  }
}

TEST(ViewRules, FilterResults) {
  const std::vector<FakeResult> results = {
      {{"Person Detected", ""}, 0},    {{"Needs Review", ""}, 1},
      {{"No Person Detected", ""}, 2}, {{"Needs Review", "decode failed"}, 3},
      {{"Person Detected", ""}, 4},
      // Decided on the frames it had before its sampling stopped: listed under its class.
      {{"No Person Detected", "sampling stopped: Could not decode selected frame", 3}, 5},
  };
  struct Case {
    const char* filter;
    std::vector<int> ids;
  };
  // Result 3 has the status "Needs Review" but failed without a frame, so it is listed under
  // "Errors" alone. Names are matched exactly, and an unknown one such as "person detected" hides
  // nothing.
  const std::vector<Case> cases = {
      {"All", {0, 1, 2, 3, 4, 5}}, {"Person Detected", {0, 4}},
      {"Needs Review", {1}},       {"No Person Detected", {2, 5}},
      {"Errors", {3}},             {"person detected", {0, 1, 2, 3, 4, 5}},
      {"", {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<int> ids;
    for (const FakeResult& r : filter_results(results, c.filter)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.filter;
  }
  // The first three results have no error. A known filter without matches must give an empty list
  // and not fall back to showing everything, as an unknown name does.
  const std::vector<FakeResult> clean(results.begin(), results.begin() + 3);
  EXPECT_TRUE(filter_results(clean, "Errors").empty());
}

TEST(ViewRules, ControlStatesAndLogToggle) {
  const ControlStates scanning = control_states(true);
  const ControlStates idle = control_states(false);
  const std::vector<std::string_view> keys = {"configuration", "readonly_configuration", "start",
                                              "cancel"};
  const std::vector<std::string_view> scanning_values = {"disabled", "disabled", "disabled",
                                                         "normal"};
  const std::vector<std::string_view> idle_values = {"normal", "readonly", "normal", "disabled"};
  // The states are compared by position, so the order of the entries is part of what is tested,
  // along with their names and values. Scanning leaves only "cancel" usable; idle reverses that.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(scanning[i].first, keys[i]);
    EXPECT_EQ(idle[i].first, keys[i]);
    EXPECT_EQ(scanning[i].second, scanning_values[i]);
    EXPECT_EQ(idle[i].second, idle_values[i]);
  }
  EXPECT_EQ(control_state(idle, "readonly_configuration"), "readonly");
  // The argument is whether the log is shown now. The answer holds the new state and the caption
  // for the next click: a hidden log becomes shown, and its button then offers to hide it.
  EXPECT_EQ(toggle_log_state(false), std::make_pair(true, std::string("Hide activity log")));
  EXPECT_EQ(toggle_log_state(true), std::make_pair(false, std::string("Show activity log")));
}

TEST(ViewRules, OpenLocalPath) {
  TempFolder dir;
  const fs::path file = dir.path() / "clip.mp4";
  write_bytes(file, "x");
  std::vector<std::string> opened;
  // This opener only notes the path it is given, so the test can see what would have been opened,
  // and that nothing was.
  const PathOpener record = [&](const std::string& p) { opened.push_back(p); };

  const fs::path missing = dir.path() / "gone.mp4";
  // The slash added to the path is missing from the expected message, so the path is tidied before
  // it is reported. The existence check comes before the opener is called, which the empty list
  // confirms.
  auto result = open_local_path(missing.string() + "/", record);
  EXPECT_EQ(result, std::make_pair(false, "Path does not exist: " + missing.string()));
  EXPECT_TRUE(opened.empty());

  // A relative path with "." and ".." parts is opened resolved and absolute.
  result = open_local_path(dir.path() / "." / ".." / dir.path().filename() / "clip.mp4", record);
  EXPECT_EQ(result, std::make_pair(true, std::string()));
  // This has to stop the test when it fails, because calling back() on an empty vector is
  // undefined.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back(), fs::canonical(file).string());

  // An empty text names the working folder.
  result = open_local_path("", record);
  EXPECT_TRUE(result.first);
  EXPECT_EQ(opened.back(), fs::current_path().string());

  // An exception from the opener must not reach the caller. It becomes a false result whose
  // message joins the path and the text of the exception.
  const PathOpener refuse = [](const std::string&) { throw PermissionError("Permission denied"); };
  result = open_local_path(file, refuse);
  EXPECT_EQ(result,
            std::make_pair(false, "Could not open " + file.string() + ": Permission denied"));
}

}  // namespace
}  // namespace tovrin
