/*
 * Holds the reporting code to its exact output, mostly byte for byte. Frame assessments pass
 * through decide_clip and row_from_decision to become rows, and write_report_csv turns those into
 * a file that is read back raw and compared with a literal. The benchmark JSON is checked as text
 * with either newline, then as a file. The rest covers the output folder tree and the OSError
 * raised when something on disk stands in the way.
 */
#include "tovrin/report/reporting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_folder.h"
#include "util/errors.h"
#include "util/json_writer.h"

namespace tovrin {
namespace {
using testing::TempFolder;

namespace fs = std::filesystem;

// Binary mode keeps CR LF pairs as they are on disk; text mode on Windows would turn them into LF
// and hide a wrong line ending. A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FrameAssessment frame(std::string status, std::string confidence, std::string description,
                      double t) {
  // Both lookups are dereferenced unchecked, so status and confidence must be texts the two
  // parsers accept.
  return FrameAssessment{.person_status = *person_status_from_text(status),
                         .assessment_confidence = *confidence_from_text(confidence),
                         .description = std::move(description),
                         .timestamp_seconds = t,
                         .raw_response = "{}",
                         .parse_error = std::nullopt};
}

const char* const HEADER =
    "video_path,status,duration_seconds,frames_analysed,person_votes,review_votes,"
    "evidence_frame,strongest_timestamp_seconds,strongest_confidence,description,rationale,"
    "error\r\n";

TEST(RowFromDecision, CopiesTheDecisionAndRoundsTimesToThreeDecimals) {
  const ClipDecision detected =
      decide_clip({frame("absent", "high", "Empty yard.", 0.0),
                   frame("present", "medium", "  A person near the gate.", 12.3456)});
  const ClipReportRow row =
      row_from_decision("/in/yard.mp4", 12.3456, detected, fs::path("/out/evidence_frames/x.jpg"));
  EXPECT_EQ(row.video_path, "/in/yard.mp4");
  EXPECT_EQ(row.status, "Person Detected");
  EXPECT_EQ(row.duration_seconds, 12.346);
  EXPECT_EQ(row.frames_analysed, 2);
  EXPECT_EQ(row.person_votes, 1);
  EXPECT_EQ(row.review_votes, 1);
  EXPECT_EQ(row.evidence_frame, "/out/evidence_frames/x.jpg");
  EXPECT_EQ(row.strongest_timestamp_seconds, 12.346);
  EXPECT_EQ(row.strongest_confidence, "medium");
  EXPECT_EQ(row.description, "  A person near the gate.");
  EXPECT_EQ(row.rationale, detected.rationale);
  EXPECT_FALSE(row.is_error());

  // Rounding is on the exact binary value, ties to even.
  EXPECT_EQ(row_from_decision("a.mp4", 1.0625, detected, std::nullopt).duration_seconds, 1.062);
  // The double nearest 0.0005 lies slightly above it, so this is no tie and rounds up to 0.001. By
  // contrast 1.0625 is exact in binary, a true tie, and goes to the even 1.062.
  EXPECT_EQ(row_from_decision("a.mp4", 0.0005, detected, std::nullopt).duration_seconds, 0.001);

  // An empty frame list still yields one review vote, so a clip that could not be read goes to
  // review instead of counting as clear. The error text is what makes is_error true.
  const ClipReportRow failed =
      row_from_decision("/in/bad.avi", 0.0, decide_clip({}), std::nullopt, "Could not open");
  EXPECT_EQ(failed.status, "Needs Review");
  EXPECT_EQ(failed.review_votes, 1);
  EXPECT_EQ(failed.evidence_frame, "");
  EXPECT_FALSE(failed.strongest_timestamp_seconds.has_value());
  EXPECT_EQ(failed.strongest_confidence, "");
  EXPECT_EQ(failed.description, "");
  EXPECT_TRUE(failed.is_error());
}

TEST(ReportCsv, GoldenBytes) {
  TempFolder dir;
  // The u8 literals build the path from UTF-8 whatever the platform's narrow encoding is, and the
  // expected text spells the same characters as raw bytes. The description holds quotes, a comma
  // and a line break, so its field is quoted and each inner quote doubled.
  const ClipReportRow detected = row_from_decision(
      fs::path(u8"/in/caf\u00e9 \u30ab\u30e1\u30e9.mp4"), 2.0,
      decide_clip({frame("present", "high", "Man says \"hi\",\nthen leaves", 0.0)}),
      fs::path(u8"/out/evidence_frames/caf\u00e9 \u30ab\u30e1\u30e9_0.0s.jpg"));
  // Spaces in the path neither force quoting nor get trimmed. With no present frame, the strongest
  // and description columns stay empty even though one frame was described.
  const ClipReportRow clear = row_from_decision(
      "/in/  spaced .avi", 12.3456,
      decide_clip({frame("absent", "high", "Empty.", 0.5), frame("absent", "medium", "", 1.5)}),
      std::nullopt);
  // The duration 0.00001 rounds to 0.0 at three decimals. The evidence path is written although
  // the strongest columns are empty, because an uncertain frame supplies no strongest detection.
  const ClipReportRow review =
      row_from_decision("/in/b.mkv", 0.00001, decide_clip({frame("uncertain", "low", "?", 3.0)}),
                        fs::path("/out/evidence_frames/b_3.0s.jpg"));
  const ClipReportRow failed = row_from_decision("/in/c,d.mov", 1.5e16, decide_clip({}),
                                                 std::nullopt, "Could not open video: /in/c,d.mov");

  const fs::path report = dir.path() / "sub" / "report.csv";
  write_report_csv(report, {detected, clear, review, failed});
  const std::string expected =
      std::string(HEADER) +
      "/in/caf\xc3\xa9 \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9.mp4,Person Detected,2.0,1,1,1,"
      "/out/evidence_frames/caf\xc3\xa9 \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9_0.0s.jpg,0.0,high,"
      "\"Man says \"\"hi\"\",\nthen leaves\","
      "\"At least one frame reported a person present, so Tovrin requires human review.\",\r\n"
      "/in/  spaced .avi,No Person Detected,12.346,2,0,0,,,,,"
      "No sampled frame produced a likely person detection.,\r\n"
      "/in/b.mkv,Needs Review,0.0,1,0,1,/out/evidence_frames/b_3.0s.jpg,,,,"
      "The evidence is ambiguous or one sampled frame needs manual review.,\r\n"
      "\"/in/c,d.mov\",Needs Review,1.5e+16,0,0,1,,,,,"
      "\"No frames were analysed, so human review is required.\","
      "\"Could not open video: /in/c,d.mov\"\r\n";
  EXPECT_EQ(read_bytes(report), expected);

  // A rewrite replaces the whole file; no temporary file is left beside it.
  write_report_csv(report, {});
  EXPECT_EQ(read_bytes(report), HEADER);
  EXPECT_EQ(std::distance(fs::directory_iterator(report.parent_path()), fs::directory_iterator()),
            1);
}

TEST(ReportCsv, SmallDurationsUseTheExponentForm) {
  // Built directly because row_from_decision would round 0.00005 to 0.0. Here 0.0001 stays in
  // plain decimals while 0.00005 becomes 5e-05.
  ClipReportRow row{.video_path = "a", .status = "Needs Review", .duration_seconds = 0.00005};
  row.strongest_timestamp_seconds = 0.0001;
  EXPECT_EQ(report_csv_record(row), "a,Needs Review,5e-05,0,0,0,,0.0001,,,,\r\n");
}

TEST(ReportCsv, WriteFailuresAreOsErrorsAndLeaveNoTemporaryFile) {
  TempFolder dir;
  // A folder standing where the report belongs cannot be replaced by a file.
  fs::create_directories(dir.path() / "report.csv");
  try {
    write_report_csv(dir.path() / "report.csv", {});
    FAIL() << "expected an OS error";
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find("report.csv"), std::string::npos) << error.what();
  }
  // The one entry left is the report.csv folder itself; a leftover temporary file would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A file standing where the parent folder belongs.
  std::ofstream(dir.path() / "blocked").put('x');
  EXPECT_THROW(write_report_csv(dir.path() / "blocked" / "report.csv", {}), OSError);
}

TEST(BenchmarkJson, GoldenBytesWithAsciiEscapes) {
  const Benchmark benchmark{.device_name = "NVIDIA \"RTX\" caf\xc3\xa9 \xf0\x9f\x98\x80\\x/y",
                            .device_type = "cuda:0",
                            .model_name = "google/gemma-3-4b-it",
                            .videos_processed = 3,
                            .video_minutes_processed = 2.0,
                            .frames_analysed = 17,
                            .total_processing_time_seconds = 12.346,
                            .average_inference_time_seconds = 0.00005,
                            .approximate_frames_per_second = 1.3771};
  // Non-ASCII characters are escaped, and the emoji, which lies outside the 16-bit range, becomes
  // the surrogate pair d83d, de00. The slash is left alone. The note line appears although the
  // benchmark above does not set it.
  const std::string expected =
      "{\n"
      "  \"device_name\": \"NVIDIA \\\"RTX\\\" caf\\u00e9 \\ud83d\\ude00\\\\x/y\",\n"
      "  \"device_type\": \"cuda:0\",\n"
      "  \"model_name\": \"google/gemma-3-4b-it\",\n"
      "  \"videos_processed\": 3,\n"
      "  \"video_minutes_processed\": 2.0,\n"
      "  \"frames_analysed\": 17,\n"
      "  \"total_processing_time_seconds\": 12.346,\n"
      "  \"average_inference_time_seconds\": 5e-05,\n"
      "  \"approximate_frames_per_second\": 1.3771,\n"
      "  \"note\": \"Automated review aid benchmark. Values are recorded from this run only.\"\n"
      "}\n";
  EXPECT_EQ(benchmark_json_text(benchmark, "\n"), expected);

  // The Windows layout: CR LF after every line, the closing brace included.
  std::string windows = expected;
  // Each insertion pushes the LF to at + 1, so the search resumes at at + 2. Resuming one
  // character earlier would find the same LF again and never finish.
  for (std::size_t at = 0; (at = windows.find('\n', at)) != std::string::npos; at += 2) {
    windows.insert(at, "\r");
  }
  EXPECT_EQ(benchmark_json_text(benchmark, "\r\n"), windows);

  TempFolder dir;
  write_benchmark_json(dir.path() / "new" / "benchmark.json", benchmark);
  EXPECT_EQ(read_bytes(dir.path() / "new" / "benchmark.json"),
            benchmark_json_text(benchmark, platform_newline()));
}

TEST(OutputDirs, CreatesTheTreeAndAcceptsAnExistingOne) {
  TempFolder dir;
  const fs::path root = dir.path() / "a" / "results";
  // The keys are not always the folder names: flagged maps to flagged_clips and evidence to
  // evidence_frames. An unknown key throws instead of adding an entry.
  const OutputDirs dirs = create_output_dirs(root);
  EXPECT_EQ(dirs.at("root"), root);
  EXPECT_EQ(dirs.at("flagged"), root / "flagged_clips");
  EXPECT_EQ(dirs.at("needs_review"), root / "needs_review");
  EXPECT_EQ(dirs.at("evidence"), root / "evidence_frames");
  EXPECT_THROW(dirs.at("other"), std::out_of_range);
  for (const char* key : {"root", "flagged", "needs_review", "evidence"}) {
    EXPECT_TRUE(fs::is_directory(dirs.at(key))) << key;
  }

  // A second call on a filled tree must leave earlier clips in place.
  std::ofstream(root / "flagged_clips" / "keep.mp4").put('x');
  EXPECT_NO_THROW(create_output_dirs(root));
  EXPECT_TRUE(fs::exists(root / "flagged_clips" / "keep.mp4"));

  // A file where a folder belongs is the operating system's error.
  std::ofstream(dir.path() / "file").put('x');
  EXPECT_THROW(create_output_dirs(dir.path() / "file"), OSError);
  // The root is valid this time, so the failure has to come from the subfolder whose name a file
  // has taken.
  fs::remove_all(root / "needs_review");
  std::ofstream(root / "needs_review").put('x');
  EXPECT_THROW(create_output_dirs(root), OSError);
}

}  // namespace
}  // namespace tovrin
