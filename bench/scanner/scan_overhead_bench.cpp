// What a scan costs besides the model: listing, planning, decoding, parsing, deciding and
// writing, measured with a model that answers at once. Every clip is analysed on all 12
// planned frames (no early stop); one clip in ten is flagged, so evidence frames and copies
// are part of the cost. The report is rewritten after every clip, so its cost grows with the
// square of the clip count: the figure to watch is its share of the whole at 1,000 clips.
//
// Usage: scan_overhead_bench [clips=1000] [strategy=uniform] [work folder]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_model.h"
#include "tovrin/report/reporting.h"
#include "tovrin/scan/scanner.h"

namespace fs = std::filesystem;
using namespace tovrin;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string strategy = argc > 2 ? argv[2] : "uniform";
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path(TOVRIN_BENCH_WORK_DIR);
  const fs::path input = work / "input";
  const fs::path output = work / "output";
  fs::remove_all(work);
  fs::create_directories(input);

  // One 4 s clip at 10 fps, 320 x 240, linked under every name: the decoder does the same
  // work for each, and the folder costs no disk space per clip.
  const fs::path original = work / "original.avi";
  testing::write_stamped_clip(original, 1, 40, 10.0, {320, 240});
  for (int i = 0; i < clips; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "cam%04d.avi", i);
    fs::create_hard_link(original, input / name);
  }

  // Instant answers; every tenth clip has a distant "present"/"low" figure in its first frame,
  // which never stops a clip early but makes it "Person Detected".
  const testing::FakeScript script = [](const testing::FakeCall& call) {
    const int clip = call.call_index / 12;
    const int frame = call.call_index % 12;
    if (clip % 10 == 0 && frame == 0) {
      return testing::FakeAnswer::observation("present", "low", "A distant figure.", 0.0);
    }
    return testing::FakeAnswer::observation("absent", "high", "An empty yard.", 0.0);
  };
  auto log = std::make_shared<testing::FakeModelLog>();

  // Phases from event times: planning (properties, plan, opening the decoder and the first
  // seek and decode) runs from "video_started" to the first "operation"; the model call and
  // parsing from "operation" to "frame"; each further seek and decode from "frame" to the next
  // "operation"; deciding, evidence, copy and the report rewrite from the last "frame" to
  // "video_completed".
  double planning = 0.0, answering = 0.0, decoding = 0.0, finishing = 0.0;
  Clock::time_point last = Clock::now();
  std::string last_kind;
  const EventHandler timer = [&](const ScanEvent& event) {
    const Clock::time_point now = Clock::now();
    const double step = std::chrono::duration<double>(now - last).count();
    if (event.kind == EVENT_OPERATION && last_kind == EVENT_VIDEO_STARTED) planning += step;
    if (event.kind == EVENT_OPERATION && last_kind == EVENT_FRAME) decoding += step;
    if (event.kind == EVENT_FRAME) answering += step;
    if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) finishing += step;
    last = now;
    last_kind = event.kind;
  };

  const ScanConfig config{.input_folder = input,
                          .output_folder = output,
                          .sampling_strategy = strategy,
                          .max_frames = 12};
  const Clock::time_point start = Clock::now();
  const ScanSummary summary =
      scan_folder(config, timer, nullptr, testing::fake_model_factory(script, log));
  const double total = since(start);

  std::int64_t frames = 0;
  for (const ClipReportRow& row : summary.rows) frames += row.frames_analysed;

  // The report writing alone, replayed exactly as the scan does it: after every clip with all
  // rows so far, and once more at the end.
  const fs::path replay = work / "replay" / "report.csv";
  fs::create_directories(replay.parent_path());
  const Clock::time_point report_start = Clock::now();
  ReportText report;
  for (const ClipReportRow& row : summary.rows) {
    report.append(row);
    report.write(replay);
  }
  report.write(replay);
  const double reporting = since(report_start);

  // For comparison: encoding every row again at each rewrite.
  const Clock::time_point naive_start = Clock::now();
  std::vector<ClipReportRow> rows;
  for (const ClipReportRow& row : summary.rows) {
    rows.push_back(row);
    write_report_csv(replay, rows);
  }
  write_report_csv(replay, rows);
  const double naive_reporting = since(naive_start);

  std::printf("clips %d, strategy %s, frames analysed %lld (%.2f per clip)\n", clips,
              strategy.c_str(), static_cast<long long>(frames),
              static_cast<double>(frames) / clips);
  std::printf("scan total             %8.3f s   %7.3f ms per analysed frame\n", total,
              1000.0 * total / static_cast<double>(frames));
  std::printf("  planning + 1st decode %8.3f s   %5.1f %%\n", planning, 100.0 * planning / total);
  std::printf("  later seeks + decodes %8.3f s   %5.1f %%\n", decoding, 100.0 * decoding / total);
  std::printf("  model call + parsing  %8.3f s   %5.1f %%\n", answering, 100.0 * answering / total);
  std::printf("  decide/evidence/copy/report %8.3f s   %5.1f %%\n", finishing,
              100.0 * finishing / total);
  std::printf("report rewrites (%d)   %8.3f s   %5.1f %% of the scan, final size %llu bytes\n",
              clips + 1, reporting, 100.0 * reporting / total,
              static_cast<unsigned long long>(fs::file_size(replay)));
  std::printf("  (re-encoding all rows at every rewrite instead: %.3f s, %.1f %%)\n",
              naive_reporting, 100.0 * naive_reporting / total);
  return 0;
}
