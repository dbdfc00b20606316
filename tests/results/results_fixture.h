/*
 * Support for tests that compare finished results folders on disk. expect_same_results walks the
 * rows of both report.csv files in step, follows the paths they record to images and clips, and
 * finishes with benchmark.json. Those images and clips must therefore still be where the reports
 * say when it runs. ResultsFolders gives each test an empty root_ to work in.
 */
#pragma once
// Compares two results folders the way an operator would: same rows, same evidence images,
// same copies, benchmarks equal but for time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results_script.h"
#include "tovrin/report/report_reader.h"

namespace tovrin::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so check that it exists first where a missing
// file must not pass for an empty one.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two results folders hold the same scan: equal rows (evidence compared by file name and
// image bytes, so the folders may differ), the copies each row calls for, and benchmarks
// that agree in everything but time.
inline void expect_same_results(const fs::path& expected, const fs::path& actual) {
  const std::vector<ClipReportRow> a = read_report_csv(expected / "report.csv");
  const std::vector<ClipReportRow> b = read_report_csv(actual / "report.csv");
  // Fatal assertions leave only this helper; the calling test goes on unless it checks for them.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].video_path);
    EXPECT_EQ(a[i].video_path, b[i].video_path);
    EXPECT_EQ(a[i].status, b[i].status);
    EXPECT_EQ(a[i].duration_seconds, b[i].duration_seconds);
    EXPECT_EQ(a[i].frames_analysed, b[i].frames_analysed);
    EXPECT_EQ(a[i].person_votes, b[i].person_votes);
    EXPECT_EQ(a[i].review_votes, b[i].review_votes);
    EXPECT_EQ(a[i].strongest_timestamp_seconds, b[i].strongest_timestamp_seconds);
    EXPECT_EQ(a[i].strongest_confidence, b[i].strongest_confidence);
    EXPECT_EQ(a[i].description, b[i].description);
    EXPECT_EQ(a[i].rationale, b[i].rationale);
    EXPECT_EQ(a[i].error, b[i].error);
    ASSERT_EQ(a[i].evidence_frame.empty(), b[i].evidence_frame.empty());
    if (!a[i].evidence_frame.empty()) {
      const fs::path ea(a[i].evidence_frame);
      const fs::path eb(b[i].evidence_frame);
      EXPECT_EQ(ea.filename(), eb.filename());
      // Rows of actual must point into its own folder, so a path carried over from expected fails
      // even if the image matches.
      EXPECT_EQ(eb.parent_path(), actual / "evidence_frames");
      ASSERT_TRUE(fs::is_regular_file(eb)) << eb;
      EXPECT_EQ(read_file(ea), read_file(eb)) << eb;
    }
    const fs::path clip(b[i].video_path);
    const char* copies = b[i].status == "Person Detected" ? "flagged_clips"
                         : b[i].status == "Needs Review"  ? "needs_review"
                                                          : nullptr;
    // Rows with an error need no copy, and neither do clear clips; an unwanted copy is not looked
    // for.
    if (copies != nullptr && b[i].error.empty()) {
      const fs::path copy = actual / copies / clip.filename();
      ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
      EXPECT_EQ(read_file(copy), read_file(clip)) << copy;
    }
  }
  auto ja = nlohmann::json::parse(read_file(expected / "benchmark.json"));
  auto jb = nlohmann::json::parse(read_file(actual / "benchmark.json"));
  // Only these two keys are dropped. The others, average_inference_time_seconds included, must
  // match exactly.
  for (const char* timed : {"total_processing_time_seconds", "approximate_frames_per_second"}) {
    ja.erase(timed);
    jb.erase(timed);
  }
  EXPECT_EQ(ja, jb);
}

class ResultsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovrin-results-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

}  // namespace tovrin::testing
