/*
 * Runs whole scans over small stamped clips with a fake model and checks what they leave behind:
 * the events, the summary, the report, the benchmark, the evidence images and the clip copies. A
 * script picks the model's answer by clip id, frame index or call order, and the shared log tells
 * afterwards how often the model was made, asked and closed. The tests cover normal decisions,
 * cancelling, failures of one clip as against failures that end the scan, and the naming and
 * copying of files. Tests that scan several times reset the output folder, the events or the log
 * wherever leftovers would blur the result.
 */
#include "tovrin/scan/scanner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "scan_fixture.h"
#include "tovrin/scan/scan_state.h"
#include "util/errors.h"
#include "util/numbers.h"

namespace tovrin::testing {
namespace {

const FakeAnswer ABSENT_HIGH = FakeAnswer::observation("absent", "high", "Empty yard.");

size_t count(const std::vector<std::string>& values, const std::string& value) {
  return static_cast<size_t>(std::count(values.begin(), values.end(), value));
}

nlohmann::json read_benchmark(const fs::path& path) {
  return nlohmann::json::parse(read_bytes(path));
}

// Pins the complete event list of a scan with one clip of each outcome. Clip b is sighted with
// high confidence and stops after one frame; a and c go through all four planned frames.
TEST_F(ScanFolder, EventSequenceAndFieldsForAThreeClipScan) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  add_clip("c.avi", 2);
  const FakeScript script = [](const FakeCall& call) {
    if (call.clip_id == 1) return FakeAnswer::observation("present", "high", "A person.");
    if (call.clip_id == 2) return FakeAnswer::observation("uncertain", "medium", "A shape.");
    return ABSENT_HIGH;
  };
  std::vector<size_t> rows_in_report_at_event;
  const ScanSummary summary = scan_folder(
      config(),
      [&](const ScanEvent& event) {
        events.push_back(event);
        if (event.kind == "video_completed") {
          // Reads the report from disk inside the handler, so the number is what a listener would
          // find at that moment. The header is subtracted.
          rows_in_report_at_event.push_back(report_records().size() - 1);
        }
      },
      nullptr, fake_model_factory(script, log));

  struct Expected {
    const char* kind;
    std::string message;
    const char* filename;
    int current;
    double progress;
  };
  // Built in the order the scan posts. The progress is the share of finished clips, so it holds
  // still during a clip and moves with its closing event: 0, then 1/3, 2/3 and 1.
  std::vector<Expected> expected = {
      {"scan_started", "Found 3 video(s).", "", 0, 0.0},
      {"operation", "Loading Gemma model", "", 0, 0.0},
      {"model_loaded", "Using cpu (CPU)", "", 0, 0.0},
      {"video_started", "Selecting frames", "a.avi", 1, 0.0},
  };
  // The planned times 1.2667 and 2.5333 s appear in the messages with one decimal.
  for (const char* t : {"0.0", "1.3", "2.5", "3.8"}) {
    expected.push_back(
        {"operation", std::string("Analysing frame at ") + t + "s", "a.avi", 1, 0.0});
    expected.push_back({"frame", "absent, high", "a.avi", 1, 0.0});
  }
  expected.push_back({"video_completed", "No Person Detected", "a.avi", 1, 1.0 / 3});
  expected.push_back({"video_started", "Selecting frames", "b.avi", 2, 1.0 / 3});
  expected.push_back({"operation", "Analysing frame at 0.0s", "b.avi", 2, 1.0 / 3});
  expected.push_back({"frame", "present, high", "b.avi", 2, 1.0 / 3});
  expected.push_back({"video_completed", "Person Detected", "b.avi", 2, 2.0 / 3});
  expected.push_back({"video_started", "Selecting frames", "c.avi", 3, 2.0 / 3});
  for (const char* t : {"0.0", "1.3", "2.5", "3.8"}) {
    expected.push_back(
        {"operation", std::string("Analysing frame at ") + t + "s", "c.avi", 3, 2.0 / 3});
    expected.push_back({"frame", "uncertain, medium", "c.avi", 3, 2.0 / 3});
  }
  expected.push_back({"video_completed", "Needs Review", "c.avi", 3, 1.0});
  expected.push_back({"completed", "Scan complete.", "", 0, 1.0});

  // Fatal, because both the loop and the fixed indices further down rely on the length.
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(events[i].kind, expected[i].kind);
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].filename, expected[i].filename);
    EXPECT_EQ(events[i].current, expected[i].current);
    EXPECT_EQ(events[i].total, 3);
    // Exact comparison works since both sides are the same quotient of small whole numbers.
    EXPECT_EQ(events[i].progress, expected[i].progress);
    EXPECT_EQ(events[i].result.has_value(), events[i].kind == "video_completed");
  }

  // Results carried by the closing events of each clip.
  const VideoScanResult& a = *events[12].result;
  EXPECT_EQ(a.row.status, "No Person Detected");
  // Without a trigger frame there is no timestamp, yet a confidence is still reported for the
  // decision.
  EXPECT_FALSE(a.trigger_timestamp.has_value());
  EXPECT_EQ(a.trigger_confidence, "high");
  EXPECT_GE(a.elapsed_seconds, 0.0);
  // Clip a closes at index 12: four opening events and four pairs of "operation" and "frame" come
  // before it. Clip b adds a start, one pair and its closing event, which ends at 16.
  const VideoScanResult& b = *events[16].result;
  EXPECT_EQ(b.trigger_timestamp, 0.0);
  EXPECT_EQ(b.trigger_confidence, "high");
  EXPECT_EQ(b.row.evidence_frame, path_text(output() / "evidence_frames" / "b_0.0s.jpg"));
  const VideoScanResult& c = events[events.size() - 2].result.value();
  // All four frames of c got the same answer; the earliest one becomes the trigger.
  EXPECT_EQ(c.trigger_timestamp, 0.0);
  EXPECT_EQ(c.trigger_confidence, "medium");
  EXPECT_EQ(c.row.frames_analysed, 4);
  EXPECT_EQ(c.row.review_votes, 4);

  // The report is rewritten before each clip's closing event.
  EXPECT_EQ(rows_in_report_at_event, (std::vector<size_t>{1, 2, 3}));
  // The file must equal the summary's rows written out once more, so report and summary cannot
  // drift apart.
  EXPECT_EQ(read_bytes(output() / "report.csv"), report_csv_text(summary.rows));
  const auto records = report_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1][0], path_text(input() / "a.avi"));
  EXPECT_EQ(records[2][1], "Person Detected");
  EXPECT_EQ(records[3][1], "Needs Review");

  EXPECT_TRUE(fs::exists(output() / "flagged_clips" / "b.avi"));
  EXPECT_TRUE(fs::exists(output() / "needs_review" / "c.avi"));
  // A clip without a person is copied to neither folder.
  EXPECT_FALSE(fs::exists(output() / "flagged_clips" / "a.avi"));
  EXPECT_FALSE(fs::exists(output() / "needs_review" / "a.avi"));
  EXPECT_TRUE(fs::exists(output() / "evidence_frames" / "c_0.0s.jpg"));

  EXPECT_EQ(summary.rows.size(), 3u);
  EXPECT_FALSE(summary.cancelled);
  EXPECT_EQ(summary.device, "cpu");
  EXPECT_EQ(summary.device_name, "CPU");
  ASSERT_EQ(log->factory_calls(), 1);
  const auto args = log->factory_arguments()[0];
  EXPECT_EQ(args.model_name, "test/fake-model");
  EXPECT_EQ(args.device, "cpu");
  EXPECT_EQ(args.preset, "balanced");
  // The model is closed once, is not asked afterwards and is destroyed by the time the scan
  // returns.
  EXPECT_EQ(log->close_calls(), 1);
  EXPECT_EQ(log->calls_after_close(), 0);
  EXPECT_EQ(log->models_alive(), 0);
}

TEST_F(ScanFolder, EarlyStopEvidenceAndTrigger) {
  add_clip("clip.avi", 7);
  const struct {
    const char* name;
    // Used up in call order. The "all absent" case gives none, so it relies on what in_call_order
    // answers once its list is exhausted.
    std::vector<FakeAnswer> answers;
    int frames;
    const char* status;
    const char* evidence;  // empty: none
    int evidence_call;     // the call whose image must be the evidence
    // The row's value has three decimals, while the trigger time below is not rounded: 2.533
    // against 3.8 * 2 / 3 for the third frame.
    std::optional<double> strongest;
    std::optional<double> trigger_time;
    // The confidence of the trigger frame, which can be lower than the strongest one. In "nothing
    // that stops" the uncertain and unreadable replies come earlier, but the low sighting in the
    // third frame is the trigger.
    const char* trigger_confidence;
    const char* copy_folder;  // empty: no copy
  } cases[] = {
      {"confident sighting first",
       {FakeAnswer::observation("present", "high", "A person.")},
       1,
       "Person Detected",
       "clip_0.0s.jpg",
       0,
       0.0,
       0.0,
       "high",
       "flagged_clips"},
      {"low then medium",
       {FakeAnswer::observation("present", "low", "Maybe."),
        FakeAnswer::observation("present", "medium", "A person.")},
       2,
       "Person Detected",
       "clip_0.0s.jpg",
       0,
       1.267,
       0.0,
       "low",
       "flagged_clips"},
      {"all absent", {}, 4, "No Person Detected", "", -1, std::nullopt, std::nullopt, "high", ""},
      {"nothing that stops",
       {FakeAnswer::observation("uncertain", "high"), FakeAnswer::raw("no json here"),
        FakeAnswer::observation("present", "low", "Far away."),
        FakeAnswer::observation("absent", "medium")},
       4,
       "Person Detected",
       "clip_2.5s.jpg",
       2,
       2.533,
       3.8 * 2 / 3,
       "low",
       "flagged_clips"},
      {"review only",
       {ABSENT_HIGH, FakeAnswer::observation("absent", "low"), ABSENT_HIGH, ABSENT_HIGH},
       4,
       "Needs Review",
       "clip_1.3s.jpg",
       1,
       std::nullopt,
       3.8 / 3,
       "low",
       "needs_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files, events and counts of the previous case would otherwise enter the checks of this one.
    fs::remove_all(output());
    events.clear();
    log = std::make_shared<FakeModelLog>();
    const ScanSummary summary = scan_folder(config(), recorder(), nullptr,
                                            fake_model_factory(in_call_order(c.answers), log));
    ASSERT_EQ(summary.rows.size(), 1u);
    const ClipReportRow& row = summary.rows[0];
    EXPECT_EQ(row.frames_analysed, c.frames);
    // Matches the row against the calls really made, so a frame asked for after the stop would
    // show.
    EXPECT_EQ(log->call_count(), c.frames);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.strongest_timestamp_seconds, c.strongest);
    // The last event closes the scan; the one before it closes the only clip.
    const VideoScanResult& result = *events[events.size() - 2].result;
    // Fatal on a mismatch, so that the dereference below finds a value on both sides.
    ASSERT_EQ(result.trigger_timestamp.has_value(), c.trigger_time.has_value());
    if (c.trigger_time) {
      // Allows for a last-bit difference between the planned time and the product written in the
      // table.
      EXPECT_DOUBLE_EQ(*result.trigger_timestamp, *c.trigger_time);
    }
    EXPECT_EQ(result.trigger_confidence, c.trigger_confidence);

    const fs::path evidence_folder = output() / "evidence_frames";
    // Tests the first character: an empty literal starts with the terminating zero.
    if (*c.evidence) {
      EXPECT_EQ(row.evidence_frame, path_text(evidence_folder / c.evidence));
      // The evidence is the very image the model was given for the trigger frame.
      const cv::Mat saved = cv::imread((evidence_folder / c.evidence).string());
      ASSERT_FALSE(saved.empty());
      // The stamp in the saved picture tells which frame it shows. It is compared with the logged
      // call, which also proves that the image was saved at the size the model received.
      const FrameStamp stamp = read_stamp(saved);
      const FakeCall trigger_call = log->calls()[static_cast<size_t>(c.evidence_call)];
      EXPECT_EQ(stamp.clip_id, 7);
      EXPECT_EQ(stamp.frame_index, trigger_call.frame_index);
      EXPECT_EQ(saved.size(), trigger_call.image_size);
    } else {
      EXPECT_EQ(row.evidence_frame, "");
      // The folder exists even when no evidence was kept.
      EXPECT_TRUE(fs::is_empty(evidence_folder));
    }
    for (const char* folder : {"flagged_clips", "needs_review"}) {
      // Checks both folders in each case, so a copy in the wrong one or in both is caught.
      EXPECT_EQ(fs::exists(output() / folder / "clip.avi"), std::string(folder) == c.copy_folder)
          << folder;
    }
    EXPECT_EQ(log->close_calls(), 1);
  }
}

// Sets the cancel flag at six moments and checks how the scan winds down. A clip with no analysed
// frame is dropped without a row, whereas a clip with one frame is still decided and reported
// before "cancelled" is posted.
TEST_F(ScanFolder, CancellationPoints) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  add_clip("c.avi", 2);
  struct Case {
    const char* name;
    bool before_start;
    bool while_loading;
    // Left empty in the cases that set the flag before the scan or from the loading hook.
    const char* on_kind;                     // the handler sets the flag on this event ...
    int on_current;                          // ... of this clip
    std::vector<std::string> expected_tail;  // the last kinds posted
    // Counts the clips that got a row: stopping before clip 2's first frame leaves 1/3, stopping
    // after one frame of it gives 2/3.
    double final_progress;
    size_t rows;
    // Zero for a cancel before the start: the model is then not loaded at all.
    int factory_calls;
  };
  const Case cases[] = {
      {"before the scan", true, false, "", 0, {"scan_started", "cancelled"}, 0.0, 0, 0},
      {"while the model loads",
       false,
       true,
       "",
       0,
       {"operation", "model_loaded", "cancelled"},
       0.0,
       0,
       1},
      {"before a clip",
       false,
       false,
       "video_completed",
       1,
       {"frame", "video_completed", "cancelled"},
       1.0 / 3,
       1,
       1},
      {"before the first frame",
       false,
       false,
       "video_started",
       2,
       {"video_completed", "video_started", "cancelled"},
       1.0 / 3,
       1,
       1},
      {"after one frame",
       false,
       false,
       "frame",
       2,
       {"video_started", "operation", "frame", "video_completed", "cancelled"},
       2.0 / 3,
       2,
       1},
      {"after the last clip",
       false,
       false,
       "video_completed",
       3,
       {"frame", "video_completed", "cancelled"},
       1.0,
       3,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output());
    events.clear();
    log = std::make_shared<FakeModelLog>();
    CancelFlag cancel;
    if (c.before_start) cancel.set();
    FakeFactoryOptions options;
    // The hook runs within this turn of the loop, so capturing the local flag by reference is
    // fine.
    if (c.while_loading) options.on_load = [&] { cancel.set(); };
    const ScanSummary summary = scan_folder(
        config(),
        [&](const ScanEvent& event) {
          events.push_back(event);
          // Sets the flag from inside the handler, on the scan's own call, so the moment of the
          // cancel is exact and needs no timing.
          if (event.kind == c.on_kind && event.current == c.on_current) cancel.set();
        },
        &cancel, fake_model_factory(always(ABSENT_HIGH), log, options));

    const std::vector<std::string> all = kinds();
    // Guards the iterator arithmetic below, which must not reach before the first event.
    ASSERT_GE(all.size(), c.expected_tail.size());
    EXPECT_EQ(
        std::vector<std::string>(all.end() - static_cast<long>(c.expected_tail.size()), all.end()),
        c.expected_tail);
    EXPECT_EQ(count(all, "cancelled"), 1u);
    // A cancelled scan does not also report completion, even if the flag came after the last clip
    // was finished.
    EXPECT_EQ(count(all, "completed"), 0u);
    EXPECT_EQ(events.back().progress, c.final_progress);
    EXPECT_EQ(events.back().message, "Scan cancelled.");
    EXPECT_EQ(events.back().total, 3);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.rows.size(), c.rows);
    EXPECT_EQ(log->factory_calls(), c.factory_calls);
    // A model that was made is closed, also when the cancel arrived while it was loading.
    EXPECT_EQ(log->close_calls(), c.factory_calls);
    EXPECT_TRUE(fs::is_directory(output() / "evidence_frames"));
    if (c.before_start) {
      // No model was loaded, so no device was chosen, and the scan ends before it writes a report
      // or a benchmark.
      EXPECT_EQ(summary.device, "unknown");
      EXPECT_EQ(summary.device_name, "unknown");
      EXPECT_FALSE(fs::exists(output() / "report.csv"));
      EXPECT_FALSE(fs::exists(output() / "benchmark.json"));
      continue;
    }
    // The header plus the finished rows. A cancel during loading therefore still leaves a report,
    // with the header alone.
    EXPECT_EQ(report_records().size(), c.rows + 1);
    EXPECT_EQ(read_benchmark(output() / "benchmark.json")["videos_processed"], c.rows);
  }
}

TEST_F(ScanFolder, CancelledAfterOneFrameDecidesOnThatFrame) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  add_clip("c.avi", 2);
  CancelFlag cancel;
  const ScanSummary summary = scan_folder(
      config(),
      [&](const ScanEvent& event) {
        events.push_back(event);
        if (event.kind == "frame" && event.current == 2) cancel.set();
      },
      &cancel, fake_model_factory(always(ABSENT_HIGH), log));
  ASSERT_EQ(summary.rows.size(), 2u);
  EXPECT_EQ(summary.rows[1].frames_analysed, 1);
  EXPECT_EQ(summary.rows[1].status, "No Person Detected");
  // Four calls for clip a and one for b; clip c is not started.
  EXPECT_EQ(log->call_count(), 5);
}

// Mixes one good clip with three that fail in different places: b cannot be opened, c loses the
// model after its first frame, and d has no usable properties. Each failure becomes a row and the
// scan reaches its normal end.
TEST_F(ScanFolder, FailedClipsBecomeErrorRowsAndTheScanGoesOn) {
  add_clip("a.avi", 0);
  std::ofstream(input() / "b.avi") << "not a video at all";
  add_clip("c.avi", 2);
  add_clip("d.avi", 3, 0);  // a clip without frames: its properties fail the check
  const FakeScript script = [](const FakeCall& call) {
    // The first frame succeeds and the second fails. A failing model makes the whole clip an error
    // here; the frame already seen is not used for a decision.
    if (call.clip_id == 2) {
      return call.frame_index == 0 ? FakeAnswer::observation("absent", "high", "Empty.", 1.0)
                                   : FakeAnswer::failure("model exploded");
    }
    return FakeAnswer::observation("absent", "high", "Empty.", 0.25);
  };
  const ScanSummary summary =
      scan_folder(config(), recorder(), nullptr, fake_model_factory(script, log));

  ASSERT_EQ(summary.rows.size(), 4u);
  EXPECT_EQ(summary.rows[3].error,
            "Invalid duration/FPS metadata for video: " + path_text(input() / "d.avi"));
  EXPECT_EQ(summary.rows[3].frames_analysed, 0);
  const std::string open_error = "Could not open video: " + path_text(input() / "b.avi");
  EXPECT_EQ(summary.rows[1].error, open_error);
  EXPECT_EQ(summary.rows[1].status, "Needs Review");
  // The properties were never read, so the duration stays at zero.
  EXPECT_EQ(summary.rows[1].duration_seconds, 0.0);
  EXPECT_EQ(summary.rows[1].frames_analysed, 0);
  // One vote stands in for the missing frames, which sends the clip to review.
  EXPECT_EQ(summary.rows[1].review_votes, 1);
  EXPECT_EQ(summary.rows[1].rationale, "No frames were analysed, so human review is required.");
  EXPECT_EQ(summary.rows[2].error, "model exploded");
  EXPECT_EQ(summary.rows[2].duration_seconds, 4.0);  // read before the failure
  // A failed clip is not copied, although its status asks for a review.
  EXPECT_FALSE(fs::exists(output() / "needs_review" / "b.avi"));

  std::vector<ScanEvent> errors;
  for (const ScanEvent& event : events) {
    if (event.kind == "video_error") errors.push_back(event);
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, open_error);
  // A failed clip moves the progress like a finished one: b is the second of four.
  EXPECT_EQ(errors[0].progress, 2.0 / 4);
  EXPECT_EQ(errors[0].result->row.error, open_error);
  EXPECT_FALSE(errors[0].result->trigger_timestamp.has_value());
  EXPECT_EQ(errors[0].result->trigger_confidence, "");
  EXPECT_EQ(errors[1].message, "model exploded");
  EXPECT_EQ(events.back().kind, "completed");

  // The benchmark: only decided clips count as processed, error rows add no frames, and the
  // frames of the clip that failed later still count in the mean inference time.
  const auto records = report_records();
  ASSERT_EQ(records.size(), 5u);
  // The error is the last of the twelve columns.
  EXPECT_EQ(records[2][11], open_error);
  const nlohmann::json benchmark = read_benchmark(output() / "benchmark.json");
  EXPECT_EQ(benchmark["device_name"], "CPU");
  EXPECT_EQ(benchmark["device_type"], "cpu");
  EXPECT_EQ(benchmark["model_name"], "test/fake-model");
  EXPECT_EQ(benchmark["videos_processed"], 1);
  // Clip a alone: 4 s / 60 = 0.0667, rounded to three decimals. The 4 s of clip c are left out
  // because it failed.
  EXPECT_EQ(benchmark["video_minutes_processed"], 0.067);
  EXPECT_EQ(benchmark["frames_analysed"], 4);
  EXPECT_EQ(benchmark["average_inference_time_seconds"], 0.4);  // (4 x 0.25 + 1.0) / 5
  EXPECT_EQ(benchmark["total_processing_time_seconds"],
            round_half_even(summary.elapsed_seconds, 3));
  // Divides by the elapsed time before rounding; using the rounded figure from the file could give
  // another fourth decimal.
  EXPECT_EQ(benchmark["approximate_frames_per_second"],
            round_half_even(4 / summary.elapsed_seconds, 4));
  EXPECT_EQ(benchmark["note"], BENCHMARK_NOTE);
  EXPECT_EQ(log->close_calls(), 1);
}

TEST_F(ScanFolder, AnUnknownStrategyFailsEveryClipButNotTheScan) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  ScanConfig settings = config();
  // The capital letter makes the name unknown, since strategies are matched by exact spelling.
  settings.sampling_strategy = "Hybrid";
  const ScanSummary summary =
      scan_folder(settings, recorder(), nullptr, fake_model_factory(always(ABSENT_HIGH), log));
  ASSERT_EQ(summary.rows.size(), 2u);
  for (const ClipReportRow& row : summary.rows) {
    // The strategy is checked when a clip's frames are selected, so each clip gets the error as
    // its own row.
    EXPECT_EQ(row.error, "sampling strategy must be uniform, motion, or hybrid");
  }
  EXPECT_EQ(events.back().kind, "completed");
  // No frame was analysed; the mean of no times is written as zero.
  EXPECT_EQ(read_benchmark(output() / "benchmark.json")["average_inference_time_seconds"], 0.0);
}

// Running out of memory is not treated as the clip's own fault: the exception leaves scan_folder.
// The rows of a and b are already on disk, because the report is rewritten after each clip.
TEST_F(ScanFolder, OutOfMemoryEndsTheScanKeepingEarlierRows) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  add_clip("c.avi", 2);
  const FakeScript script = [](const FakeCall& call) {
    return call.clip_id == 2 ? FakeAnswer::out_of_memory() : ABSENT_HIGH;
  };
  EXPECT_THROW(scan_folder(config(), recorder(), nullptr, fake_model_factory(script, log)),
               CudaOutOfMemoryError);
  EXPECT_EQ(report_records().size(), 3u);
  // The benchmark belongs to a scan that ends in order, completed or cancelled, so none is written
  // here.
  EXPECT_FALSE(fs::exists(output() / "benchmark.json"));
  // The scan stops while the third clip's frame is being analysed: neither a closing event for the
  // clip nor one for the scan follows.
  EXPECT_EQ(events.back().kind, "operation");
  EXPECT_EQ(events.back().current, 3);
  EXPECT_EQ(log->close_calls(), 1);
}

// Checks that the caller receives the factory's own error, with kind and text intact, rather than
// a wrapped one. The two events are the start of the scan and the notice that the model is
// loading.
TEST_F(ScanFolder, FactoryFailuresPassToTheCallerAfterTwoEvents) {
  add_clip("a.avi", 0);
  // Held as exception_ptr, which keeps the concrete type of each error; a plain array of the base
  // class would slice them.
  const std::exception_ptr errors[] = {
      std::make_exception_ptr(ModelLoadError("no weights")),
      std::make_exception_ptr(CudaOutOfMemoryError("CUDA out of memory.")),
      std::make_exception_ptr(DeviceSelectionError("CUDA was requested")),
  };
  for (const std::exception_ptr& error : errors) {
    fs::remove_all(output());
    events.clear();
    FakeFactoryOptions options;
    options.load_error = error;
    try {
      scan_folder(config(), recorder(), nullptr,
                  fake_model_factory(always(ABSENT_HIGH), log, options));
      ADD_FAILURE() << "expected the factory's error";
    } catch (const RuntimeError& caught) {
      try {
        // Throwing the stored error again is the way to reach its kind and text for the
        // comparison.
        std::rethrow_exception(error);
      } catch (const RuntimeError& original) {
        EXPECT_STREQ(caught.kind(), original.kind());
        EXPECT_STREQ(caught.what(), original.what());
      }
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"scan_started", "operation"}));
    // The folders are made before the model is loaded, the report only after it.
    EXPECT_TRUE(fs::is_directory(output() / "flagged_clips"));
    EXPECT_FALSE(fs::exists(output() / "report.csv"));
    EXPECT_FALSE(fs::exists(output() / "benchmark.json"));
  }
  // The log is not reset between the cases, so this covers all three: where no model came out of
  // the factory there is nothing to close.
  EXPECT_EQ(log->close_calls(), 0);
}

// Bad input is refused before the scan has any visible effect. Events, output folder and log are
// checked once at the end, for the three refused scans together.
TEST_F(ScanFolder, PreparationFailuresComeBeforeAnyEventOrFolder) {
  std::ofstream(input() / "notes.txt") << "x";
  struct Case {
    const char* name;
    fs::path folder;
    int max_frames;
    std::string message;
  };
  const Case cases[] = {
      {"no clips", input(), 4, "No supported videos found in " + path_text(input())},
      {"missing folder", input() / "nope", 4,
       "Input folder does not exist: " + path_text(input() / "nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanConfig settings = config(c.max_frames);
    settings.input_folder = c.folder;
    try {
      scan_folder(settings, recorder(), nullptr, fake_model_factory(always(ABSENT_HIGH), log));
      ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // With a valid clip in place, the frame limit of zero is the one thing left to refuse.
  add_clip("a.avi", 0);
  // The inner handler checks the text and throws again, so that the outer macro can still check
  // the type and notice a scan that did not throw.
  EXPECT_THROW(
      {
        try {
          scan_folder(config(0), recorder(), nullptr, fake_model_factory(always(ABSENT_HIGH), log));
        } catch (const ValueError& error) {
          EXPECT_STREQ(error.what(), "Maximum frames must be greater than zero.");
          throw;
        }
      },
      ValueError);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_EQ(log->factory_calls(), 0);
}

TEST_F(ScanFolder, AnUnwritableReportEndsTheScanAfterClosingTheModel) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  // A directory of that name cannot be replaced by a file, which makes the first report write fail
  // whatever rights the user has.
  fs::create_directories(output() / "report.csv");  // a folder where the report belongs
  EXPECT_THROW(
      scan_folder(config(), recorder(), nullptr, fake_model_factory(always(ABSENT_HIGH), log)),
      OSError);
  const std::vector<std::string> all = kinds();
  // The first clip is analysed, then the write fails. Since the report comes before the closing
  // event, that event is not posted, and the second clip is never started.
  EXPECT_EQ(count(all, "video_started"), 1u);
  EXPECT_EQ(count(all, "video_completed") + count(all, "video_error"), 0u);
  EXPECT_EQ(log->close_calls(), 1);
}

// Separates errors of a clip from exceptions that must reach the caller. In both halves the rows
// finished earlier stay in the report and the model is closed on the way out.
TEST_F(ScanFolder, FailuresThatAreNotTheClipsEndTheScan) {
  add_clip("a.avi", 0);
  add_clip("b.avi", 1);
  add_clip("c.avi", 2);
  // A handler failure is the caller's problem, never a clip's error row.
  EXPECT_THROW(scan_folder(
                   config(),
                   [](const ScanEvent& event) {
                     if (event.kind == "frame" && event.current == 2) {
                       throw std::logic_error("handler broke");
                     }
                   },
                   nullptr, fake_model_factory(always(ABSENT_HIGH), log)),
               std::logic_error);
  // The header and clip a. Clip b was being analysed when the handler threw, so it gets no row.
  EXPECT_EQ(report_records().size(), 2u);
  EXPECT_EQ(log->close_calls(), 1);

  // A stop that no clip handler may swallow (like an interrupt) leaves the finished rows.
  struct Stop {};
  fs::remove_all(output());
  // A fresh log, since the first scan already counted one close.
  log = std::make_shared<FakeModelLog>();
  const FakeScript stop_in_third = [](const FakeCall& call) -> FakeAnswer {
    // The type does not derive from std::exception, so a handler for that base class would not
    // catch it.
    if (call.clip_id == 2) throw Stop{};
    return ABSENT_HIGH;
  };
  EXPECT_THROW(scan_folder(config(), {}, nullptr, fake_model_factory(stop_in_third, log)), Stop);
  EXPECT_EQ(report_records().size(), 3u);
  EXPECT_EQ(log->close_calls(), 1);
}

#ifndef _WIN32
struct FileFacts {
  // The keyword `struct` is needed, because a function with the same name hides the type.
  struct stat info;
  std::string bytes;
};

FileFacts facts(const fs::path& path) {
  FileFacts out{};
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EXPECT_EQ(::stat(path.c_str(), &out.info), 0) << path;
  // Read after the stat call, so the access time recorded above is not changed by this read.
  out.bytes = read_bytes(path);
  return out;
}

// Compares down to the nanosecond, so a copy that kept whole seconds only would fail.
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(ScanFolder, CopiesKeepTimesAndPermissionsAndTheSourceIsUntouched) {
  const fs::path flagged = add_clip("door cam.avi", 0);
  const fs::path review = add_clip("yard.avi", 1);
  for (const fs::path& path : {flagged, review}) {
    // The first entry is the access time, the second the modification time. They differ, so a
    // mix-up of the two would show.
    const timespec times[2] = {{1000000000, 123456789}, {978307200, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The two clips get different modes, 0640 and 0444. The second has no write bit, so the copy
  // must end up read-only as well and still carry the right times.
  fs::permissions(flagged, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  fs::permissions(review, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const FileFacts flagged_before = facts(flagged);
  const FileFacts review_before = facts(review);
  // A stale copy of the same name is replaced.
  fs::create_directories(output() / "flagged_clips");
  // Other content under the final name, so the byte comparison below fails unless the copy is
  // really replaced.
  std::ofstream(output() / "flagged_clips" / "door cam.avi") << "old copy";

  const FakeScript script = [](const FakeCall& call) {
    return call.clip_id == 0 ? FakeAnswer::observation("present", "high")
                             : FakeAnswer::observation("uncertain", "low");
  };
  scan_folder(config(), {}, nullptr, fake_model_factory(script, log));

  const std::pair<fs::path, fs::path> pairs[] = {
      {flagged, output() / "flagged_clips" / "door cam.avi"},
      {review, output() / "needs_review" / "yard.avi"}};
  for (const auto& [source, copy] : pairs) {
    SCOPED_TRACE(copy.string());
    const FileFacts before = source == flagged ? flagged_before : review_before;
    const FileFacts after = facts(source);
    const FileFacts copied = facts(copy);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_TRUE(same_time(after.info.st_mtim, before.info.st_mtim));
    EXPECT_EQ(after.info.st_mode, before.info.st_mode);
    // The same inode means that the source was not swapped for a new file with equal content.
    EXPECT_EQ(after.info.st_ino, before.info.st_ino);
    EXPECT_EQ(copied.bytes, before.bytes);
    EXPECT_TRUE(same_time(copied.info.st_mtim, before.info.st_mtim));
    // Compared with the source after the scan, because reading a file may move its access time.
    EXPECT_TRUE(same_time(copied.info.st_atim, after.info.st_atim));
    // The mask keeps the permission and special bits and drops the file type.
    EXPECT_EQ(copied.info.st_mode & 07777, before.info.st_mode & 07777);
  }
  // Only the finished files are left: no temporary siblings (the scan's state file is the
  // one hidden file it keeps).
  for (const char* folder : {"flagged_clips", "needs_review", "evidence_frames", ""}) {
    // The empty name in the list stands for the output folder itself; the iterator does not
    // descend into subfolders.
    for (const auto& entry : fs::directory_iterator(output() / folder)) {
      if (entry.path().filename() == SCAN_STATE_FILE_NAME) continue;
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
  }
}
#endif

// Three clips whose evidence names would be equal when case is ignored. The later ones get _2 and
// _3, so they stay apart even on a file system that does not distinguish case.
TEST_F(ScanFolder, CollidingEvidenceNamesGetAUniqueNameForTheLaterClip) {
  add_clip("cam.avi", 0);
  add_clip("cam.mp4", 1);
  add_clip("CAM.mkv", 2);
  const ScanSummary summary =
      scan_folder(config(), {}, nullptr,
                  fake_model_factory(always(FakeAnswer::observation("present", "high")), log));
  ASSERT_EQ(summary.rows.size(), 3u);
  const fs::path evidence = output() / "evidence_frames";
  const std::pair<const char*, int> expected[] = {
      {"cam_0.0s.jpg", 0}, {"CAM_0.0s_2.jpg", 2}, {"cam_0.0s_3.jpg", 1}};
  // Name order is case-insensitive: cam.avi, CAM.mkv, cam.mp4.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summary.rows[i].evidence_frame, path_text(evidence / expected[i].first));
    // The stamp proves that each file shows its own clip and that no later image replaced an
    // earlier one.
    EXPECT_EQ(read_stamp(cv::imread((evidence / expected[i].first).string())).clip_id,
              expected[i].second);
  }
}

TEST_F(ScanFolder, FixedRateSamplingIgnoresTheFrameBudget) {
  add_clip("a.avi", 0);
  ScanConfig settings = config(2);
  // Without a strategy the rate decides: one sample per second of a 4 s clip gives 0, 1, 2 and 3
  // s, which are frames 0, 10, 20 and 30 at 10 fps. The budget of 2 would have allowed half of
  // them.
  settings.sampling_strategy = std::nullopt;
  settings.samples_per_second = 1.0;
  scan_folder(settings, recorder(), nullptr, fake_model_factory(always(ABSENT_HIGH), log));
  std::vector<int> frames;
  for (const FakeCall& call : log->calls()) frames.push_back(call.frame_index);
  EXPECT_EQ(frames, (std::vector<int>{0, 10, 20, 30}));
  std::vector<std::string> messages;
  for (const ScanEvent& event : events) {
    // The notice about loading the model is an "operation" too, but has no file name.
    if (event.kind == "operation" && !event.filename.empty()) messages.push_back(event.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Analysing frame at 0.0s", "Analysing frame at 1.0s",
                                      "Analysing frame at 2.0s", "Analysing frame at 3.0s"}));
}

TEST_F(ScanFolder, DefaultHybridPlanStaysWithinTheBudget) {
  add_clip("a.avi", 0, 60);
  ScanConfig settings = config(12);
  // Taken from a default ScanConfig, because config() sets "uniform". The next check pins what
  // that default is.
  settings.sampling_strategy = ScanConfig{}.sampling_strategy;
  ASSERT_EQ(settings.sampling_strategy, "hybrid");
  const ScanSummary summary =
      scan_folder(settings, {}, nullptr, fake_model_factory(always(ABSENT_HIGH), log));
  ASSERT_EQ(summary.rows.size(), 1u);
  EXPECT_EQ(summary.rows[0].error, "");
  // The exact number depends on the motion found, so the test asks for at least half the budget
  // and no more than all of it.
  EXPECT_GE(summary.rows[0].frames_analysed, 6);
  EXPECT_LE(summary.rows[0].frames_analysed, 12);
}

TEST_F(ScanFolder, NamesUpToTheFileSystemLimitGetTheirEvidenceAndCopies) {
  // 83 signs of 3 bytes make 249 bytes; "ab" and ".avi" bring the second clip's name to exactly
  // 255.
  std::string euros;
  for (int i = 0; i < 83; ++i) euros += "\xe2\x82\xac";  // U+20AC, 3 bytes each
  // In the second case "_0.0s.jpg" needs 9 bytes, which leaves 246 for the stem. "ab" with 81
  // signs takes 245; one more sign would make 248, and cutting inside it would leave broken UTF-8.
  const struct {
    std::string clip;      // the clip's name
    std::string evidence;  // its evidence file's name
  } cases[] = {
      // 240 bytes: the evidence name (249 bytes) is legal as it stands.
      {std::string(236, 'a') + ".avi", std::string(236, 'a') + "_0.0s.jpg"},
      // 255 bytes: "{stem}_0.0s.jpg" would pass the limit, so the stem is shortened at a
      // character boundary.
      {"ab" + euros + ".avi", "ab" + euros.substr(0, 81 * 3) + "_0.0s.jpg"},
  };
  // The index serves as clip id, which works as the row index below because the clips are listed
  // in the same order.
  for (size_t i = 0; i < std::size(cases); ++i) add_clip(cases[i].clip, static_cast<int>(i));
  const ScanSummary summary =
      scan_folder(config(), {}, nullptr,
                  fake_model_factory(always(FakeAnswer::observation("present", "high")), log));
  ASSERT_EQ(summary.rows.size(), 2u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].clip.size());
    // Clips are listed by lower-cased name: "aaa..." before "ab€...".
    const ClipReportRow& row = summary.rows[i];
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.status, "Person Detected");
    const fs::path evidence = output() / "evidence_frames" / cases[i].evidence;
    EXPECT_EQ(row.evidence_frame, path_text(evidence));
    EXPECT_EQ(read_stamp(cv::imread(evidence.string())).clip_id, static_cast<int>(i));
    // The copy keeps the clip's full name; only the evidence name is shortened.
    EXPECT_EQ(read_bytes(output() / "flagged_clips" / cases[i].clip),
              read_bytes(input() / cases[i].clip));
  }
}

TEST_F(ScanFolder, ARecordingCutShortIsDecidedOnTheFramesItHolds) {
  // 15 s claimed by the header, about 4.5 s left after the cut.
  const fs::path clip = add_clip("cut.avi", 3, 150);
  // Multiplies before dividing, since 3 / 10 alone would be zero in whole numbers. 150 frames at
  // 10 fps are 15 s, and three tenths of the file hold about 4.5 s.
  fs::resize_file(clip, fs::file_size(clip) * 3 / 10);
  for (const char* strategy : {"uniform", "hybrid"}) {
    SCOPED_TRACE(strategy);
    fs::remove_all(output());
    ScanConfig settings = config(12);
    settings.sampling_strategy = strategy;
    const ScanSummary summary =
        scan_folder(settings, {}, nullptr, fake_model_factory(always(ABSENT_HIGH), log));
    ASSERT_EQ(summary.rows.size(), 1u);
    // Frames missing at the end of the file do not count as an error; the clip is decided as if
    // its plan had been complete.
    EXPECT_EQ(summary.rows[0].error, "");
    EXPECT_EQ(summary.rows[0].status, "No Person Detected");
    // At least half the budget has to come from the part that is left, so times planned beyond the
    // cut must not simply be lost.
    EXPECT_GE(summary.rows[0].frames_analysed, 6);
    EXPECT_EQ(summary.rows[0].duration_seconds, 15.0) << "the header's duration is reported";
  }
}

// Opening is put off until next(), so a bad clip fails where its frames are read and not where the
// source is made. Both the planned and the fixed-rate way are tried.
TEST(FramesForVideo, NothingIsOpenedBeforeTheFirstFrameIsAskedFor) {
  const fs::path missing = fs::temp_directory_path() / "tovrin-no-such-clip.avi";
  for (const std::optional<std::string>& strategy :
       {std::optional<std::string>("uniform"), std::optional<std::string>()}) {
    ScanConfig settings{.input_folder = ".", .output_folder = "."};
    settings.sampling_strategy = strategy;
    FrameSource frames = _frames_for_video(settings, missing);  // no error yet
    try {
      frames.next();
      ADD_FAILURE() << "expected the clip to fail on the first frame";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), "Could not open video: " + path_text(missing));
    }
    // After the failure the source is finished: asking again gives an end instead of the same
    // error.
    EXPECT_FALSE(frames.next().has_value());
  }
}

}  // namespace
}  // namespace tovrin::testing
