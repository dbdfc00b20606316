/*
 * Turns the record of a scan into JSON text and back, and keeps it as one file in a results
 * folder. Writing goes from ScanState through settings_json and clip_json to a single text that
 * replaces the file; reading parses the text, then pulls out each member through Reader, which
 * checks its type before use. The two directions share no table of members, so a key added or
 * renamed on one side has to change on the other. A state is returned complete or not at all: the
 * first bad member ends the parse with a ValueError. The remaining functions make the values that
 * later scans compare: file fingerprints, settings and the folder's text.
 */
#include "tovrin/scan/scan_state.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tovrin/report/reporting.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/input_file.h"
#include "util/json_writer.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

// Stored under kFormatKey, which also marks the file as a scan state. parse_scan_state accepts
// this number alone, so raising it makes it refuse every file written before.
constexpr int kFormat = 1;
constexpr const char* kFormatKey = "tovrin_scan_state";

using Json = nlohmann::json;

// Typed access to the parsed JSON. Each getter checks the type before it converts, so a wrong type
// is reported by member name instead of as a library exception. `where` is put straight in front
// of the message and therefore ends in a space: "clip 2 " gives clip 2 has no "size".
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  // Marked noreturn because the getters go on to use the value right after a failed check, with no
  // return of their own.
  [[noreturn]] void fail(const std::string& reason) const {
    throw ValueError(std::string(source_) + ": " + reason);
  }

  // The result refers into `object` and is valid only as long as the parsed document is.
  const Json& member(const Json& object, const char* key, const std::string& where) const {
    const auto it = object.find(key);
    if (it == object.end()) fail(where + "has no \"" + key + "\"");
    return *it;
  }
  std::string text(const Json& object, const char* key, const std::string& where = {}) const {
    const Json& v = member(object, key, where);
    if (!v.is_string()) fail(where + "\"" + key + "\" is not a text");
    return v.get<std::string>();
  }
  // Null means no value, but the key itself must be there: a missing one fails in member().
  std::optional<std::string> optional_text(const Json& object, const char* key,
                                           const std::string& where = {}) const {
    const Json& v = member(object, key, where);
    if (v.is_null()) return std::nullopt;
    return text(object, key, where);
  }
  std::int64_t integer(const Json& object, const char* key, const std::string& where = {}) const {
    const Json& v = member(object, key, where);
    // A number written with a fraction or exponent is refused even when its value is whole: 12
    // passes, 12.0 does not.
    if (!v.is_number_integer()) fail(where + "\"" + key + "\" is not a whole number");
    return v.get<std::int64_t>();
  }
  int small_integer(const Json& object, const char* key, const std::string& where = {}) const {
    const std::int64_t v = integer(object, key, where);
    // Both bounds fit a 32-bit int, so the cast below cannot change the value.
    if (v < -1000000000 || v > 1000000000) fail(where + "\"" + key + "\" is out of range");
    return static_cast<int>(v);
  }
  // Whole numbers are accepted too: 2 is read as 2.0.
  double number(const Json& v, const std::string& what) const {
    if (!v.is_number()) fail(what + " is not a number");
    return v.get<double>();
  }
  double number(const Json& object, const char* key, const std::string& where = {}) const {
    return number(member(object, key, where), where + "\"" + key + "\"");
  }
  std::optional<double> optional_number(const Json& object, const char* key,
                                        const std::string& where = {}) const {
    const Json& v = member(object, key, where);
    if (v.is_null()) return std::nullopt;
    return number(v, where + "\"" + key + "\"");
  }
  bool boolean(const Json& object, const char* key, const std::string& where = {}) const {
    const Json& v = member(object, key, where);
    if (!v.is_boolean()) fail(where + "\"" + key + "\" is not true or false");
    return v.get<bool>();
  }

 private:
  // A view, not a copy: the text passed to the constructor must outlive the Reader.
  std::string_view source_;
};

// The reader requires every key set here, sampling_strategy included, which it expects as null
// when there is no strategy.
JsonValue settings_json(const ScanSettings& s) {
  JsonValue o = JsonValue::object();
  o.set("model_name", s.model_name);
  o.set("sampling_strategy", s.sampling_strategy);
  o.set("max_frames", s.max_frames);
  o.set("max_frame_size", s.max_frame_size);
  o.set("motion_interval_seconds", s.motion_interval_seconds);
  o.set("samples_per_second", s.samples_per_second);
  return o;
}

JsonValue clip_json(const ClipState& c) {
  JsonValue o = JsonValue::object();
  o.set("file", c.file_name);
  o.set("size", static_cast<long long>(c.fingerprint.size));
  o.set("modified_ns", static_cast<long long>(c.fingerprint.modified_ns));
  o.set("duration_seconds", c.duration_seconds);
  o.set("elapsed_seconds", c.elapsed_seconds);
  JsonValue times = JsonValue::array();
  for (const double t : c.inference_seconds) times.push(t);
  o.set("inference_seconds", std::move(times));
  o.set("trigger_timestamp", c.trigger_timestamp);
  o.set("trigger_confidence", c.trigger_confidence);
  if (c.cut_short) o.set("cut_short", true);
  return o;
}

}  // namespace

// Uses the error_code overloads so that a failure becomes this program's own error, with the code
// first mapped to its portable equivalent. The time counts from the file clock's epoch, which the
// standard leaves to the implementation, so the value serves for equality checks and not as a
// calendar date.
ClipFingerprint clip_fingerprint(const fs::path& clip) {
  std::error_code ec;
  const auto size = fs::file_size(clip, ec);
  if (ec) throw_os_error(ec.default_error_condition().value(), "Cannot read " + path_text(clip) + ": ");
  const auto modified = fs::last_write_time(clip, ec);
  if (ec) throw_os_error(ec.default_error_condition().value(), "Cannot read " + path_text(clip) + ": ");
  return ClipFingerprint{
      .size = static_cast<std::int64_t>(size),
      .modified_ns = static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch())
              .count())};
}

// Compares field by field and returns at the first mismatch. A field added to ScanSettings needs
// its own check here, or a difference in it comes back as "".
std::string settings_difference(const ScanSettings& was, const ScanSettings& now) {
  auto differ = [](const char* name, const std::string& a, const std::string& b) {
    return std::string(name) + " " + a + ", not " + b;
  };
  // No strategy means fixed-rate sampling, so it is named that way: "strategy fixed-rate, not
  // hybrid".
  auto strategy = [](const std::optional<std::string>& s) { return s ? *s : "fixed-rate"; };
  if (was.model_name != now.model_name) return differ("model", was.model_name, now.model_name);
  if (was.sampling_strategy != now.sampling_strategy) {
    return differ("strategy", strategy(was.sampling_strategy), strategy(now.sampling_strategy));
  }
  if (was.max_frames != now.max_frames) {
    return differ("max_frames", std::to_string(was.max_frames), std::to_string(now.max_frames));
  }
  if (was.max_frame_size != now.max_frame_size) {
    return differ("max_frame_size", std::to_string(was.max_frame_size),
                  std::to_string(now.max_frame_size));
  }
  // Compared exactly, without a tolerance: 0.5 and 0.5001 are different settings.
  if (was.motion_interval_seconds != now.motion_interval_seconds) {
    return differ("motion_interval", format_double(was.motion_interval_seconds),
                  format_double(now.motion_interval_seconds));
  }
  if (was.samples_per_second != now.samples_per_second) {
    return differ("fixed_rate", format_double(was.samples_per_second),
                  format_double(now.samples_per_second));
  }
  return {};
}

std::string scan_state_text(const ScanState& state) {
  JsonValue o = JsonValue::object();
  o.set(kFormatKey, kFormat);
  o.set("input_folder", state.input_folder);
  o.set("shard", state.shard ? JsonValue(shard_text(*state.shard)) : JsonValue());
  o.set("settings", settings_json(state.settings));
  o.set("device", state.device);
  o.set("device_name", state.device_name);
  o.set("finished", state.finished);
  o.set("elapsed_seconds", state.elapsed_seconds);
  o.set("reused_clips", state.reused_clips);
  JsonValue clips = JsonValue::array();
  // Clips are written in vector order and read back in the same order, which keeps them in step
  // with the report's rows.
  for (const ClipState& c : state.clips) clips.push(clip_json(c));
  o.set("clips", std::move(clips));
  return to_json_text(o, "\n") + "\n";
}

ScanState parse_scan_state(std::string_view text, std::string_view source) {
  const Reader r(source);
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    r.fail(std::string("not a readable scan state (") + e.what() + ")");
  }
  if (!doc.is_object() || !doc.contains(kFormatKey)) r.fail("not a Tovrin scan state");
  // Checked before the other members, so a file of another format is reported as such and not as
  // one with missing or mistyped members.
  if (r.integer(doc, kFormatKey) != kFormat) {
    r.fail("scan state format " + doc[kFormatKey].dump() + " is not known to this version");
  }
  ScanState state;
  state.input_folder = r.text(doc, "input_folder");
  if (const auto shard = r.optional_text(doc, "shard")) {
    // parse_shard's own error would not name the state file, so it is replaced by one that does.
    try {
      state.shard = parse_shard(*shard);
    } catch (const ValueError&) {
      r.fail("\"shard\" is not K/N: '" + sanitize_utf8(*shard) + "'");
    }
  }
  const Json& settings = r.member(doc, "settings", {});
  if (!settings.is_object()) r.fail("\"settings\" is not an object");
  const std::string in_settings = "settings ";
  // Braced initialisers run from top to bottom, so with several bad members the first one listed
  // is reported.
  state.settings = ScanSettings{
      .model_name = r.text(settings, "model_name", in_settings),
      .sampling_strategy = r.optional_text(settings, "sampling_strategy", in_settings),
      .max_frames = r.small_integer(settings, "max_frames", in_settings),
      .max_frame_size = r.small_integer(settings, "max_frame_size", in_settings),
      .motion_interval_seconds = r.number(settings, "motion_interval_seconds", in_settings),
      .samples_per_second = r.number(settings, "samples_per_second", in_settings)};
  state.device = r.text(doc, "device");
  state.device_name = r.text(doc, "device_name");
  state.finished = r.boolean(doc, "finished");
  state.elapsed_seconds = r.number(doc, "elapsed_seconds");
  state.reused_clips = r.small_integer(doc, "reused_clips");
  const Json& clips = r.member(doc, "clips", {});
  if (!clips.is_array()) r.fail("\"clips\" is not a list");
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const Json& c = clips[i];
    // Counted from 1 for the reader of the message: clips[0] is "clip 1".
    const std::string where = "clip " + std::to_string(i + 1) + " ";
    if (!c.is_object()) r.fail(where + "is not an object");
    ClipState clip{.file_name = r.text(c, "file", where),
                   .fingerprint = {.size = r.integer(c, "size", where),
                                   .modified_ns = r.integer(c, "modified_ns", where)},
                   .duration_seconds = r.number(c, "duration_seconds", where),
                   .elapsed_seconds = r.number(c, "elapsed_seconds", where),
                   .inference_seconds = {},
                   .trigger_timestamp = r.optional_number(c, "trigger_timestamp", where),
                   .trigger_confidence = r.text(c, "trigger_confidence", where)};
    const Json& times = r.member(c, "inference_seconds", where);
    if (!times.is_array()) r.fail(where + "\"inference_seconds\" is not a list");
    // A bad entry fails the whole state, reported as "clip 3 time is not a number" without its
    // position in the list.
    for (const Json& t : times) clip.inference_seconds.push_back(r.number(t, where + "time"));
    // Absent reads as false, because clip_json leaves the member out unless it is set; a value
    // that is present must still be a boolean.
    if (c.contains("cut_short")) clip.cut_short = r.boolean(c, "cut_short", where);
    state.clips.push_back(std::move(clip));
  }
  return state;
}

// Only NotFoundError becomes "no value". Other read errors and a damaged state pass to the caller,
// so neither can be mistaken for a folder without an earlier scan.
std::optional<ScanState> read_scan_state(const fs::path& results_folder) {
  const fs::path path = results_folder / SCAN_STATE_FILE_NAME;
  std::string text;
  try {
    text = InputFile(path, "Cannot read " + path_text(path) + ": ").read_all();
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
  return parse_scan_state(text, path_text(path));
}

// The text is complete before the file is touched, so a failure while building it leaves the
// earlier state in place.
void write_scan_state(const fs::path& results_folder, const ScanState& state) {
  write_file_atomically(results_folder / SCAN_STATE_FILE_NAME, scan_state_text(state));
}

// Resolves symbolic links in the part of the path that exists, so that different routes to one
// folder give the same text.
std::string state_folder_text(const fs::path& folder) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  // When resolving fails, the path is only tidied as text: "." and ".." are folded, links stay as
  // they are.
  if (ec) full = fs::absolute(folder, ec).lexically_normal();
  // Trailing separators are dropped so that "/data/clips/" and "/data/clips" compare equal; the
  // size check keeps "/" from becoming empty.
  std::string text = path_text(full);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace tovrin
