#pragma once
// The operator's own marks on a results folder: per clip a "reviewed" flag and an optional
// one-line note, kept in a small file of Tovrin's own beside report.csv (the report itself is
// never touched). Clips are known by their file name as the report shows it, never by an
// absolute path, so the marks stay with the folder when it is moved, copied or zipped.
//
// The window loads the marks with the folder, toggles and annotates rows, and saves after
// every change (each save is one atomic replace); a scan that resumes and a merge carry the
// marks of the clips they keep.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/report/reporting.h"

namespace tovrin {

inline constexpr std::string_view REVIEW_MARKS_FILE_NAME = "review_marks.json";
// A note is one line of text; longer ones are refused rather than cut.
inline constexpr std::size_t REVIEW_NOTE_MAX_BYTES = 1000;

struct ReviewMark {
  bool reviewed = false;
  std::string note;  // one line, may be empty

  bool operator==(const ReviewMark&) const = default;
};

struct ReviewCounts {
  int reviewed = 0;
  int unreviewed = 0;
};

// The key of a report row's clip: the file name of its `video_path` (UTF-8 as the report
// shows it). A results folder holds one scan of one folder, so names are unique in it.
std::string review_clip_key(const ClipReportRow& row);

class ReviewMarks {
 public:
  ReviewMarks() = default;

  // The marks of a results folder; no file means no marks yet. A damaged file throws
  // ValueError "{file}: {reason}" (one line) and is left as it is; an unreadable one the
  // OSError kind.
  static ReviewMarks load(const std::filesystem::path& results_folder);
  // The file's text; `source` names it in messages. Accepts only what text() writes (any
  // member order, unknown members ignored); anything else throws ValueError.
  static ReviewMarks parse(std::string_view text, std::string_view source);

  // Pure-ASCII JSON, two-space indentation, clips in key order.
  std::string text() const;
  // Replaces the folder's file in one atomic step; with no marks left the file is removed,
  // so a folder nobody has reviewed carries no file.
  void save(const std::filesystem::path& results_folder) const;

  // The mark of a clip (unreviewed without a note when it has none).
  ReviewMark mark(std::string_view clip_key) const;
  ReviewMark mark(const ClipReportRow& row) const { return mark(review_clip_key(row)); }
  bool reviewed(const ClipReportRow& row) const { return mark(row).reviewed; }

  void set_reviewed(std::string_view clip_key, bool reviewed);
  void set_reviewed(const ClipReportRow& row, bool reviewed) {
    set_reviewed(review_clip_key(row), reviewed);
  }
  // Flips the flag and returns the new value.
  bool toggle_reviewed(const ClipReportRow& row);
  // Surrounding white space is dropped. A line break, another control character, bytes that
  // are not UTF-8 or more than REVIEW_NOTE_MAX_BYTES throw ValueError and change nothing.
  void set_note(std::string_view clip_key, std::string_view note);
  void set_note(const ClipReportRow& row, std::string_view note) {
    set_note(review_clip_key(row), note);
  }

  // Reviewed and unreviewed among these rows (marks of clips not among them do not count).
  ReviewCounts counts(const std::vector<ClipReportRow>& rows) const;
  // Only the marks of these clips.
  ReviewMarks only(const std::vector<std::string>& clip_keys) const;
  // Takes over every mark of `other`, replacing this one's for the same clips.
  void update(const ReviewMarks& other);

  bool empty() const { return marks_.empty(); }
  const std::map<std::string, ReviewMark>& all() const { return marks_; }

 private:
  // Clips whose mark is neither reviewed nor annotated are not stored.
  std::map<std::string, ReviewMark> marks_;
};

// The marks a scan keeps when it takes over the rows of `kept_clip_keys` from the folder's
// earlier scan: those clips' marks, read from the folder (ValueError for a damaged file).
// Without kept clips nothing is read: a fresh scan replaces every row and every mark.
ReviewMarks review_marks_of_kept_clips(const std::filesystem::path& results_folder,
                                       const std::vector<std::string>& kept_clip_keys);

// The marks of a merged folder: each part's marks of its clips, then the marks already made
// in the merged folder itself (a merge run again keeps the review done there). Every file is
// read before anything is written; a damaged one throws ValueError.
ReviewMarks merged_review_marks(const std::filesystem::path& output_folder,
                                const std::vector<std::filesystem::path>& part_folders,
                                const std::vector<std::string>& clip_keys);

}  // namespace tovrin
