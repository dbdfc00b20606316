// Shard scans merged into one results folder must read exactly like one scan of the whole
// folder; a merge that cannot be whole refuses before writing, and one that fails half-way
// loses nothing and completes when run again.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>

#include "results_fixture.h"
#include "tovrin/cluster/merge.h"
#include "tovrin/cluster/shard.h"
#include "tovrin/scan/results_lock.h"
#include "tovrin/scan/scan_state.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/text.h"

namespace tovrin::testing {
namespace {

TEST(Shard, ParsesKOfNAndRefusesAnythingElse) {
  EXPECT_EQ(parse_shard("1/1"), (Shard{1, 1}));
  EXPECT_EQ(parse_shard("3/12"), (Shard{3, 12}));
  for (const char* bad : {"", "1", "0/3", "4/3", "1/0", "-1/3", "+1/3", "01/3", "1/3/4", "a/b",
                          " 1/3", "1/3 ", "1234567/9999999"}) {
    EXPECT_THROW(parse_shard(bad), ValueError) << bad;
  }
}

TEST(Shard, TheHashIsFixedAndAddingClipsMovesNoOther) {
  // FNV-1a reference values: a change of hash would silently re-split running clusters.
  EXPECT_EQ(shard_hash(""), 14695981039346656037ULL);
  EXPECT_EQ(shard_hash("a"), 0xaf63dc4c8601ec8cULL);
  std::vector<int> before;
  for (int i = 0; i < 50; ++i) before.push_back(shard_of("cam" + std::to_string(i) + ".mp4", 3));
  std::set<int> used(before.begin(), before.end());
  EXPECT_EQ(used, (std::set<int>{1, 2, 3}));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(shard_of("cam" + std::to_string(i) + ".mp4", 3), before[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(shard_of("anything.mp4", 1), 1);
}

class ShardMerge : public ResultsFolders {
 protected:
  void SetUp() override {
    ResultsFolders::SetUp();
    write_clip_folder(input());
    scan_with_script(results_config(input(), single()));
  }
  fs::path input() const { return root_ / "input"; }
  fs::path single() const { return root_ / "single"; }
  fs::path part(int k, int n) const {
    return root_ / ("part-" + std::to_string(k) + "-of-" + std::to_string(n));
  }
  std::vector<fs::path> scan_shards(int n) {
    std::vector<fs::path> parts;
    for (int k = 1; k <= n; ++k) {
      ScanConfig config = results_config(input(), part(k, n));
      config.shard = Shard{k, n};
      scan_with_script(config);
      parts.push_back(part(k, n));
    }
    return parts;
  }
};

TEST_F(ShardMerge, MergedShardsEqualOneScanOfTheFolder) {
  // 12 parts of 8 clips: some parts are empty, and still whole results folders.
  for (const int n : {1, 2, 3, 12}) {
    SCOPED_TRACE(n);
    const std::vector<fs::path> parts = scan_shards(n);
    std::size_t rows = 0;
    for (const fs::path& p : parts) {
      const auto part_rows = read_report_csv(p / "report.csv");
      for (const auto& row : part_rows) {
        EXPECT_EQ(shard_of(fs::path(row.video_path).filename().string(), n),
                  read_scan_state(p)->shard->index);
      }
      rows += part_rows.size();
      EXPECT_TRUE(fs::exists(p / "benchmark.json"));
    }
    EXPECT_EQ(rows, clip_specs().size());

    const fs::path merged = root_ / ("merged-" + std::to_string(n));
    const MergeSummary summary = merge_results(merged, parts);
    EXPECT_EQ(summary.clips, static_cast<int>(clip_specs().size()));
    EXPECT_TRUE(summary.warnings.empty());
    expect_same_results(single(), merged);
    // Hard links on one file system: no second copy of any evidence.
    for (const auto& entry : fs::directory_iterator(merged / "evidence_frames")) {
      EXPECT_EQ(fs::hard_link_count(entry.path()), 2u) << entry.path();
    }
    // The merged folder is a whole scan of the folder: a resume keeps every row but the
    // error row, which it tries again.
    auto log = std::make_shared<FakeModelLog>();
    ScanConfig again = results_config(input(), merged);
    again.resume = true;
    EXPECT_EQ(scan_with_script(again, log).reused_clips,
              static_cast<int>(clip_specs().size()) - 1);
    expect_same_results(single(), merged);
  }
  // The collision that the merge must resolve like one scan.
  const auto rows = read_report_csv(single() / "report.csv");
  std::set<std::string> names;
  for (const auto& row : rows) names.insert(fs::path(row.evidence_frame).filename().string());
  EXPECT_TRUE(names.contains("cam_0.0s.jpg") && names.contains("cam_0.0s_2.jpg"));
}

TEST_F(ShardMerge, RefusesPartsThatCannotMakeOneScanAndWritesNothing) {
  const std::vector<fs::path> parts = scan_shards(2);
  // Another input folder.
  const fs::path other_input = root_ / "other-input";
  fs::create_directories(other_input);
  fs::copy_file(input() / "alley.avi", other_input / "alley.avi");
  ScanConfig other = results_config(other_input, root_ / "other");
  other.shard = Shard{2, 2};
  scan_with_script(other);
  // Other settings.
  ScanConfig fewer = results_config(input(), root_ / "fewer");
  fewer.shard = Shard{2, 2};
  fewer.max_frames = 2;
  scan_with_script(fewer);
  // A scan cancelled part-way.
  ScanConfig cancelled_config = results_config(input(), root_ / "cancelled");
  cancelled_config.shard = Shard{2, 2};
  CancelFlag cancel;
  scan_folder(
      cancelled_config,
      [&cancel](const ScanEvent& e) {
        if (e.kind == EVENT_VIDEO_COMPLETED) cancel.set();
      },
      &cancel, fake_model_factory(scripted_model(), std::make_shared<FakeModelLog>()));
  fs::create_directories(root_ / "foreign");

  struct Case {
    const char* name;
    std::vector<fs::path> parts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"different input folders", {parts[0], root_ / "other"}, "come from different input folders"},
      {"overlapping clips", {parts[0], single()}, "The parts overlap: "},
      {"different settings", {parts[0], root_ / "fewer"}, "max_frames 4, not 2"},
      {"unfinished part", {parts[0], root_ / "cancelled"}, "holds an unfinished scan"},
      {"not a results folder", {parts[0], root_ / "foreign"}, "holds no Tovrin scan state"},
      {"a part twice", {parts[0], parts[0]}, "is named twice"},
      {"output among the parts", {parts[0], root_ / "merged"}, "cannot be one of its parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      merge_results(root_ / "merged", c.parts);
      ADD_FAILURE() << "merged";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(root_ / "merged" / "report.csv"));
  }
  EXPECT_THROW(merge_results(root_ / "merged", {parts[0], root_ / "missing"}), NotFoundError);

  // A part that a running scan still holds, the way every scan holds its results folder.
  const int fd = ::open(parts[1].c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  try {
    merge_results(root_ / "merged", parts);
    ADD_FAILURE() << "merged a locked part";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), parts[1].string() +
                                         " is still locked by a running scan; merge it when that "
                                         "scan has ended");
  }
  ::close(fd);
  EXPECT_FALSE(fs::exists(root_ / "merged" / "report.csv"));

  // Only some shards of a set: merged, with a warning that names the missing ones.
  const MergeSummary some = merge_results(root_ / "merged", {parts[1]});
  ASSERT_EQ(some.warnings.size(), 1u);
  EXPECT_NE(some.warnings[0].find("parts 1 of 2 were not given"), std::string::npos);
}

TEST_F(ShardMerge, AMergeThatFailsHalfWayLosesNothingAndARerunCompletesIt) {
  const std::vector<fs::path> parts = scan_shards(3);
  std::map<fs::path, std::string> before;
  for (const fs::path& p : parts) {
    for (const auto& entry : fs::recursive_directory_iterator(p)) {
      if (entry.is_regular_file()) before[entry.path()] = read_file(entry.path());
    }
  }
  // A folder where the last evidence file belongs stops the merge part-way through.
  const fs::path merged = root_ / "merged";
  const fs::path blocker = merged / "evidence_frames" / "yard 2_0.0s.jpg";
  fs::create_directories(blocker / "inside");
  EXPECT_THROW(merge_results(merged, parts), OSError);
  EXPECT_FALSE(fs::exists(merged / "report.csv"));
  EXPECT_FALSE(fs::exists(merged / "benchmark.json"));
  std::size_t files = 0;
  for (const fs::path& p : parts) {
    for (const auto& entry : fs::recursive_directory_iterator(p)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(read_file(entry.path()), before.at(entry.path())) << entry.path();
    }
  }
  EXPECT_EQ(files, before.size());

  fs::remove_all(blocker);
  merge_results(merged, parts);
  expect_same_results(single(), merged);
  // No temporary names left behind by the links.
  for (const auto& entry : fs::recursive_directory_iterator(merged)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tovrin-") && name.ends_with(".tmp")) << name;
  }
}

std::vector<fs::path> hidden_temporaries(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (is_atomic_temporary_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

TEST_F(ShardMerge, AMergeKilledAtItsFirstTemporaryIsClearedByTheRerun) {
  // The merge may not write a byte (a file-size limit of 0): the first byte it writes kills
  // it (SIGXFSZ). On one file system that is the report's temporary, after every hard link;
  // across file systems (a tmpfs) it is the first copy's.
  const std::vector<fs::path> parts = scan_shards(3);
  const fs::path other_fs = "/dev/shm";
  struct stat here {};
  struct stat there {};
  const bool have_other_fs = ::stat(root_.c_str(), &here) == 0 &&
                             ::stat(other_fs.c_str(), &there) == 0 && here.st_dev != there.st_dev;
  const struct {
    const char* name;
    fs::path merged;
  } cases[] = {
      {"hard links, then the report", root_ / "merged"},
      {"copies across file systems",
       have_other_fs ? other_fs / ("tovrin-merge-" + std::to_string(::getpid())) : fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.merged.empty()) continue;  // no second file system here
    fs::remove_all(c.merged);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit nothing{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &nothing);
      try {
        merge_results(c.merged, parts);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(hidden_temporaries(c.merged).empty()) << "the kill left its temporary";
    EXPECT_FALSE(fs::exists(c.merged / "report.csv"));

    merge_results(c.merged, parts);
    EXPECT_TRUE(hidden_temporaries(c.merged).empty());
    expect_same_results(single(), c.merged);
    if (c.merged.parent_path() == other_fs) fs::remove_all(c.merged);
  }
}

TEST_F(ShardMerge, ALockedFolderNamesTheKindOfRunThatHoldsIt) {
  const std::vector<fs::path> parts = scan_shards(2);
  const struct {
    ResultsWriter holder;
    const char* refusal;
    const char* part_refusal;
  } cases[] = {
      {ResultsWriter::SCAN, "Another Tovrin scan is writing to ",
       " is still locked by a running scan; merge it when that scan has ended"},
      {ResultsWriter::MERGE, "A Tovrin merge is writing to ",
       " is still locked by a running merge; merge it when that merge has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::optional<ResultsLock> held = ResultsLock::try_lock(parts[1], c.holder);
    ASSERT_TRUE(held);
    EXPECT_EQ(ResultsLock::holder(parts[1]), c.holder);
    try {
      ResultsLock::acquire(parts[1]);
      ADD_FAILURE() << "locked twice";
    } catch (const ResultsLockedError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal + parts[1].string());
    }
    try {
      merge_results(root_ / "merged", parts);
      ADD_FAILURE() << "merged a locked part";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), parts[1].string() + c.part_refusal);
    }
    held.reset();
    EXPECT_EQ(ResultsLock::holder(parts[1]), std::nullopt);
  }
}

TEST_F(ShardMerge, NamesThatAreNotUtf8AreShownAsUtf8AndTheFilesKeepTheirBytes) {
  // A clip whose name holds 0xff: the report shows U+FFFD (so a strict reader accepts it),
  // the evidence is named as the report shows it, the copy keeps the real name; resume and
  // merge still find every file.
  const fs::path raw_input = root_ / "raw-input";
  fs::create_directories(raw_input);
  const std::string raw_name = "door\xff\xfe.avi";  // a person at once (id 4)
  write_stamped_clip(raw_input / raw_name, 4, 30);
  write_stamped_clip(raw_input / "yard.avi", 0, 30);
  const fs::path out = root_ / "raw-single";
  scan_with_script(results_config(raw_input, out));

  const std::string report = read_file(out / "report.csv");
  EXPECT_EQ(sanitize_utf8(report), report) << "report.csv is UTF-8";
  const std::vector<ClipReportRow> rows = read_report_csv(out / "report.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].video_path, (raw_input / "door\xef\xbf\xbd\xef\xbf\xbd.avi").string());
  EXPECT_EQ(rows[0].status, "Person Detected");
  EXPECT_TRUE(fs::is_regular_file(rows[0].evidence_frame)) << rows[0].evidence_frame;
  EXPECT_TRUE(fs::is_regular_file(out / "flagged_clips" / raw_name));

  ScanConfig resume = results_config(raw_input, out);
  resume.resume = true;
  EXPECT_EQ(scan_with_script(resume).reused_clips, 2);

  std::vector<fs::path> raw_parts;
  for (int k = 1; k <= 2; ++k) {
    ScanConfig config = results_config(raw_input, root_ / ("raw-part-" + std::to_string(k)));
    config.shard = Shard{k, 2};
    scan_with_script(config);
    raw_parts.push_back(config.output_folder);
  }
  const fs::path merged = root_ / "raw-merged";
  merge_results(merged, raw_parts);
  EXPECT_EQ(read_file(merged / "report.csv"), [&] {
    std::string expected = report;
    for (std::size_t at; (at = expected.find(out.string())) != std::string::npos;) {
      expected.replace(at, out.string().size(), merged.string());
    }
    return expected;
  }());
  EXPECT_TRUE(fs::is_regular_file(merged / "flagged_clips" / raw_name));
}

}  // namespace
}  // namespace tovrin::testing
