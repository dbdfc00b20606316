// The scan's file work beside the reports: where a clip's frames come from, the evidence
// name, and copies of flagged clips.
#include <set>
#include <string>
#include <system_error>

#include "tovrin/scan/scanner.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

// Planning (with its motion pass) and opening the decoder wait for the first next(), so a
// scan that is cancelled or fails before asking costs nothing.
class PlannedClipFrames final : public FrameProducer {
 public:
  PlannedClipFrames(const ScanConfig& config, fs::path video_path, const CancelFlag* cancel,
                    CaptureOpener open_capture)
      : strategy_(config.sampling_strategy),
        max_frames_(config.max_frames),
        max_frame_size_(config.max_frame_size),
        motion_interval_seconds_(config.motion_interval_seconds),
        samples_per_second_(config.samples_per_second),
        video_path_(std::move(video_path)),
        cancel_(cancel),
        open_capture_(std::move(open_capture)) {}

  std::optional<SampledFrame> next() override {
    if (finished_) return std::nullopt;
    try {
      if (!frames_) {
        frames_.emplace(open());
        // Cancelled while planning: the clip ends here, without a frame.
        if (cancelled()) {
          finish();
          return std::nullopt;
        }
      }
      std::optional<SampledFrame> frame = frames_->next();
      if (!frame) finish();
      return frame;
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  FrameSource open() const {
    if (!strategy_) {
      return sample_frames(video_path_, samples_per_second_, max_frame_size_, open_capture_);
    }
    const VideoMetadata metadata = read_metadata(video_path_, open_capture_);
    std::vector<SelectedTimestamp> plan =
        select_video_timestamps(video_path_, metadata, *strategy_, max_frames_,
                                motion_interval_seconds_, open_capture_,
                                [this] { return cancelled(); });
    return frames_at_timestamps(video_path_, std::move(plan), max_frame_size_, open_capture_);
  }

  bool cancelled() const { return cancel_ != nullptr && cancel_->is_set(); }

  void finish() {
    finished_ = true;
    frames_.reset();
  }

  std::optional<std::string> strategy_;
  int max_frames_;
  int max_frame_size_;
  double motion_interval_seconds_;
  double samples_per_second_;
  fs::path video_path_;
  const CancelFlag* cancel_;
  CaptureOpener open_capture_;
  std::optional<FrameSource> frames_;
  bool finished_ = false;
};

// File systems take names of up to 255 bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;

// `stem` + `tail`, the stem shortened (at a character boundary) when the whole would pass
// the name limit: a clip whose own name is near the limit still gets its evidence file.
std::string fitted_name(const std::string& stem, const std::string& tail) {
  if (stem.size() + tail.size() <= NAME_MAX_BYTES) return stem + tail;
  std::size_t keep = NAME_MAX_BYTES > tail.size() ? NAME_MAX_BYTES - tail.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + tail;
}

}  // namespace

FrameSource _frames_for_video(const ScanConfig& config, const fs::path& video_path,
                              const CancelFlag* cancel, const CaptureOpener& open_capture) {
  return FrameSource(
      std::make_unique<PlannedClipFrames>(config, video_path, cancel, open_capture));
}

// The evidence name of a clip, made unique within this scan: cam.mp4 and cam.avi with
// trigger frames at 4.0 s would otherwise share cam_4.0s.jpg, and the earlier row would point
// at the later clip's image. Names are compared lower-cased, as a case-insensitive file
// system would.
std::string _unique_evidence_name(const fs::path& video_path, double timestamp_seconds,
                                  std::set<std::string>& used) {
  // The evidence name is Tovrin's own: made from the clip's name as the report shows it
  // (bytes that are not UTF-8 as U+FFFD), so that the report's evidence path names the file.
  const std::string stem = sanitize_utf8(path_text(video_path.stem()));
  const std::string time = "_" + format_fixed(timestamp_seconds, 1) + "s";
  const std::string name = fitted_name(stem, time + ".jpg");
  if (used.insert(unicode_lower(name)).second) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fitted_name(stem, time + "_" + std::to_string(n) + ".jpg");
    if (used.insert(unicode_lower(candidate)).second) return candidate;
  }
}

void _copy_clip(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // A results folder inside the input folder can make a clip its own destination; replacing
  // it would rewrite the footage.
  if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec)) return;
#ifdef _WIN32
  // A read-only copy from an earlier scan would refuse to be replaced.
  if (fs::exists(destination, ec)) {
    fs::permissions(destination, fs::perms::owner_write, fs::perm_options::add, ec);
  }
#endif
  copy_file_atomically(source, destination, "Cannot copy clip to " + path_text(destination) + ": ");
}

}  // namespace tovrin
