#include "tovrin/video/video.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tovrin/video/video_internal.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/input_file.h"
#include "util/numbers.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tovrin {

namespace video_detail {

std::unique_ptr<ClipCapture> open_or_throw(const fs::path& video_path,
                                           const CaptureOpener& open_capture) {
  std::unique_ptr<ClipCapture> capture =
      open_capture ? open_capture(video_path) : open_video_capture(video_path);
  if (!capture || !capture->is_opened()) {
    if (capture) capture->release();
    throw ValueError("Could not open video: " + path_text(video_path));
  }
  return capture;
}

}  // namespace video_detail

namespace {

class OpenCvClipCapture final : public ClipCapture {
 public:
  explicit OpenCvClipCapture(const fs::path& video_path) {
    try {
      // The decoder opens the file by name and would wait for good in open() on a FIFO
      // put where the clip was listed; it is handed the regular file opened here instead.
      const InputFile clip(video_path, {});
      capture_.open(path_text(clip.reopen_name()), cv::CAP_ANY);
    } catch (const OSError&) {
      // Missing, unreadable or not a regular file: "did not open".
    } catch (const cv::Exception&) {
      // A backend that throws while probing a broken file counts as "did not open".
      capture_.release();
    }
  }
  bool is_opened() const override { return capture_.isOpened(); }
  double frame_rate() override { return capture_.get(cv::CAP_PROP_FPS); }
  double frame_count() override { return capture_.get(cv::CAP_PROP_FRAME_COUNT); }
  double position_msec() override { return capture_.get(cv::CAP_PROP_POS_MSEC); }
  void seek_msec(double msec) override { capture_.set(cv::CAP_PROP_POS_MSEC, msec); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

// A double truncated toward zero, kept inside the 64-bit range (NaN counts as 0).
std::int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Unicode lower-casing, tolerant of names that are not valid UTF-8.
std::string lower_name(const fs::path& name) {
#ifdef _WIN32
  const std::u8string text = name.u8string();
  return unicode_lower(std::string(text.begin(), text.end()));
#else
  return unicode_lower(name.native());
#endif
}

}  // namespace

std::unique_ptr<ClipCapture> open_video_capture(const fs::path& video_path) {
  return std::make_unique<OpenCvClipCapture>(video_path);
}

// ---------------------------------------------------------------------------------------

FrameSource::FrameSource(std::unique_ptr<FrameProducer> producer)
    : producer_(std::move(producer)) {}
FrameSource::FrameSource(FrameSource&&) noexcept = default;
FrameSource& FrameSource::operator=(FrameSource&&) noexcept = default;
FrameSource::~FrameSource() = default;

std::optional<SampledFrame> FrameSource::next() {
  if (!producer_) return std::nullopt;
  return producer_->next();
}

// ---------------------------------------------------------------------------------------

std::string clip_extension(const fs::path& name) {
  const std::string lowered = lower_name(name.filename());
  const std::size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == lowered.size()) return {};
  return lowered.substr(dot);
}

bool has_supported_extension(const fs::path& name) {
  const std::string extension = clip_extension(name);
  return std::find(SUPPORTED_EXTENSIONS.begin(), SUPPORTED_EXTENSIONS.end(), extension) !=
         SUPPORTED_EXTENSIONS.end();
}

std::vector<fs::path> find_videos(const fs::path& input_folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(input_folder, ec);
  if (!fs::exists(status)) {
    throw NotFoundError("Input folder does not exist: " + path_text(input_folder));
  }
  if (!fs::is_directory(status)) {
    throw NotADirectoryError("Input path is not a folder: " + path_text(input_folder));
  }

  struct Entry {
    std::string key;
    fs::path name;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(input_folder, ec);
  if (ec) throw_os_error(ec.value(), "Cannot list folder " + path_text(input_folder) + ": ");
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    entries.push_back({lower_name(name), name});
  }
  if (ec) throw_os_error(ec.value(), "Cannot list folder " + path_text(input_folder) + ": ");

  // UTF-8 byte order is code-point order; equal keys keep the listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<fs::path> videos;
  for (const Entry& entry : entries) {
    if (!has_supported_extension(entry.name)) continue;
    const fs::path full = input_folder / entry.name;
    std::error_code file_ec;
    if (fs::is_regular_file(full, file_ec)) videos.push_back(full);
  }
  return videos;
}

VideoMetadata read_metadata(const fs::path& video_path, const CaptureOpener& open_capture) {
  auto capture = video_detail::open_or_throw(video_path, open_capture);
  video_detail::ReleaseOnExit release(*capture);
  const double frame_rate = capture->frame_rate();
  const std::int64_t frame_count = truncate_to_int64(capture->frame_count());
  const double duration = frame_rate > 0.0 ? static_cast<double>(frame_count) / frame_rate : 0.0;
  return VideoMetadata{.path = video_path,
                       .frame_rate = frame_rate,
                       .frame_count = frame_count,
                       .duration_seconds = duration};
}

cv::Mat resize_preserving_aspect(const cv::Mat& frame, int max_size) {
  const int h = frame.rows;
  const int w = frame.cols;
  if (frame.empty() || std::max(h, w) <= max_size) return frame;
  const double scale = static_cast<double>(max_size) / static_cast<double>(std::max(h, w));
  const auto side = [scale](int length) {
    const double product = std::trunc(static_cast<double>(length) * scale);
    return product < 1.0 ? 1 : static_cast<int>(product);
  };
  cv::Mat resized;
  cv::resize(frame, resized, cv::Size(side(w), side(h)), 0.0, 0.0, cv::INTER_AREA);
  return resized;
}

// ---------------------------------------------------------------------------------------

namespace {

class FixedRateProducer final : public FrameProducer {
 public:
  FixedRateProducer(fs::path video_path, double samples_per_second, int max_size,
                    CaptureOpener open_capture)
      : video_path_(std::move(video_path)),
        samples_per_second_(samples_per_second),
        max_size_(max_size),
        open_capture_(std::move(open_capture)) {}

  ~FixedRateProducer() override { finish(); }

  std::optional<SampledFrame> next() override {
    if (finished_) return std::nullopt;
    try {
      if (!capture_) start();
      for (;;) {
        cv::Mat frame;
        if (!capture_->read(frame) || frame.empty()) {
          finish();
          return std::nullopt;
        }
        const std::int64_t index = next_index_++;
        if (index % step_frames_ != 0) continue;
        return SampledFrame{.image = resize_preserving_aspect(frame, max_size_),
                            .timestamp_seconds = static_cast<double>(index) / frame_rate_,
                            .frame_index = index};
      }
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  void start() {
    if (!(samples_per_second_ > 0.0)) {
      throw ValueError("samples_per_second must be greater than zero");
    }
    capture_ = video_detail::open_or_throw(video_path_, open_capture_);
    frame_rate_ = capture_->frame_rate();
    if (!(frame_rate_ > 0.0) || !std::isfinite(frame_rate_)) {
      throw ValueError("Could not determine frame rate for video: " + path_text(video_path_));
    }
    const double quotient = frame_rate_ / samples_per_second_;
    if (!std::isfinite(quotient)) {
      throw ValueError("samples_per_second is too small for video: " + path_text(video_path_));
    }
    // Beyond 2^62 frames the step only ever selects frame 0; keep the integer in range.
    const double rounded = quotient >= 4.6e18 ? 4.6e18 : quotient;
    step_frames_ = std::max<std::int64_t>(1, round_to_int(rounded));
  }

  void finish() {
    finished_ = true;
    if (capture_) {
      capture_->release();
      capture_.reset();
    }
  }

  fs::path video_path_;
  double samples_per_second_;
  int max_size_;
  CaptureOpener open_capture_;
  std::unique_ptr<ClipCapture> capture_;
  bool finished_ = false;
  double frame_rate_ = 0.0;
  std::int64_t step_frames_ = 1;
  std::int64_t next_index_ = 0;
};

}  // namespace

FrameSource sample_frames(const fs::path& video_path, double samples_per_second, int max_size,
                          const CaptureOpener& open_capture) {
  return FrameSource(
      std::make_unique<FixedRateProducer>(video_path, samples_per_second, max_size, open_capture));
}

void save_frame(const fs::path& path, const cv::Mat& frame) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec.value(), "Cannot create folder " + path_text(folder) + ": ");
  }

  const std::string failure = "Could not save evidence frame: " + path_text(path);
  // Encode first, with the encoder and default settings that the extension selects, so that
  // nothing touches the disk for an image that cannot be encoded.
  std::vector<uchar> bytes;
  try {
    if (frame.empty() || !cv::imencode(path.extension().string(), frame, bytes)) {
      throw ValueError(failure);
    }
  } catch (const cv::Exception&) {
    throw ValueError(failure);
  }

  // One atomic step: readers never see a half-written image, and an earlier file of the same
  // name is replaced whole or not at all. A failure names the OS reason.
  write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                               bytes.size()),
                        {.permissions = std::nullopt, .error_prefix = failure + ": "});
}

}  // namespace tovrin
