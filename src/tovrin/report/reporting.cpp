/*
 * Creates the results folders and writes a scan's CSV report and benchmark JSON. row_from_decision
 * flattens a clip's decision into a row, and report_csv_record turns a row into one CR LF
 * terminated line. The one-shot write_report_csv and the growing ReportText both build on the same
 * header and record functions, so equal rows give equal bytes. Each file's text is completed in
 * memory, its parent folder ensured, and only then handed to write_file_atomically.
 */
#include "tovrin/report/reporting.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json_writer.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_fs_error(const std::error_code& ec, const std::string& prefix) {
  // The generic condition carries the errno value on every platform, so the error kind
  // (not found, permission, ...) is chosen the same way everywhere.
  throw_os_error(ec.default_error_condition().value(), prefix);
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_fs_error(ec, "Cannot create folder " + path_text(folder) + ": ");
  // create_directories reports success for an existing file of that name on some
  // platforms; a folder is what the caller needs.
  if (!fs::is_directory(folder, ec)) {
    // ec may hold no error at this point, as the call above succeeded, so the kind is given
    // outright.
    throw_os_error(EEXIST, "Cannot create folder " + path_text(folder) + ": ");
  }
}

void ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "report.csv" has no parent part; it lands in the working folder and
  // there is nothing to create.
  if (parent.empty()) return;
  std::error_code ec;
  // A failed check also falls through to create_folder, which then raises the error with the
  // folder's name.
  if (fs::is_directory(parent, ec)) return;
  create_folder(parent);
}

bool needs_quotes(std::string_view field) {
  // These are the characters the report reader refuses in an unquoted field, so the two must
  // change together.
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Text fields go out as UTF-8 whatever their source: a clip's name (and so its path, and the
// error texts that quote it) may hold bytes that are not UTF-8, and one such byte makes a
// strict reader reject the whole report. Each invalid sequence becomes U+FFFD; the files
// on disk keep their real names.
void append_field(std::string& out, std::string_view raw) {
  const std::string text = sanitize_utf8(raw);
  const std::string_view field = text;
  if (!needs_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  // Quotes inside are doubled: the field a"b goes out as "a""b".
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// Returns a reference to a member, so the result must not outlive this OutputDirs.
const fs::path& OutputDirs::at(std::string_view key) const {
  if (key == "root") return root;
  if (key == "flagged") return flagged;
  if (key == "needs_review") return needs_review;
  if (key == "evidence") return evidence;
  throw std::out_of_range("unknown results folder key: " + std::string(key));
}

OutputDirs create_output_dirs(const fs::path& output_folder) {
  OutputDirs dirs{
      .root = output_folder,
      .flagged = output_folder / FLAGGED_FOLDER_NAME,
      .needs_review = output_folder / NEEDS_REVIEW_FOLDER_NAME,
      .evidence = output_folder / EVIDENCE_FOLDER_NAME,
  };
  // Folders that already exist are accepted, so the same output folder can be used again.
  for (const fs::path* folder : {&dirs.root, &dirs.flagged, &dirs.needs_review, &dirs.evidence}) {
    create_folder(*folder);
  }
  return dirs;
}

// Times are rounded to three decimals, so 12.34567 seconds is reported as 12.346 and the report
// does not hold the full value.
ClipReportRow row_from_decision(const fs::path& video_path, double duration_seconds,
                                const ClipDecision& decision,
                                const std::optional<fs::path>& evidence_frame, std::string error) {
  ClipReportRow row{
      .video_path = path_text(video_path),
      .status = std::string(clip_status_text(decision.status)),
      .duration_seconds = round_half_even(duration_seconds, 3),
      .frames_analysed = decision.frames_analysed,
      .person_votes = decision.person_votes,
      .review_votes = decision.review_votes,
      .evidence_frame = evidence_frame ? path_text(*evidence_frame) : std::string(),
      .strongest_timestamp_seconds = std::nullopt,
      .strongest_confidence = {},
      .description = {},
      .rationale = decision.rationale,
      .error = std::move(error),
  };
  // Only a clip with a present frame has a strongest one; for the others the timestamp stays unset
  // and confidence and description stay empty.
  if (decision.strongest_frame) {
    row.strongest_timestamp_seconds =
        round_half_even(decision.strongest_frame->timestamp_seconds, 3);
    row.strongest_confidence = confidence_text(decision.strongest_frame->confidence());
    row.description = decision.strongest_frame->description;
  }
  return row;
}

std::string report_csv_header() {
  std::string out;
  for (std::size_t i = 0; i < std::size(REPORT_COLUMNS); ++i) {
    if (i > 0) out += ',';
    out += REPORT_COLUMNS[i];
  }
  out += "\r\n";
  return out;
}

// The order of fields here must match REPORT_COLUMNS and the positions the reader's to_row() uses.
// Text goes through append_field for quoting; numbers are written bare.
std::string report_csv_record(const ClipReportRow& row) {
  std::string out;
  out.reserve(256 + row.video_path.size() + row.description.size());
  append_field(out, row.video_path);
  out += ',';
  append_field(out, row.status);
  out += ',';
  out += format_double(row.duration_seconds);
  out += ',';
  out += std::to_string(row.frames_analysed);
  out += ',';
  out += std::to_string(row.person_votes);
  out += ',';
  out += std::to_string(row.review_votes);
  out += ',';
  append_field(out, row.evidence_frame);
  out += ',';
  // Without a timestamp nothing is written, but the comma below still is, so the record keeps its
  // full number of fields and the reader gets an unset value back.
  if (row.strongest_timestamp_seconds) out += format_double(*row.strongest_timestamp_seconds);
  out += ',';
  append_field(out, row.strongest_confidence);
  out += ',';
  append_field(out, row.description);
  out += ',';
  append_field(out, row.rationale);
  out += ',';
  append_field(out, row.error);
  out += "\r\n";
  return out;
}

std::string report_csv_text(const std::vector<ClipReportRow>& rows) {
  std::string out = report_csv_header();
  for (const ClipReportRow& row : rows) out += report_csv_record(row);
  return out;
}

void write_report_csv(const fs::path& path, const std::vector<ClipReportRow>& rows) {
  ensure_parent(path);
  write_file_atomically(path, report_csv_text(rows));
}

// Starting from the header makes a write before the first append a valid report with no rows.
ReportText::ReportText() : text_(report_csv_header()) {}

void ReportText::append(const ClipReportRow& row) {
  // The offset must be taken before the text grows; it is where drop_last() cuts.
  record_starts_.push_back(text_.size());
  text_ += report_csv_record(row);
}

// Cuts the text back to where the last record began: with records starting at 150 and 240, the
// text shrinks to 240 bytes and the next call would cut to 150. Without records it does nothing,
// so the header always stays.
void ReportText::drop_last() {
  if (record_starts_.empty()) return;
  text_.resize(record_starts_.back());
  record_starts_.pop_back();
}

// more_records goes into this file only and is not kept, so a later write without it leaves it
// out. It is appended as it stands and must already be complete record lines.
void ReportText::write(const fs::path& path, std::string_view more_records) const {
  ensure_parent(path);
  // Avoids copying the whole report when there is nothing to add.
  if (more_records.empty()) {
    write_file_atomically(path, text_);
  } else {
    write_file_atomically(path, text_ + std::string(more_records));
  }
}

std::string benchmark_json_text(const Benchmark& benchmark, std::string_view newline) {
  JsonValue object = JsonValue::object();
  object.set("device_name", benchmark.device_name);
  object.set("device_type", benchmark.device_type);
  object.set("model_name", benchmark.model_name);
  object.set("videos_processed", static_cast<long long>(benchmark.videos_processed));
  object.set("video_minutes_processed", benchmark.video_minutes_processed);
  object.set("frames_analysed", static_cast<long long>(benchmark.frames_analysed));
  object.set("total_processing_time_seconds", benchmark.total_processing_time_seconds);
  object.set("average_inference_time_seconds", benchmark.average_inference_time_seconds);
  object.set("approximate_frames_per_second", benchmark.approximate_frames_per_second);
  object.set("note", benchmark.note);
  std::string text = to_json_text(object, newline);
  // The same line ending is used between the lines and after the last one.
  text += newline;
  return text;
}

void write_benchmark_json(const fs::path& path, const Benchmark& benchmark) {
  ensure_parent(path);
  // Unlike the CSV, whose lines end with CR LF everywhere, this file follows the platform's line
  // ending.
  write_file_atomically(path, benchmark_json_text(benchmark, platform_newline()));
}

}  // namespace tovrin
