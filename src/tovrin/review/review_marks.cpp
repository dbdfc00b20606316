/*
 * Reads, edits and writes the review marks of a results folder as one JSON file. load() hands the
 * file's text to parse(), which builds the map; the setters change a copy of an entry and put it
 * back; save() writes what text() makes of the map. Parsing and both setters drop a mark that has
 * neither flag nor note, so an empty map means there is nothing to store. The free functions at
 * the end combine load(), only() and update() for runs that carry marks over.
 */
#include "tovrin/review/review_marks.h"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/input_file.h"
#include "util/json_writer.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormatKey = "tovrin_review_marks";
constexpr int kFormat = 1;

// Why a note (or a note read back) is not one line of text, or "" when it is.
std::string note_problem(std::string_view note) {
  // The limit counts bytes, not characters: 500 two-byte letters fit, 501 do not.
  if (note.size() > REVIEW_NOTE_MAX_BYTES) {
    return "is longer than " + std::to_string(REVIEW_NOTE_MAX_BYTES) + " bytes";
  }
  if (!is_valid_utf8(note)) return "is not UTF-8 text";
  for (const char c : note) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters below 0x20; the cast keeps them at 0x80 and above.
    const auto u = static_cast<unsigned char>(c);
    if (u == '\n' || u == '\r') return "holds a line break";
    if (u < 0x20 || u == 0x7F) return "holds a control character";
  }
  return {};
}

// A clip key is a file name: never empty, never a path that could point elsewhere.
bool plausible_clip_key(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\\') == std::string::npos && key.find('\0') == std::string::npos &&
         is_valid_utf8(key);
}

}  // namespace

std::string review_clip_key(const ClipReportRow& row) { return file_name_text(row.video_path); }

ReviewMarks ReviewMarks::parse(std::string_view text, std::string_view source) {
  // Always throws, so the code after a failed check never runs. The lines below rely on that when
  // they use an iterator or a type just tested.
  const auto fail = [source](const std::string& reason) -> void {
    throw ValueError(std::string(source) + ": " + reason);
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("not valid JSON (") + e.what() + ")");
  }
  if (!json.is_object()) fail("not a JSON object");
  const auto format = json.find(kFormatKey);
  // The type is tested before get(), so a text or 1.0 is refused here. Reading as long long keeps
  // a value like 4294967297 from being cut down to 1 in a 32-bit int.
  if (format == json.end() || !format->is_number_integer() || format->get<long long>() != kFormat) {
    fail(std::string("not a Tovrin review marks file (\"") + kFormatKey + "\": " +
         std::to_string(kFormat) + " missing)");
  }
  const auto clips = json.find("clips");
  if (clips == json.end() || !clips->is_array()) fail("\"clips\" is not a list");

  ReviewMarks marks;
  // Names already met, kept apart from the marks because a blank entry is not stored there and its
  // repetition would go unnoticed.
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const nlohmann::json& entry : *clips) {
    const std::string where = "clip " + std::to_string(++index) + " ";
    if (!entry.is_object()) fail(where + "is not an object");
    const auto clip = entry.find("clip");
    if (clip == entry.end() || !clip->is_string()) fail(where + "has no \"clip\" name");
    const std::string key = clip->get<std::string>();
    if (!plausible_clip_key(key)) fail(where + "is not named by a file name");
    if (!seen.insert(key).second) fail(where + "repeats " + json_quote(key));
    const auto reviewed = entry.find("reviewed");
    if (reviewed == entry.end() || !reviewed->is_boolean()) {
      fail(where + "\"reviewed\" is not true or false");
    }
    ReviewMark mark{.reviewed = reviewed->get<bool>(), .note = {}};
    // A missing note is accepted and stays empty, while a null one is refused.
    if (const auto note = entry.find("note"); note != entry.end()) {
      if (!note->is_string()) fail(where + "\"note\" is not a text");
      mark.note = note->get<std::string>();
      if (const std::string problem = note_problem(mark.note); !problem.empty()) {
        fail(where + "\"note\" " + problem);
      }
    }
    if (mark.reviewed || !mark.note.empty()) marks.marks_.emplace(key, std::move(mark));
  }
  return marks;
}

ReviewMarks ReviewMarks::load(const fs::path& results_folder) {
  const fs::path path = results_folder / REVIEW_MARKS_FILE_NAME;
  std::string text;
  try {
    text = InputFile(path, "Cannot read " + path_text(path) + ": ").read_all();
  } catch (const NotFoundError&) {
    // Only a missing file counts as no marks. Other read errors pass to the caller, so marks that
    // merely could not be read are not taken for an empty set.
    return {};
  }
  return parse(text, path_text(path));
}

// The map is sorted, so equal marks give equal text in whatever order they were made.
std::string ReviewMarks::text() const {
  JsonValue clips = JsonValue::array();
  for (const auto& [key, mark] : marks_) {
    JsonValue entry = JsonValue::object();
    entry.set("clip", key);
    entry.set("reviewed", mark.reviewed);
    entry.set("note", mark.note);
    clips.push(std::move(entry));
  }
  JsonValue root = JsonValue::object();
  root.set(kFormatKey, kFormat);
  root.set("clips", std::move(clips));
  return to_json_text(root, "\n") + "\n";
}

void ReviewMarks::save(const fs::path& results_folder) const {
  const fs::path path = results_folder / REVIEW_MARKS_FILE_NAME;
  if (marks_.empty()) {
    std::error_code ec;
    // remove() returns false without an error when the file is already gone, so saving an empty
    // set twice is fine; only a real failure throws.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      throw_os_error(ec.value(), "Cannot remove " + path_text(path) + ": ");
    }
    return;
  }
  write_file_atomically(path, text());
}

ReviewMark ReviewMarks::mark(std::string_view clip_key) const {
  // The map's default ordering cannot look up a string_view, hence the temporary string. The
  // caller gets a copy, so changing it leaves the set alone until it is stored again.
  const auto it = marks_.find(std::string(clip_key));
  return it == marks_.end() ? ReviewMark{} : it->second;
}

void ReviewMarks::set_reviewed(std::string_view clip_key, bool reviewed) {
  ReviewMark mark = this->mark(clip_key);
  mark.reviewed = reviewed;
  // Clearing the flag keeps an entry that still has a note. Without one the entry goes, and
  // erasing an absent key does nothing.
  if (!mark.reviewed && mark.note.empty()) {
    marks_.erase(std::string(clip_key));
  } else {
    marks_[std::string(clip_key)] = std::move(mark);
  }
}

bool ReviewMarks::toggle_reviewed(const ClipReportRow& row) {
  const bool now = !reviewed(row);
  set_reviewed(row, now);
  return now;
}

void ReviewMarks::set_note(std::string_view clip_key, std::string_view note) {
  // Trimming comes first, so surrounding space does not count towards the byte limit. The check
  // then throws before the map is touched.
  const std::string trimmed = strip_unicode_space(note);
  if (const std::string problem = note_problem(trimmed); !problem.empty()) {
    throw ValueError("The note " + problem + ": a note is one line of text.");
  }
  ReviewMark mark = this->mark(clip_key);
  mark.note = trimmed;
  if (!mark.reviewed && mark.note.empty()) {
    marks_.erase(std::string(clip_key));
  } else {
    marks_[std::string(clip_key)] = std::move(mark);
  }
}

ReviewCounts ReviewMarks::counts(const std::vector<ClipReportRow>& rows) const {
  ReviewCounts counts;
  // The conditional picks the counter to raise, so the two add up to the number of rows.
  for (const ClipReportRow& row : rows) ++(reviewed(row) ? counts.reviewed : counts.unreviewed);
  return counts;
}

ReviewMarks ReviewMarks::only(const std::vector<std::string>& clip_keys) const {
  ReviewMarks kept;
  for (const std::string& key : clip_keys) {
    // Clips without a mark are skipped, and a key listed twice is inserted once.
    if (const auto it = marks_.find(key); it != marks_.end()) kept.marks_.insert(*it);
  }
  return kept;
}

void ReviewMarks::update(const ReviewMarks& other) {
  // Marks are replaced whole, not joined: an incoming reviewed mark without a note also drops the
  // note held here.
  for (const auto& [key, mark] : other.marks_) marks_[key] = mark;
}

ReviewMarks review_marks_of_kept_clips(const fs::path& results_folder,
                                       const std::vector<std::string>& kept_clip_keys) {
  // Returning before load() also means that a damaged marks file does not stop a fresh scan.
  if (kept_clip_keys.empty()) return {};
  return ReviewMarks::load(results_folder).only(kept_clip_keys);
}

ReviewMarks merged_review_marks(const fs::path& output_folder,
                                const std::vector<fs::path>& part_folders,
                                const std::vector<std::string>& clip_keys) {
  ReviewMarks merged;
  // The order decides who wins: a later part replaces an earlier one's mark for the same clip, and
  // the output folder, read last, replaces both.
  for (const fs::path& part : part_folders) merged.update(ReviewMarks::load(part).only(clip_keys));
  std::error_code ec;
  // The output folder may not exist yet; with the error code, a failed test counts as no folder
  // instead of throwing.
  if (fs::is_directory(output_folder, ec)) {
    merged.update(ReviewMarks::load(output_folder).only(clip_keys));
  }
  return merged;
}

}  // namespace tovrin
