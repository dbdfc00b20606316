// Export: the selected rows byte for byte, their files, their marks and page; refusals and
// failures leave nothing behind.
#include <gmock/gmock.h>

#include "review_fixture.h"
#include "tovrin/review/contact_sheet.h"
#include "tovrin/review/export.h"
#include "util/errors.h"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
// Only the top level is listed, by name and not by content.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ScannedFolder, AnExportHoldsTheSelectedRowsByteForByteAndTheirFiles) {
  // Kept to show at the end that exporting leaves the source report unchanged.
  const std::string report = file_bytes(results() / "report.csv");
  ReviewMarks marks;
  marks.set_reviewed("cam.avi", true);
  marks.set_note("cam.mp4", "the one that matters");
  // No case below selects alley.avi, so its note must stay out of every exported marks file.
  marks.set_note("alley.avi", "not exported");
  marks.save(results());

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> clips;  // expected, in report order
  };
  // The second case loses cam.avi because it was marked reviewed above. The third names Zoo.mov
  // first yet expects Back door.avi first: the order is the report's, not the arguments'. It also
  // covers both spellings of --clip.
  const std::vector<Case> cases = {
      {"class", {"--status", "Person Detected"}, {"cam.avi", "cam.mp4", "yard 2.avi"}},
      {"unreviewed of a class", {"--status", "Person Detected", "--unreviewed"},
       {"cam.mp4", "yard 2.avi"}},
      // A clip without a copy goes out as its original.
      {"names", {"--clip", "Zoo.mov", "--clip=Back door.avi"}, {"Back door.avi", "Zoo.mov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs its own destination, since a folder that already holds something is refused.
    // The exports parent is not made here beforehand.
    const fs::path dest = temp_.path() / "exports" / c.label;
    std::vector<std::string> argv = {TOVRIN_SCAN_EXE, "export", results().string(), dest.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult run = run_process(argv, {}, temp_.path() / "run");
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // The expected file is the header plus the selected records, gathered in report order and
    // compared whole after the loop.
    std::string expected = report_csv_header();
    std::vector<std::string> clips;
    for (const ClipReportRow& row : rows()) {
      const std::string key = review_clip_key(row);
      if (std::find(c.clips.begin(), c.clips.end(), key) == c.clips.end()) continue;
      clips.push_back(key);
      const std::string record = report_csv_record(row);
      // The record is written anew from the parsed row, so it must first be found verbatim in the
      // original report; only then does matching it prove a byte-for-byte copy.
      ASSERT_NE(report.find(record), std::string::npos);  // the row as the report holds it
      expected += record;
      if (!row.evidence_frame.empty()) {
        const fs::path name = fs::path(row.evidence_frame).filename();
        EXPECT_TRUE(file_bytes(dest / "evidence_frames" / name) == file_bytes(row.evidence_frame));
      }
      // The subfolder follows the row's status, and a status other than these two leads to
      // original_clips.
      const char* folder = row.status == "Person Detected" ? "flagged_clips"
                           : row.status == "Needs Review"  ? "needs_review"
                                                           : "original_clips";
      EXPECT_TRUE(file_bytes(dest / folder / key) == file_bytes(row.video_path)) << key;
      EXPECT_EQ(ReviewMarks::load(dest).mark(key), marks.mark(key)) << key;
      EXPECT_THAT(file_bytes(dest / "report.html"), ::testing::HasSubstr(html_escape(key)));
    }
    // Rows outside the selection are skipped above, so an expected clip missing from the report
    // would show up only here.
    EXPECT_EQ(clips, c.clips);
    EXPECT_EQ(file_bytes(dest / "report.csv"), expected);
    EXPECT_EQ(ReviewMarks::load(dest).all().count("alley.avi"), 0U);
  }
  EXPECT_EQ(file_bytes(results() / "report.csv"), report);
}

TEST_F(ScannedFolder, ExportRefusesInOneLineAndLeavesNothingBehind) {
  const fs::path busy = temp_.path() / "busy";
  fs::create_directories(busy);
  put_file(busy / "keep.txt", "mine");
  put_file(temp_.path() / "a-file", "x");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The last two cases have a usable destination and fail on the selection alone, so the folder
  // named new must not appear either.
  const std::vector<Case> cases = {
      {{(results() / "sub").string()}, "must not be inside the results folder"},
      {{results().string()}, "must not be inside the results folder"},
      {{busy.string()}, "is not empty"},
      {{(temp_.path() / "a-file").string()}, "is not a folder"},
      {{(temp_.path() / "new").string(), "--status", "Person"}, "Unknown class \"Person\""},
      {{(temp_.path() / "new").string(), "--clip", "nope.mp4"}, "no clip named nope.mp4"},
  };
  // Taken after the set-up files exist but before the first command runs, so that anything extra
  // found later comes from the runs.
  const std::vector<std::string> before = entries_of(temp_.path());
  const std::vector<std::string> results_before = entries_of(results());
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TOVRIN_SCAN_EXE, "export", results().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult run = run_process(argv, {}, temp_.path() / "run");
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  std::vector<std::string> after = entries_of(temp_.path());
  // The run path belongs to the test's own process calls, not to the export, so it is left out of
  // the comparison.
  std::erase(after, "run");
  EXPECT_EQ(after, before);
  EXPECT_EQ(entries_of(results()), results_before);
  EXPECT_EQ(entries_of(busy), std::vector<std::string>{"keep.txt"});

  // A failure half-way (an original gone) leaves no part of the export.
  fs::remove(input() / "Zoo.mov");
  const fs::path dest = temp_.path() / "half";
  // The rows come from the report, which still lists Zoo.mov although its original is now gone.
  const std::vector<ClipReportRow> all = rows();
  EXPECT_THROW(export_results(results(), dest, all), ValueError);
  // Listing the parent of the destination also catches a temporary folder left beside it.
  after = entries_of(temp_.path());
  std::erase(after, "run");
  EXPECT_EQ(after, before);
  // An empty selection is refused as well, even though the destination does not exist.
  EXPECT_THROW(export_results(results(), dest, {}), ValueError);
}

}  // namespace
}  // namespace tovrin::testing
