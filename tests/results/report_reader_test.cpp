/*
 * Checks that read_report_csv gives back exactly what write_report_csv was handed, and that
 * parse_report_csv refuses malformed text with a message naming file and line. Round trips go
 * through a scratch folder and are compared by expect_same, while the refusals skip the disk and
 * hand the parser text with a made-up file name. A leading UTF-8 byte-order mark is the one
 * departure from the writer's format accepted here.
 */
#include "tovrin/report/report_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/errors.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// The process id and test name keep parallel runs apart. A failed assertion can end a test before
// it removes its folder, so leftovers are cleared here first. Call it only from a running test,
// since current_test_info is null outside one.
fs::path scratch_folder() {
  const fs::path folder = fs::temp_directory_path() /
                          ("tovrin-report-reader-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Comparing bits catches what == would let through: -0.0 equals 0.0, yet a lost sign means the
// value did not survive the file.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Field by field, doubles bit for bit (so -0.0 and 0.0 differ).
void expect_same(const ClipReportRow& a, const ClipReportRow& b) {
  EXPECT_EQ(a.video_path, b.video_path);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(bits(a.duration_seconds), bits(b.duration_seconds)) << a.duration_seconds;
  EXPECT_EQ(a.frames_analysed, b.frames_analysed);
  EXPECT_EQ(a.person_votes, b.person_votes);
  EXPECT_EQ(a.review_votes, b.review_votes);
  EXPECT_EQ(a.evidence_frame, b.evidence_frame);
  // A mismatch returns from this helper, which keeps the dereference of b below from touching an
  // empty optional. The caller still goes on to its next row.
  ASSERT_EQ(a.strongest_timestamp_seconds.has_value(), b.strongest_timestamp_seconds.has_value());
  if (a.strongest_timestamp_seconds) {
    EXPECT_EQ(bits(*a.strongest_timestamp_seconds), bits(*b.strongest_timestamp_seconds));
  }
  EXPECT_EQ(a.strongest_confidence, b.strongest_confidence);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.rationale, b.rationale);
  EXPECT_EQ(a.error, b.error);
}

ClipReportRow row(std::string path, std::string status, double duration,
                  std::optional<double> strongest = std::nullopt, std::string description = {},
                  std::string error = {}) {
  // The counts differ from one another so that swapped columns show up, and the comma in the
  // rationale makes each written row exercise quoting. The confidence depends on whether a time is
  // present, not on its value, so a time of 0.0 still gives "high".
  return ClipReportRow{.video_path = std::move(path),
                       .status = std::move(status),
                       .duration_seconds = duration,
                       .frames_analysed = 3,
                       .person_votes = 1,
                       .review_votes = 2,
                       .evidence_frame = "/out/evidence_frames/x_1.0s.jpg",
                       .strongest_timestamp_seconds = strongest,
                       .strongest_confidence = strongest ? "high" : "",
                       .description = std::move(description),
                       .rationale = "At least one frame reported a person present, so Tovrin "
                                    "requires human review.",
                       .error = std::move(error)};
}

TEST(ReadReportCsv, ReadsBackEveryFieldTheWriterWrote) {
  const fs::path folder = scratch_folder();
  // Values that a careless writer or reader would spoil: 0.1 + 0.2 needs 17 significant digits to
  // come back as 0.30000000000000004, 5e-324 and 1.7976931348623157e308 are the smallest positive
  // and largest finite doubles, and -0.0 must keep its sign. The texts hold each kind of line
  // break, quotes, a lone comma and outer spaces. An absent strongest time must also stay distinct
  // from 0.0.
  const std::vector<ClipReportRow> rows = {
      row("/in/yard.mp4", "Person Detected", 12.346, 3.0, "A person, \"tall\", near the gate."),
      row("/in/c\xc3\xa4m, 2.avi", "Needs Review", 2.0, std::nullopt, "", "Could not open video"),
      row("/in/line.mkv", "No Person Detected", 0.1 + 0.2, 0.0, "two\r\nlines\nand\rmore"),
      row("/in/tiny.mov", "Needs Review", 1e-05, 1.5e+16, "  padded  "),
      row("/in/neg.mp4", "No Person Detected", -0.0, -0.0, ""),
      row("/in/\"quoted\".mp4", "Person Detected", 5e-324, 1.7976931348623157e308, ","),
  };
  write_report_csv(folder / "report.csv", rows);
  const std::vector<ClipReportRow> back = read_report_csv(folder / "report.csv");
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(back[i], rows[i]);
  }

  // A header with no records is a valid empty report, unlike a file with no bytes, which the next
  // test expects to be refused.
  write_report_csv(folder / "empty.csv", {});
  EXPECT_TRUE(read_report_csv(folder / "empty.csv").empty());
  fs::remove_all(folder);
}

TEST(ReadReportCsv, RefusesMalformedAndForeignFilesNamingFileAndLine) {
  const std::string header = report_csv_header();
  // Twelve fields ending in CR LF. Cases below cut the last two characters to remove that ending,
  // or the last eight of the header to remove the error column, its comma and the CR LF.
  const std::string good =
      "/in/a.mp4,No Person Detected,2.0,1,0,0,,,,,All analysed frames were absent.,\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "{file}"
  };
  const std::vector<Case> cases = {
      {"empty", "", ": the file is empty"},
      {"foreign header", "name,age\r\nbob,3\r\n",
       ", line 1: the header is not a Tovrin report's: column 1 is 'name', not 'video_path'"},
      {"renamed column", "video_path,status,duration\r\n",
       ", line 1: the header is not a Tovrin report's: column 3 is 'duration', not "
       "'duration_seconds'"},
      {"missing last column", header.substr(0, header.size() - 8) + "\r\n",
       ", line 1: the header is not a Tovrin report's: column 12 is missing (a report's is "
       "'error')"},
      {"extra column", header.substr(0, header.size() - 2) + ",note\r\n",
       ", line 1: the header is not a Tovrin report's: column 13 ('note') is one more than a "
       "report's 12"},
      {"two byte-order marks", "\xef\xbb\xbf\xef\xbb\xbf" + header,
       ", line 1: the header is not a Tovrin report's: column 1 is '\xef\xbb\xbfvideo_path'"},
      {"header with LF", header.substr(0, header.size() - 2) + "\n",
       ", line 1: the header line ends with LF alone"},
      {"header cut short", header.substr(0, header.size() - 2),
       ", line 1: the header does not end with CR LF"},
      {"cut short", header + good.substr(0, good.size() - 2), ", line 2: the last record does "},
      {"LF line ends", header + good.substr(0, good.size() - 2) + "\n", ", line 2: a line ends "},
      {"too few fields", header + good + "/in/b.mp4,Needs Review,1.0\r\n",
       ", line 3: expected 12 fields, found 3"},
      {"too many fields", header + good.substr(0, good.size() - 2) + ",x\r\n",
       ", line 2: more than 12 fields"},
      {"unknown status", header + "/in/a.mp4,Maybe,2.0,1,0,0,,,,,r,\r\n",
       ", line 2: unknown status 'Maybe'"},
      {"duration not a number", header + "/in/a.mp4,Needs Review,two,1,0,0,,,,,r,\r\n",
       ", line 2: duration_seconds is not a number: 'two'"},
      {"empty duration", header + "/in/a.mp4,Needs Review,,1,0,0,,,,,r,\r\n",
       ", line 2: duration_seconds is not a number"},
      {"count not whole", header + "/in/a.mp4,Needs Review,1.0,1.5,0,0,,,,,r,\r\n",
       ", line 2: frames_analysed is not a whole number: '1.5'"},
      {"count too large", header + "/in/a.mp4,Needs Review,1.0,1,99999999999,0,,,,,r,\r\n",
       ", line 2: person_votes is not a whole number"},
      {"time with text", header + "/in/a.mp4,Needs Review,1.0,1,0,0,,3.0s,,,r,\r\n",
       ", line 2: strongest_timestamp_seconds is not a number: '3.0s'"},
      {"quote never closed", header + good + "/in/b.mp4,\"Needs Review,1.0\r\n",
       ", line 3: a quoted field is never closed"},
      {"text after quote", header + "\"/in/a.mp4\"x,Needs Review,1.0,1,0,0,,,,,r,\r\n",
       ", line 2: unexpected text after a closing double quote"},
      {"stray quote", header + "/in/a\"b.mp4,Needs Review,1.0,1,0,0,,,,,r,\r\n",
       ", line 2: a double quote inside an unquoted field"},
      {"lone CR", header + "/in/a\rb.mp4,Needs Review,1.0,1,0,0,,,,,r,\r\n",
       ", line 2: a CR without LF"},
      // A quoted line break moves later records down a line.
      {"line after quoted break",
       header + "/in/a.mp4,Needs Review,1.0,1,0,0,,,,\"x\r\ny\",r,\r\n" + "/in/b.mp4,Odd\r\n",
       ", line 4: expected 12 fields, found 2"},
      {"empty path", header + ",Needs Review,1.0,1,0,0,,,,,r,\r\n", ", line 2: video_path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_report_csv(c.text, "/out/report.csv");
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      // Limiting rfind to position 0 matches only at the start, so an entry may give just the
      // beginning of its message, as the one for a record cut short does.
      EXPECT_EQ(message.rfind("/out/report.csv" + c.message, 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// What a spreadsheet saves: the same report behind a UTF-8 byte-order mark. Line numbers in
// messages still count from the header.
TEST(ReadReportCsv, AcceptsAByteOrderMarkBeforeTheHeader) {
  const fs::path folder = scratch_folder();
  const std::vector<ClipReportRow> rows = {row("/in/yard.mp4", "Person Detected", 12.346, 3.0),
                                           row("/in/gate.mp4", "Needs Review", 2.0)};
  write_report_csv(folder / "report.csv", rows);
  std::string text;
  {
    // The block closes the input stream before the same file is truncated and rewritten.
    std::ifstream in(folder / "report.csv", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(folder / "report.csv", std::ios::binary | std::ios::trunc) << "\xef\xbb\xbf"
                                                                          << text;
  const std::vector<ClipReportRow> back = read_report_csv(folder / "report.csv");
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expect_same(back[i], rows[i]);
  try {
    // Handing the mark straight to the parser shows that it is skipped there, not only when a file
    // is read.
    parse_report_csv("\xef\xbb\xbf" + report_csv_header() + "/in/a.mp4,Maybe,2.0,1,0,0,,,,,r,\r\n",
                     "/out/report.csv");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "/out/report.csv, line 2: unknown status 'Maybe'");
  }
  fs::remove_all(folder);
}

TEST(ReadReportCsv, MissingFileIsAnOsErrorNamingIt) {
  const fs::path folder = scratch_folder();
  try {
    read_report_csv(folder / "report.csv");
    ADD_FAILURE() << "read a missing file";
  } catch (const NotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find((folder / "report.csv").string()), std::string::npos);
  }
  // A folder exists, so this is not the missing-file case. On Linux a directory can be opened for
  // reading and fails only at the read, so checking the open alone would not be enough.
  EXPECT_THROW(read_report_csv(folder), OSError);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tovrin
