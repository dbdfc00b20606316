// The marks sidecar: what the window saves reads back after the folder moved, a damaged file
// is refused in one line and nothing else is touched, and a resumed scan and a merge keep the
// marks of the rows they keep.
#include <gmock/gmock.h>

#include "review_fixture.h"
#include "tovrin/cluster/merge.h"
#include "util/errors.h"

namespace tovrin::testing {
namespace {

TEST_F(ScannedFolder, MarksReadBackAfterTheFolderMovedAndNameNoAbsolutePath) {
  std::vector<ClipReportRow> all = rows();
  ReviewMarks marks = ReviewMarks::load(results());
  EXPECT_TRUE(marks.empty());
  marks.set_reviewed(row_named(all, "cam.mp4"), true);
  EXPECT_TRUE(marks.toggle_reviewed(row_named(all, "gate.avi")));
  marks.set_note(row_named(all, "Back door.avi"), "  Courier at 02:14, \"known\" \xC3\xA9  ");
  EXPECT_FALSE(marks.toggle_reviewed(row_named(all, "gate.avi")));  // unmarked again
  EXPECT_THROW(marks.set_note(row_named(all, "cam.avi"), "two\nlines"), ValueError);
  marks.save(results());
  const std::string text = file_bytes(results() / REVIEW_MARKS_FILE_NAME);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(temp_.path().string())));

  const std::filesystem::path moved = temp_.path() / "moved";
  std::filesystem::rename(results(), moved);
  const ReviewMarks again = ReviewMarks::load(moved);
  const std::vector<ClipReportRow> moved_rows = read_report_csv(moved / "report.csv");
  EXPECT_TRUE(again.reviewed(row_named(moved_rows, "cam.mp4")));
  EXPECT_FALSE(again.reviewed(row_named(moved_rows, "gate.avi")));
  EXPECT_EQ(again.mark(row_named(moved_rows, "Back door.avi")),
            (ReviewMark{.reviewed = false, .note = "Courier at 02:14, \"known\" \xC3\xA9"}));
  const ReviewCounts counts = again.counts(moved_rows);
  EXPECT_EQ(counts.reviewed, 1);
  EXPECT_EQ(counts.unreviewed, static_cast<int>(moved_rows.size()) - 1);
  EXPECT_EQ(again.text(), text);

  // Unmarking everything leaves no file behind.
  ReviewMarks cleared = again;
  cleared.set_reviewed("cam.mp4", false);
  cleared.set_note("Back door.avi", "");
  cleared.save(moved);
  EXPECT_FALSE(std::filesystem::exists(moved / REVIEW_MARKS_FILE_NAME));
}

TEST_F(ScannedFolder, ADamagedMarksFileIsRefusedInOneLineAndNothingIsTouched) {
  const std::string report = file_bytes(results() / "report.csv");
  const std::string good = "{\"tovrin_review_marks\": 1, \"clips\": [";
  for (const std::string& damaged : std::vector<std::string>{std::string("{\"tovrin_review_marks\": 1, \"clips\": [{\"clip\": \"a.mp4\""),
        std::string("[]"), std::string("{\"clips\": []}"),
        std::string("{\"tovrin_review_marks\": 2, \"clips\": []}"), good + "{\"reviewed\": true}]}",
        good + "{\"clip\": \"a.mp4\", \"reviewed\": \"yes\"}]}",
        good + "{\"clip\": \"../a.mp4\", \"reviewed\": true}]}",
        good + "{\"clip\": \"a.mp4\", \"reviewed\": true, \"note\": \"x\\ny\"}]}",
        good + "{\"clip\": \"a.mp4\", \"reviewed\": true}, {\"clip\": \"a.mp4\", \"reviewed\": false}]}",
        good + "{\"clip\": \"a\xFF.mp4\", \"reviewed\": true}]}"}) {
    SCOPED_TRACE(damaged);
    put_file(results() / REVIEW_MARKS_FILE_NAME, damaged);
    try {
      ReviewMarks::load(results());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      EXPECT_THAT(message, ::testing::StartsWith((results() / REVIEW_MARKS_FILE_NAME).string()));
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // The command that writes the contact sheet refuses it too, and writes nothing.
    const ProcessResult run = run_process({TOVRIN_SCAN_EXE, "report", results().string()}, {},
                                          temp_.path() / "run");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(file_bytes(results() / REVIEW_MARKS_FILE_NAME), damaged);
    EXPECT_EQ(file_bytes(results() / "report.csv"), report);
  }
}

TEST_F(ScannedFolder, AResumedScanKeepsTheMarksOfTheRowsItKeeps) {
  ReviewMarks marks;
  for (const ClipReportRow& row : rows()) marks.set_reviewed(row, true);
  marks.set_note("alley.avi", "seen");
  marks.save(results());
  // alley.avi changes: its row, and with it its mark, is made again.
  write_stamped_clip(input() / "alley.avi", 0, 31);

  ScanConfig config = results_config(input(), results());
  config.resume = true;
  scan_with_script(config);
  const ReviewMarks after = ReviewMarks::load(results());
  for (const ClipReportRow& row : rows()) {
    // gate.avi's error row is analysed again as well.
    const bool again = review_clip_key(row) == "alley.avi" || review_clip_key(row) == "gate.avi";
    EXPECT_EQ(after.reviewed(row), !again) << row.video_path;
  }
  EXPECT_EQ(after.mark("alley.avi"), ReviewMark{});

  // A fresh scan makes every row again: no mark is left.
  scan_with_script(results_config(input(), results()));
  EXPECT_FALSE(std::filesystem::exists(results() / REVIEW_MARKS_FILE_NAME));
}

TEST_F(ScannedFolder, AMergeCarriesEveryPartsMarksAndThoseMadeInTheMergedFolder) {
  std::vector<std::filesystem::path> parts;
  for (int k = 1; k <= 2; ++k) {
    ScanConfig config = results_config(input(), temp_.path() / ("part" + std::to_string(k)));
    config.shard = Shard{k, 2};
    scan_with_script(config);
    parts.push_back(config.output_folder);
    ReviewMarks marks;
    for (const ClipReportRow& row : read_report_csv(parts.back() / "report.csv")) {
      marks.set_note(row, "from part " + std::to_string(k));
    }
    marks.save(parts.back());
  }
  const std::filesystem::path merged = temp_.path() / "merged";
  merge_results(merged, parts);
  ReviewMarks in_merged = ReviewMarks::load(merged);
  for (const std::filesystem::path& part : parts) {
    for (const ClipReportRow& row : read_report_csv(part / "report.csv")) {
      EXPECT_EQ(in_merged.mark(row), ReviewMarks::load(part).mark(row));
    }
  }
  EXPECT_EQ(in_merged.all().size(), rows().size());
  EXPECT_TRUE(std::filesystem::is_regular_file(merged / "report.html"));

  // Review done in the merged folder survives the merge being run again.
  in_merged.set_reviewed("cam.mp4", true);
  in_merged.save(merged);
  merge_results(merged, parts);
  EXPECT_TRUE(ReviewMarks::load(merged).reviewed(row_named(rows(), "cam.mp4")));

  // A damaged part stops the merge before it writes anything.
  const std::string report = file_bytes(merged / "report.csv");
  put_file(parts[0] / REVIEW_MARKS_FILE_NAME, "{");
  EXPECT_THROW(merge_results(merged, parts), ValueError);
  EXPECT_EQ(file_bytes(merged / "report.csv"), report);
}

}  // namespace
}  // namespace tovrin::testing
