/*
 * Parses report text strictly, in a single forward pass, and returns either every row or an
 * exception. rows() compares the header byte for byte with report_csv_header(), then for each
 * record lets record() collect fields from field() and to_row() convert them by column position.
 * These steps share one cursor: pos_ is the next unread byte and line_ its physical line, so
 * whatever consumes a line feed must also advance line_. The first deviation goes through fail(),
 * which throws a ValueError with the source and line.
 */
#include "tovrin/report/report_reader.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "tovrin/policy/classification.h"
#include "util/errors.h"
#include "util/input_file.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kColumns = std::size(REPORT_COLUMNS);

// Shows a field in a message: bounded, and without the line breaks that would split the
// one-line message.
std::string shown(std::string_view field) {
  std::string out;
  for (const char c : field.substr(0, 40)) out += (c == '\r' || c == '\n') ? ' ' : c;
  if (field.size() > 40) out += "...";
  return out;
}

class Parser {
 public:
  // Keeps views only: the text and the source name must outlive the parser. The rows it returns
  // own their strings.
  Parser(std::string_view text, std::string_view source) : text_(text), source_(source) {}

  std::vector<ClipReportRow> rows() {
    // Spreadsheets save UTF-8 text with a byte-order mark in front; it is no part of the
    // first column's name.
    if (text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      text_.remove_prefix(kByteOrderMark.size());
    }
    if (text_.empty()) throw ValueError(std::string(source_) + ": the file is empty");
    const std::string header = report_csv_header();
    // The expected header includes its CR LF, so a wrong line ending fails here too;
    // header_difference() then works out which part differs.
    if (text_.substr(0, header.size()) != header) fail(1, header_difference());
    pos_ = header.size();
    line_ = 2;
    std::vector<ClipReportRow> out;
    while (pos_ < text_.size()) {
      const std::size_t record_line = line_;
      out.push_back(to_row(record(), record_line));
    }
    return out;
  }

 private:
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  // Why the first line is not a report's header, naming the first column that differs: the
  // whole expected header is too long to read in a message box.
  std::string header_difference() const {
    std::string_view line = text_.substr(0, text_.find('\n'));
    // True only when a line feed was found and no CR stands before it; a text without any line
    // feed is treated as cut short instead.
    const bool lf_alone = line.size() < text_.size() && (line.empty() || line.back() != '\r');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string foreign = "the header is not a Tovrin report's: ";
    std::size_t start = 0;
    for (std::size_t i = 0; i < kColumns; ++i) {
      const std::string column = "column " + std::to_string(i + 1);
      const std::string wanted = "'" + std::string(REPORT_COLUMNS[i]) + "'";
      // After the last name, start is one past the end of the line: for "a,b" (3 characters) it
      // becomes 4. A trailing comma leaves start equal to the size, which counts as a column with
      // an empty name, not a missing one.
      if (start > line.size()) {
        return foreign + column + " is missing (a report's is " + wanted + ")";
      }
      const std::size_t comma = std::min(line.find(',', start), line.size());
      const std::string_view name = line.substr(start, comma - start);
      if (name != REPORT_COLUMNS[i]) {
        return foreign + column + " is '" + shown(name) + "', not " + wanted;
      }
      start = comma + 1;
    }
    // All expected names matched, so a start still within the line means that a comma followed the
    // last one.
    if (start <= line.size()) {
      const std::string_view extra = line.substr(start, line.find(',', start) - start);
      return foreign + "column " + std::to_string(kColumns + 1) + " ('" + shown(extra) +
             "') is one more than a report's " + std::to_string(kColumns);
    }
    // With every name right and none to spare, only the line ending can be at fault.
    if (lf_alone) return "the header line ends with LF alone (report lines end with CR LF)";
    return "the header does not end with CR LF (was the file cut short?)";
  }

  [[noreturn]] void fail(std::size_t line, const std::string& reason) const {
    throw ValueError(std::string(source_) + ", line " + std::to_string(line) + ": " + reason);
  }

  // One record's fields, up to and including its CR LF.
  std::vector<std::string> record() {
    const std::size_t start_line = line_;
    std::vector<std::string> fields;
    for (;;) {
      fields.push_back(field());
      // Every record must be closed by CR LF, so reaching the end of the text here means the last
      // one is incomplete.
      if (pos_ >= text_.size()) {
        fail(start_line, "the last record does not end with CR LF (was the file cut short?)");
      }
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        // Checked at the comma, before another field is read, so an overlong record stops at once
        // instead of growing the vector.
        if (fields.size() >= kColumns) {
          fail(start_line, "more than " + std::to_string(kColumns) + " fields");
        }
        continue;
      }
      // field() stops only at a comma or a full CR LF.
      pos_ += 2;
      ++line_;
      break;
    }
    // to_row() indexes the fields without checking, so exactly kColumns of them must leave here.
    if (fields.size() != kColumns) {
      fail(start_line, "expected " + std::to_string(kColumns) + " fields, found " +
                           std::to_string(fields.size()));
    }
    return fields;
  }

  std::string field() {
    std::string out;
    // A quote opens a quoted field only as its very first character.
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t open_line = line_;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) fail(open_line, "a quoted field is never closed");
        const char c = text_[pos_++];
        // Line breaks inside quotes belong to the value but still count as physical lines; a CR
        // does not count.
        if (c == '\n') ++line_;
        if (c != '"') {
          out += c;
        } else if (pos_ < text_.size() && text_[pos_] == '"') {
          // A doubled quote stands for one: "a""b" reads as a"b. A quote followed by anything else
          // closes the field.
          out += '"';
          ++pos_;
        } else {
          break;
        }
      }
      // The end of the text is let through here, because record() reports it as a missing CR LF.
      if (pos_ < text_.size() && !at_separator()) {
        fail(line_, "unexpected text after a closing double quote");
      }
      return out;
    }
    while (pos_ < text_.size() && !at_separator()) {
      const char c = text_[pos_];
      // The writer quotes each field that holds a comma, quote, CR or LF, so any of these loose in
      // an unquoted field shows that the text is not its output.
      if (c == '"') fail(line_, "a double quote inside an unquoted field");
      if (c == '\n') fail(line_, "a line ends with LF alone (report lines end with CR LF)");
      if (c == '\r') fail(line_, "a CR without LF outside a quoted field");
      out += c;
      ++pos_;
    }
    return out;
  }

  // Needs pos_ to be inside the text; callers test that first. A lone CR is not a separator.
  bool at_separator() const {
    const char c = text_[pos_];
    return c == ',' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }

  double number(const std::string& field, std::string_view column, std::size_t line) const {
    double value = 0.0;
    const char* end = field.data() + field.size();
    // from_chars ignores the locale and skips no leading space. It stops at the first character it
    // cannot use, so comparing ptr with the end is what refuses "12s".
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc() || ptr != end) {
      fail(line, std::string(column) + " is not a number: '" + shown(field) + "'");
    }
    return value;
  }

  int integer(const std::string& field, std::string_view column, std::size_t line) const {
    int value = 0;
    const char* end = field.data() + field.size();
    // Parsing "3.0" stops at the point and is refused; a value too large for int comes back as an
    // error in ec.
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc() || ptr != end) {
      fail(line, std::string(column) + " is not a whole number: '" + shown(field) + "'");
    }
    return value;
  }

  ClipReportRow to_row(std::vector<std::string> f, std::size_t line) const {
    // The status is checked before its string is moved into the row below.
    if (!clip_status_from_text(f[1])) fail(line, "unknown status '" + shown(f[1]) + "'");
    ClipReportRow row{
        .video_path = std::move(f[0]),
        .status = std::move(f[1]),
        .duration_seconds = number(f[2], REPORT_COLUMNS[2], line),
        .frames_analysed = integer(f[3], REPORT_COLUMNS[3], line),
        .person_votes = integer(f[4], REPORT_COLUMNS[4], line),
        .review_votes = integer(f[5], REPORT_COLUMNS[5], line),
        .evidence_frame = std::move(f[6]),
        .strongest_timestamp_seconds = std::nullopt,
        .strongest_confidence = std::move(f[8]),
        .description = std::move(f[9]),
        .rationale = std::move(f[10]),
        .error = std::move(f[11]),
    };
    // An empty field means that no frame was strongest, which differs from a timestamp of 0, so it
    // stays unset.
    if (!f[7].empty()) row.strongest_timestamp_seconds = number(f[7], REPORT_COLUMNS[7], line);
    if (row.video_path.empty()) fail(line, "video_path is empty");
    return row;
  }

  std::string_view text_;
  std::string_view source_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

std::vector<ClipReportRow> parse_report_csv(std::string_view text, std::string_view source) {
  return Parser(text, source).rows();
}

std::vector<ClipReportRow> read_report_csv(const fs::path& path) {
  // Any folder can be opened for review: a FIFO named report.csv must not hang the reader.
  const InputFile file(path, "Cannot read " + path_text(path) + ": ");
  return parse_report_csv(file.read_all(), path_text(path));
}

}  // namespace tovrin
