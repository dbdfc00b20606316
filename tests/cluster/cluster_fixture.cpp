// What the cluster test (cluster-test.sh) needs besides the cluster itself:
//
//   cluster_fixture make ROOT              a model-hub cache in ROOT/hub holding a tiny
//                                          Gemma 3 as "tiny/gemma", short clips in ROOT/clips
//   cluster_fixture compare SINGLE MERGED  0 when MERGED holds the scan SINGLE holds
//
// Exit status 0, 1 on failure or difference (printed), 77 when the Gemma 3 tokenizer was
// not fetched (scripts/fetch-test-data.sh).
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/tiny_gemma.h"
#include "tovrin/report/report_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkip = 77;

void write_clip(const fs::path& path, int shade) {
  constexpr int kWidth = 96, kHeight = 72, kFrames = 8;
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 4.0,
                         cv::Size(kWidth, kHeight));
  if (!writer.isOpened()) throw std::runtime_error("cannot write clip " + path.string());
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(shade, 80, 255 - shade));
    cv::rectangle(frame, cv::Rect(5 + i * 8, 20, 16, 40), cv::Scalar(230, 230, 230), cv::FILLED);
    writer.write(frame);
  }
}

int make(const fs::path& root) {
  if (!tovrin::testing::have_gemma3_tokenizer()) {
    std::cerr << "the Gemma 3 tokenizer was not fetched (scripts/fetch-test-data.sh)\n";
    return kSkip;
  }
  tovrin::testing::make_tiny_gemma_snapshot(root / "hub", "tiny/gemma");
  fs::create_directories(root / "clips");
  int shade = 20;
  for (const char* name : {"back door.avi", "car park.avi", "gate.avi", "Loading bay.avi"}) {
    write_clip(root / "clips" / name, shade);
    shade += 60;
  }
  return 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int differences = 0;
void differ(const std::string& what) {
  std::cerr << "difference: " << what << "\n";
  ++differences;
}

int compare(const fs::path& single, const fs::path& merged) {
  using tovrin::ClipReportRow;
  const auto a = tovrin::read_report_csv(single / "report.csv");
  const auto b = tovrin::read_report_csv(merged / "report.csv");
  if (a.empty()) differ("the single scan has no rows");
  if (a.size() != b.size()) {
    differ(std::to_string(a.size()) + " rows, merged " + std::to_string(b.size()));
    return 1;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ClipReportRow& x = a[i];
    const ClipReportRow& y = b[i];
    if (x.video_path != y.video_path || x.status != y.status ||
        x.duration_seconds != y.duration_seconds || x.frames_analysed != y.frames_analysed ||
        x.person_votes != y.person_votes || x.review_votes != y.review_votes ||
        x.strongest_timestamp_seconds != y.strongest_timestamp_seconds ||
        x.strongest_confidence != y.strongest_confidence || x.description != y.description ||
        x.rationale != y.rationale || x.error != y.error) {
      differ("row " + std::to_string(i + 1) + ": " + tovrin::report_csv_record(x) + " merged " +
             tovrin::report_csv_record(y));
    }
    if (x.evidence_frame.empty() != y.evidence_frame.empty()) {
      differ("row " + std::to_string(i + 1) + " evidence");
    } else if (!x.evidence_frame.empty()) {
      const fs::path ex(x.evidence_frame);
      const fs::path ey(y.evidence_frame);
      if (ex.filename() != ey.filename() || ey.parent_path() != merged / "evidence_frames" ||
          read_file(ex) != read_file(ey) || read_file(ey).empty()) {
        differ("evidence " + ex.string() + " merged " + ey.string());
      }
    }
    const char* copies = x.status == "Person Detected" ? "flagged_clips"
                         : x.status == "Needs Review"  ? "needs_review"
                                                       : nullptr;
    if (copies != nullptr && x.error.empty()) {
      const fs::path clip(x.video_path);
      if (read_file(merged / copies / clip.filename()) != read_file(clip)) {
        differ("the copy of " + clip.string());
      }
    }
  }
  auto ja = nlohmann::json::parse(read_file(single / "benchmark.json"));
  auto jb = nlohmann::json::parse(read_file(merged / "benchmark.json"));
  // Times differ from run to run; the average inference time does too.
  for (const char* timed : {"total_processing_time_seconds", "approximate_frames_per_second",
                            "average_inference_time_seconds"}) {
    ja.erase(timed);
    jb.erase(timed);
  }
  if (ja != jb) differ("benchmark " + ja.dump() + " merged " + jb.dump());
  return differences == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) return make(argv[2]);
    if (mode == "compare" && argc == 4) return compare(argv[2], argv[3]);
    std::cerr << "usage: cluster_fixture make ROOT | compare SINGLE MERGED\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "cluster_fixture: " << e.what() << "\n";
    return 1;
  }
}
