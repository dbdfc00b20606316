#pragma once
// What a scan leaves in the results folder besides the images and copies: the folder tree,
// one report row per clip, "report.csv" and "benchmark.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/policy/classification.h"
#include "util/path_text.h"

namespace tovrin {

inline constexpr std::string_view REPORT_FILE_NAME = "report.csv";
inline constexpr std::string_view BENCHMARK_FILE_NAME = "benchmark.json";
inline constexpr std::string_view FLAGGED_FOLDER_NAME = "flagged_clips";
inline constexpr std::string_view NEEDS_REVIEW_FOLDER_NAME = "needs_review";
inline constexpr std::string_view EVIDENCE_FOLDER_NAME = "evidence_frames";

// The results tree. `at` looks a folder up by its key: "root", "flagged", "needs_review" or
// "evidence" (std::out_of_range for any other key).
struct OutputDirs {
  std::filesystem::path root;
  std::filesystem::path flagged;
  std::filesystem::path needs_review;
  std::filesystem::path evidence;

  const std::filesystem::path& at(std::string_view key) const;
};

// Creates root, flagged_clips, needs_review and evidence_frames (in that order, with missing
// parents; existing folders are fine). Throws an OSError kind with the platform's text.
OutputDirs create_output_dirs(const std::filesystem::path& output_folder);

// One line of "report.csv"; the field order is the column order.
struct ClipReportRow {
  std::string video_path;
  std::string status;
  double duration_seconds = 0.0;
  int frames_analysed = 0;
  int person_votes = 0;
  int review_votes = 0;
  std::string evidence_frame;
  std::optional<double> strongest_timestamp_seconds;
  std::string strongest_confidence;
  std::string description;
  std::string rationale;
  std::string error;

  // A row with an error text: the benchmark counts only rows without one.
  bool is_error() const { return !error.empty(); }
  // The clip has a decision of its own. A clip whose sampling stopped early (a planned frame
  // that did not decode) is decided on the frames it had and keeps the cause in `error`;
  // only a clip that failed before any frame was analysed (an error row proper, "Needs
  // Review" on 0 frames) has none.
  bool decided() const { return error.empty() || frames_analysed > 0; }
};

// The twelve column headers, in order.
inline constexpr std::string_view REPORT_COLUMNS[] = {
    "video_path",           "status",       "duration_seconds", "frames_analysed",
    "person_votes",         "review_votes", "evidence_frame",   "strongest_timestamp_seconds",
    "strongest_confidence", "description",  "rationale",        "error"};

// Times and durations rounded to 3 decimals (ties to even); the strongest frame's
// observation fills the last columns when there is one.
ClipReportRow row_from_decision(const std::filesystem::path& video_path, double duration_seconds,
                                const ClipDecision& decision,
                                const std::optional<std::filesystem::path>& evidence_frame,
                                std::string error = {});

// One CSV record of a row (or of the header), CR LF included. Fields are quoted only when
// they hold a comma, a double quote, CR or LF.
std::string report_csv_record(const ClipReportRow& row);
std::string report_csv_header();

// The whole report: header, then every row, each record ending in CR LF; UTF-8, no BOM.
std::string report_csv_text(const std::vector<ClipReportRow>& rows);

// Replaces the report with the given rows in one atomic step (util/atomic_file.h), so a
// reader, a crash or a kill never meets a half-written report. Creates the parent folder
// when missing.
void write_report_csv(const std::filesystem::path& path, const std::vector<ClipReportRow>& rows);

// The report held as text between rewrites, so that a scan's rewrite after every clip costs
// one file write and never re-encodes the earlier rows. Writes the same bytes as
// write_report_csv with the same rows.
class ReportText {
 public:
  ReportText();
  void append(const ClipReportRow& row);
  // Forgets the last appended row (a rewrite that failed; the row is recorded otherwise).
  void drop_last();
  const std::string& text() const { return text_; }
  // Replaces the file like write_report_csv; `more_records` (whole CSV records) follow the
  // appended rows.
  void write(const std::filesystem::path& path, std::string_view more_records = {}) const;

 private:
  std::string text_;
  std::vector<std::size_t> record_starts_;
};

inline constexpr const char* BENCHMARK_NOTE =
    "Automated review aid benchmark. Values are recorded from this run only.";

struct Benchmark {
  std::string device_name;
  std::string device_type;
  std::string model_name;
  std::int64_t videos_processed = 0;
  double video_minutes_processed = 0.0;
  std::int64_t frames_analysed = 0;
  double total_processing_time_seconds = 0.0;
  double average_inference_time_seconds = 0.0;
  double approximate_frames_per_second = 0.0;
  std::string note = BENCHMARK_NOTE;
};

// The benchmark as JSON text: two-space indentation, pure ASCII, `newline` after every line.
std::string benchmark_json_text(const Benchmark& benchmark, std::string_view newline);

// Replaces the benchmark file (platform line ends) in one atomic step like the report.
// Creates the parent folder when missing.
void write_benchmark_json(const std::filesystem::path& path, const Benchmark& benchmark);

}  // namespace tovrin
