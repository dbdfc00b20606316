// The scan driven through its seams: the benchmark formulas, a scripted clock, clips that
// fail on cue without any video file, and a cancel that lands during a long motion pass.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "scan_fixture.h"
#include "util/errors.h"

namespace tovrin::testing {
namespace {

const FakeAnswer ABSENT_HIGH = FakeAnswer::observation("absent", "high", "Empty yard.");

// Gives the three kinds of row the formulas tell apart: no error, an error with no frames (left
// for review), and an error after some frames (still decided). The initialisers run in order, so
// `error` is tested before the last one moves it away.
ClipReportRow row_with(int frames, std::string error = {}) {
  return ClipReportRow{.video_path = "/in/x.mp4",
                       .status = error.empty() || frames > 0 ? "No Person Detected" : "Needs Review",
                       .frames_analysed = frames,
                       .error = std::move(error)};
}

// Calls scan_benchmark directly with hand-made rows. In the second case two of the four rows have
// no error, so 2 videos count, while the frames of all four are summed: 4 + 2 + 0 + 3 = 9. The
// rest is 100 s / 60 = 1.667 minutes, a mean of 0.15 s and 9 / 3.0 = 3 frames per second.
TEST(ScanBenchmark, FormulasSumsRoundingAndAZeroElapsedTime) {
  const struct {
    const char* name;
    std::vector<ClipReportRow> rows;
    std::vector<double> inference_times;
    double source_duration;
    double elapsed;
    Benchmark expected;
  } cases[] = {
      {"nothing scanned", {}, {}, 0.0, 0.0, Benchmark{}},
      {"decided, failed and partly decided clips",
       {row_with(4), row_with(2), row_with(0, "Could not open video: /in/x.mp4"),
        row_with(3, "Decided on 3 analysed frame(s); sampling stopped: boom")},
       {0.1, 0.2},
       100.0,
       3.0,
       Benchmark{.videos_processed = 2,
                 .video_minutes_processed = 1.667,
                 .frames_analysed = 9,
                 .total_processing_time_seconds = 3.0,
                 .average_inference_time_seconds = 0.15,
                 .approximate_frames_per_second = 3.0}},
      {"ties go to the even digit; no elapsed time gives no rate",
       {row_with(5)},
       {0.00005, 0.00005},  // the mean's double lies just above the tie: 0.0001
       90.0,                // 1.5 minutes exactly
       0.0,
       Benchmark{.videos_processed = 1,
                 .video_minutes_processed = 1.5,
                 .frames_analysed = 5,
                 .total_processing_time_seconds = 0.0,
                 .average_inference_time_seconds = 0.0001,
                 .approximate_frames_per_second = 0.0}},
      {"elapsed rounded to 3 decimals, rate to 4",
       {row_with(7)},
       {2.0},
       1.0625 * 60.0,
       1.0625,
       Benchmark{.videos_processed = 1,
                 .video_minutes_processed = 1.062,
                 .frames_analysed = 7,
                 .total_processing_time_seconds = 1.062,
                 .average_inference_time_seconds = 2.0,
                 .approximate_frames_per_second = 6.5882}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case shows that the rate uses the elapsed time before rounding: 7 / 1.0625 =
    // 6.5882, whereas 7 / 1.062 would give 6.5913. 1.0625 is exact in binary, so it is a true tie
    // and goes to the even 1.062.
    const Benchmark b = scan_benchmark(c.rows, c.inference_times, c.source_duration, c.elapsed,
                                       "CPU", "cpu", "google/gemma-3-4b-it");
    EXPECT_EQ(b.device_name, "CPU");
    EXPECT_EQ(b.device_type, "cpu");
    EXPECT_EQ(b.model_name, "google/gemma-3-4b-it");
    EXPECT_EQ(b.videos_processed, c.expected.videos_processed);
    EXPECT_EQ(b.video_minutes_processed, c.expected.video_minutes_processed);
    EXPECT_EQ(b.frames_analysed, c.expected.frames_analysed);
    EXPECT_EQ(b.total_processing_time_seconds, c.expected.total_processing_time_seconds);
    EXPECT_EQ(b.average_inference_time_seconds, c.expected.average_inference_time_seconds);
    EXPECT_EQ(b.approximate_frames_per_second, c.expected.approximate_frames_per_second);
    EXPECT_EQ(b.note, BENCHMARK_NOTE);
  }
}

// A clip as the scripted video side plays it: `good` stamped frames one second apart, then
// either a normal end or a failure with `failure` as its message.
struct ScriptedClip {
  // Drawn into each frame, so that a model script can choose its answer by clip.
  int clip_id = 0;
  int good = 4;
  std::string failure;
  bool unreadable = false;  // the properties cannot be read at all
};

// Hands out the good frames one per call, then throws or ends. With good = 3 and a failure set,
// calls one to three return frames 0, 1 and 2 and the fourth throws; with good = 0 the first call
// already throws.
class ScriptedFrames final : public FrameProducer {
 public:
  explicit ScriptedFrames(ScriptedClip clip) : clip_(std::move(clip)) {}
  std::optional<SampledFrame> next() override {
    if (given_ < clip_.good) {
      cv::Mat image(96, 128, CV_8UC3, cv::Scalar(90, 90, 90));
      draw_stamp(image, clip_.clip_id, given_);
      // Taken after the stamp is drawn, so the stamp, the frame index and the timestamp of a frame
      // agree: the third frame is index 2 at 2.0 s.
      const int index = given_++;
      return SampledFrame{.image = image, .timestamp_seconds = index * 1.0, .frame_index = index};
    }
    if (!clip_.failure.empty()) throw ValueError(clip_.failure);
    return std::nullopt;
  }

 private:
  ScriptedClip clip_;
  int given_ = 0;
};

// Replaces the metadata reader, the frame source and the clock of a scan, so that results and
// times follow from the script alone. The functions put into the config capture `this`, so the
// config must not be used after the fixture is gone.
class ScriptedScan : public ScanFolder {
 protected:
  // Empty files with clip names: the scan lists and copies them, the script plays them.
  void add(const std::string& name, ScriptedClip clip) {
    // The content is no video. That works because neither the scripted reader nor the scripted
    // frame source opens the file.
    std::ofstream(input() / name) << name;
    clips_[name] = std::move(clip);
  }
  ScanConfig scripted_config() {
    ScanConfig settings = config(12);
    // A readable clip claims 300 frames at 10 fps, thus 30 s or half a minute, whatever number of
    // frames its script plays. at() throws for a name that was not added.
    settings.metadata_reader = [this](const fs::path& path) {
      const ScriptedClip& clip = clips_.at(path.filename().string());
      if (clip.unreadable) throw ValueError("Could not open video: " + path_text(path));
      return VideoMetadata{
          .path = path, .frame_rate = 10.0, .frame_count = 300, .duration_seconds = 30.0};
    };
    settings.frame_source = [this](const ScanConfig&, const fs::path& path, const CancelFlag*) {
      // The script is copied into the producer, so the stored one stays unchanged and a new source
      // starts at frame 0.
      return FrameSource(std::make_unique<ScriptedFrames>(clips_.at(path.filename().string())));
    };
    // The clock moves one second per analysed frame and stands still otherwise.
    settings.clock = [this] { return now_; };
    return settings;
  }
  EventHandler ticking_recorder() {
    return [this](const ScanEvent& event) {
      // The tick happens inside the handler, so a scan without this recorder measures no elapsed
      // time on the scripted clock.
      if (event.kind == "frame") now_ += 1.0;
      events.push_back(event);
    };
  }

 private:
  std::map<std::string, ScriptedClip> clips_;
  // The start value is arbitrary: the tests look at differences only.
  double now_ = 1000.0;
};

// Plays five clips that end in different ways and compares row, closing event, files and
// benchmark. What separates a decision from an error is whether at least one frame was analysed
// before the failure.
TEST_F(ScriptedScan, AFrameThatFailsAfterOthersDecidesTheClipOnWhatWasSeen) {
  const std::string cut = "Could not decode selected frame at 14.733s";
  add("a_whole.mp4", {.clip_id = 1, .good = 4});
  add("b_cut_short.mp4", {.clip_id = 2, .good = 3, .failure = cut});
  add("c_nothing_decodes.mp4", {.clip_id = 3, .good = 0, .failure = cut});
  add("d_unreadable.mp4", {.clip_id = 4, .unreadable = true});
  add("e_seen_then_cut.mp4", {.clip_id = 5, .good = 2, .failure = cut});
  // Clip 5 answers "present" with low confidence, which does not stop the clip early, so the scan
  // goes on to the failing frame. Each answer reports 0.5 s, which makes the mean inference time
  // 0.5.
  const FakeScript script = [](const FakeCall& call) {
    if (call.clip_id == 5) return FakeAnswer::observation("present", "low", "Far away.", 0.5);
    return FakeAnswer::observation("absent", "high", "Empty.", 0.5);
  };
  const ScanSummary summary =
      scan_folder(scripted_config(), ticking_recorder(), nullptr, fake_model_factory(script, log));

  // A clip decided on part of its plan completes with its decision (the error text says why
  // it stopped); only a clip without any analysed frame is an error.
  const struct {
    const char* status;
    int frames;
    std::string error;
    const char* event;
    bool decided;
    double elapsed;
  } expected[] = {
      {"No Person Detected", 4, "", "video_completed", true, 4.0},
      {"No Person Detected", 3, "Decided on 3 analysed frame(s); sampling stopped: " + cut,
       "video_completed", true, 3.0},
      {"Needs Review", 0, cut, "video_error", false, 0.0},
      {"Needs Review", 0, "Could not open video: " + path_text(input() / "d_unreadable.mp4"),
       "video_error", false, 0.0},
      {"Person Detected", 2, "Decided on 2 analysed frame(s); sampling stopped: " + cut,
       "video_completed", true, 2.0},
  };
  // Fatal on purpose: the loop below indexes the rows by the expected count.
  ASSERT_EQ(summary.rows.size(), std::size(expected));
  std::vector<ScanEvent> closing;
  for (const ScanEvent& event : events) {
    // One of these two kinds closes a clip. They arrive in clip order, so closing[i] belongs to
    // rows[i].
    if (event.kind == "video_completed" || event.kind == "video_error") closing.push_back(event);
  }
  ASSERT_EQ(closing.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(summary.rows[i].status, expected[i].status);
    EXPECT_EQ(summary.rows[i].frames_analysed, expected[i].frames);
    EXPECT_EQ(summary.rows[i].error, expected[i].error);
    EXPECT_EQ(summary.rows[i].decided(), expected[i].decided);
    EXPECT_EQ(closing[i].kind, expected[i].event);
    // A decided clip announces its status even when it carries an error text; an undecided one
    // announces the error.
    EXPECT_EQ(closing[i].message, expected[i].decided ? expected[i].status : expected[i].error);
    EXPECT_EQ(closing[i].result->elapsed_seconds, expected[i].elapsed);
  }
  // The partly seen sighting keeps its evidence and its copy.
  EXPECT_EQ(summary.rows[4].evidence_frame,
            path_text(output() / "evidence_frames" / "e_seen_then_cut_0.0s.jpg"));
  EXPECT_TRUE(fs::exists(output() / "evidence_frames" / "e_seen_then_cut_0.0s.jpg"));
  EXPECT_TRUE(fs::exists(output() / "flagged_clips" / "e_seen_then_cut.mp4"));
  // The status "Needs Review" is not enough for a copy: a clip without any analysed frame is left
  // where it is.
  EXPECT_FALSE(fs::exists(output() / "needs_review" / "c_nothing_decodes.mp4"));

  // Only the clip decided without error counts as processed; every analysed frame counts.
  const nlohmann::json benchmark =
      nlohmann::json::parse(read_bytes(output() / "benchmark.json"));
  // Clip a alone has no error, and its 30 s make the 0.5 minutes. The frames are 4 + 3 + 0 + 0 + 2
  // = 9, at one clock second each, hence 9.0 s and a rate of 1.0.
  EXPECT_EQ(benchmark["videos_processed"], 1);
  EXPECT_EQ(benchmark["video_minutes_processed"], 0.5);
  EXPECT_EQ(benchmark["frames_analysed"], 9);
  EXPECT_EQ(benchmark["total_processing_time_seconds"], 9.0);
  EXPECT_EQ(benchmark["approximate_frames_per_second"], 1.0);
  EXPECT_EQ(benchmark["average_inference_time_seconds"], 0.5);
  EXPECT_EQ(summary.elapsed_seconds, 9.0);
}

// A decoder that takes 100 ms per read, for an hour-long clip: its motion pass would run for
// twelve minutes.
class SlowCapture final : public ClipCapture {
 public:
  bool is_opened() const override { return true; }
  double frame_rate() override { return 10.0; }
  // 36000 frames at 10 fps are 3600 s. Looked at every 0.5 s, as config() asks, that is 7200 reads
  // of 100 ms, or 720 s.
  double frame_count() override { return 36000.0; }
  double position_msec() override { return position_; }
  void seek_msec(double msec) override { position_ = msec; }
  bool read(cv::Mat& frame) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The blue value follows the position, so the picture changes as the pass moves on; it
    // saturates at 255 from 25.5 s. A read does not advance the position, only a seek does.
    frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(position_ / 100.0, 0, 0));
    return true;
  }
  void release() override {}

 private:
  double position_ = 0.0;
};

TEST_F(ScriptedScan, ACancelDuringTheMotionPassTakesEffectWithinASecond) {
  add("a.mp4", {.clip_id = 1});
  ScanConfig settings = scripted_config();
  // Unlike the uniform plan, this strategy looks for motion first, which is the long phase to
  // interrupt.
  settings.sampling_strategy = "hybrid";
  // The scripted clock would stand still here, since no frame is ever analysed.
  settings.clock = monotonic_seconds;
  settings.metadata_reader = [](const fs::path& path) {
    return VideoMetadata{
        .path = path, .frame_rate = 10.0, .frame_count = 36000, .duration_seconds = 3600.0};
  };
  settings.frame_source = [](const ScanConfig& config, const fs::path& path,
                             const CancelFlag* cancel) {
    // Uses the real sampling code over the slow capture. `cancel` has to be passed on: it is how
    // the pass learns of the request while no frame has come out yet.
    return _frames_for_video(config, path, cancel,
                             [](const fs::path&) { return std::make_unique<SlowCapture>(); });
  };
  CancelFlag cancel;
  // Written by the canceller thread and read after join(), which orders the two accesses.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller;
  const ScanSummary summary = scan_folder(
      settings,
      [&](const ScanEvent& event) {
        events.push_back(event);
        if (event.kind == "video_started") {
          // Started once, because there is a single clip; assigning to a std::thread that is still
          // joinable would terminate the process.
          canceller = std::thread([&] {
            // Half a second is about five slow reads, far short of the full pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancelled_at = std::chrono::steady_clock::now();
            cancel.set();
          });
        }
      },
      &cancel, fake_model_factory(always(ABSENT_HIGH), log));
  // Taken before join(), so that waiting for the thread cannot lengthen the measured delay.
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(std::chrono::duration<double>(returned_at - cancelled_at).count(), 1.0);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_TRUE(summary.rows.empty()) << "the interrupted clip gets no row";
  // The cancel came before a plan existed, so the model was never asked and the report holds its
  // header alone.
  EXPECT_EQ(log->call_count(), 0);
  EXPECT_EQ(kinds().back(), "cancelled");
  EXPECT_EQ(report_records().size(), 1u);
}

}  // namespace
}  // namespace tovrin::testing
