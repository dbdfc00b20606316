#pragma once
// Everything Tovrin reads from video files: the clips of a folder, a clip's properties,
// the frame-size bound, fixed-rate decoding, evidence images, the motion pass with its peak
// selection, and the planned, frame-exact extraction that the scan consumes one by one.
//
// Frame sequences are pull-based sources: nothing is opened until the first next(), the next
// frame is decoded only on request, and the capture is released when the sequence ends,
// fails, or the source is destroyed (abandoning a clip = dropping its source).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tovrin {

// File extensions that count as clips: lower case, with the leading dot.
inline constexpr std::array<std::string_view, 4> SUPPORTED_EXTENSIONS = {".avi", ".mkv", ".mov",
                                                                         ".mp4"};

// The extension of a file name, lower-cased: the text from the last dot to the end, but only
// when that dot is neither the first nor the last character ("CAM1.MP4" -> ".mp4", ".mp4" ->
// "", "clip." -> ""). Names that are not valid UTF-8 are handled without failing.
std::string clip_extension(const std::filesystem::path& name);

// True when the name's extension (as clip_extension gives it) is in SUPPORTED_EXTENSIONS.
// This is the name test only; callers also require a regular file.
bool has_supported_extension(const std::filesystem::path& name);

// One clip's properties as the decoder reports them; not validated (consumers decide).
struct VideoMetadata {
  std::filesystem::path path;
  double frame_rate = 0.0;
  std::int64_t frame_count = 0;
  double duration_seconds = 0.0;
};

// One decoded frame: an 8-bit BGR image that owns its pixels (decoding further frames
// never changes an image already handed out).
struct SampledFrame {
  cv::Mat image;
  double timestamp_seconds = 0.0;
  std::int64_t frame_index = 0;
};

// One planned moment. `sources` holds "uniform" and/or "motion" in the order they first
// contributed; `motion_score` is set when a motion peak proposed or joined the moment.
struct SelectedTimestamp {
  double timestamp_seconds = 0.0;
  std::vector<std::string> sources;
  std::optional<double> motion_score;
};

// A point of the motion grid with its score (mean absolute grey-level change, 0..255).
struct ScoredMoment {
  double timestamp_seconds = 0.0;
  double score = 0.0;
};

// How a clip's frames are planned. A scan's settings carry the name as text (it may come
// from anywhere); planning reads it once with sampling_strategy_from_text.
enum class SamplingStrategy { UNIFORM, MOTION, HYBRID };

// Strategy names accepted by select_video_timestamps.
inline constexpr std::string_view STRATEGY_UNIFORM = "uniform";
inline constexpr std::string_view STRATEGY_MOTION = "motion";
inline constexpr std::string_view STRATEGY_HYBRID = "hybrid";

// Exactly one of the names above (case and spaces count), else none.
std::optional<SamplingStrategy> sampling_strategy_from_text(std::string_view text);
std::string_view sampling_strategy_text(SamplingStrategy strategy);

// Motion-pass constants.
inline constexpr double MOTION_INTERVAL_SECONDS = 0.5;
inline constexpr int MOTION_ANALYSIS_WIDTH = 160;
inline constexpr double MOTION_THRESHOLD_FLOOR = 0.25;
inline constexpr double MOTION_DEVIATION_FACTOR = 2.0;
inline constexpr double MOTION_MINIMUM_SPACING_SECONDS = 1.5;

// A clip may report a duration far beyond what it can decode (a truncated download, a broken
// index). The motion pass then stops after this many consecutive unreadable grid times
// instead of seeking to every remaining one; the moments it scored before stay. At the
// default interval this is 10 s of unreadable footage in a row.
inline constexpr int MOTION_MAX_CONSECUTIVE_MISSES = 20;

// Asked between the decoder steps of a long operation (the motion pass, the end probe);
// true ends the operation early. Empty: never.
using StopRequested = std::function<bool()>;

// ---------------------------------------------------------------------------------------
// Capture seam: the few decoder operations the module uses. The default wraps
// cv::VideoCapture; tests pass scripted captures (failed reads, odd positions, odd rates).

class ClipCapture {
 public:
  virtual ~ClipCapture() = default;
  virtual bool is_opened() const = 0;
  // CAP_PROP_FPS, CAP_PROP_FRAME_COUNT and CAP_PROP_POS_MSEC readings.
  virtual double frame_rate() = 0;
  virtual double frame_count() = 0;
  virtual double position_msec() = 0;
  // Sets CAP_PROP_POS_MSEC; the result of the setter is not relied upon.
  virtual void seek_msec(double msec) = 0;
  // Decodes the next frame into `frame` (a fresh Mat is passed each time). False at the end
  // of the stream or on a decoding failure.
  virtual bool read(cv::Mat& frame) = 0;
  virtual void release() = 0;
};

// Opens a capture for a path. It never throws for an unopenable file: it returns a capture
// whose is_opened() is false.
using CaptureOpener =
    std::function<std::unique_ptr<ClipCapture>(const std::filesystem::path& video_path)>;

// The default opener: cv::VideoCapture on the path's text.
std::unique_ptr<ClipCapture> open_video_capture(const std::filesystem::path& video_path);

// ---------------------------------------------------------------------------------------
// Lazy frame sequences.

// What a FrameSource pulls from. Implementations open their clip on the first next().
class FrameProducer {
 public:
  virtual ~FrameProducer() = default;
  // The next frame, std::nullopt at the end. After an exception or the end, the producer
  // has released its capture and keeps returning std::nullopt.
  virtual std::optional<SampledFrame> next() = 0;
};

// A move-only, pull-based sequence of frames. Destroying it releases the clip.
class FrameSource {
 public:
  explicit FrameSource(std::unique_ptr<FrameProducer> producer);
  FrameSource(FrameSource&&) noexcept;
  FrameSource& operator=(FrameSource&&) noexcept;
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;
  ~FrameSource();

  // Decodes and returns the next frame, or std::nullopt when the sequence has ended.
  // Failures are thrown (ValueError with the operator's message, or OpenCV's error).
  std::optional<SampledFrame> next();

 private:
  std::unique_ptr<FrameProducer> producer_;
};

// ---------------------------------------------------------------------------------------
// Clip files and frame access.

// The clips directly inside `input_folder` (not recursive), sorted by Unicode lower-cased
// name compared by code point (listing order kept for equal keys); regular files (links
// followed) with a supported extension. Throws NotFoundError "Input folder does not exist:
// {input_folder}" or NotADirectoryError "Input path is not a folder: {input_folder}".
std::vector<std::filesystem::path> find_videos(const std::filesystem::path& input_folder);

// Frame rate, frame count (truncated) and duration of a clip. Throws ValueError
// "Could not open video: {video_path}".
VideoMetadata read_metadata(const std::filesystem::path& video_path,
                            const CaptureOpener& open_capture = {});

// The image itself when its larger side is at most `max_size`; otherwise an INTER_AREA
// resize whose sides are truncated products of the scale (1280x720 at 896 -> 896x503).
cv::Mat resize_preserving_aspect(const cv::Mat& frame, int max_size);

// Fixed-rate decoding: every frame whose index is a multiple of
// max(1, round_half_even(fps / samples_per_second)), bounded to `max_size`.
// All checks run on the first next().
FrameSource sample_frames(const std::filesystem::path& video_path, double samples_per_second,
                          int max_size, const CaptureOpener& open_capture = {});

// Writes an image file (encoder chosen by the extension; JPEG at default quality for ".jpg").
// Creates missing parent folders (OSError on failure), writes a temporary sibling and renames
// it into place so that no half-written image is ever visible at `path`. Throws ValueError
// "Could not save evidence frame: {path}" when the image cannot be encoded or written.
void save_frame(const std::filesystem::path& path, const cv::Mat& frame);

// ---------------------------------------------------------------------------------------
// Motion scoring and peak selection.

// Scores the change between blurred grey analysis images at the grid times i * interval,
// i = 0 .. ceil(duration / interval) - 1 (one seek and one decode each). The first readable
// time has no score; unreadable times are skipped. Throws ValueError "motion interval must be
// greater than zero." (before opening) or "Could not open video: {video_path}".
std::vector<ScoredMoment> motion_scores(const std::filesystem::path& video_path,
                                        const VideoMetadata& metadata,
                                        double interval_seconds = MOTION_INTERVAL_SECONDS,
                                        int analysis_width = MOTION_ANALYSIS_WIDTH,
                                        const CaptureOpener& open_capture = {});

// What one motion pass learnt besides its scores.
struct MotionPass {
  std::vector<ScoredMoment> scores;
  // The last readable grid time, when the pass met only unreadable times after it (a clip
  // cut short or still being written, or a header that claims more frames than the stream
  // holds); none when the last grid time read, or when no time read at all.
  std::optional<double> decodable_end;
  // The stop request ended the pass before its end (the scores are then incomplete).
  bool stopped = false;
};

// The motion pass of motion_scores, asking `stop` before every grid time so that a
// cancellation takes effect after at most one seek and decode.
MotionPass motion_pass(const std::filesystem::path& video_path, const VideoMetadata& metadata,
                       double interval_seconds = MOTION_INTERVAL_SECONDS,
                       int analysis_width = MOTION_ANALYSIS_WIDTH,
                       const CaptureOpener& open_capture = {}, const StopRequested& stop = {});

// Height of a frame's analysis image at `analysis_width`: max(1, round_half_even(height *
// analysis_width / width)); 1280x720 -> 90, 704x576 -> 131.
int motion_analysis_height(int height, int width, int analysis_width = MOTION_ANALYSIS_WIDTH);

// Up to `max_frames` well-spaced peaks at or above max(0.25, median + 2 * MAD) (statistics in
// float32), highest first with the earlier moment winning ties, returned in time order.
std::vector<ScoredMoment> select_motion_peaks(
    const std::vector<ScoredMoment>& scored, int max_frames,
    double minimum_spacing_seconds = MOTION_MINIMUM_SPACING_SECONDS);

// ---------------------------------------------------------------------------------------
// Frame planning and extraction.

// `max_frames` times spread evenly from 0.0 to the second-to-last frame's time. Throws
// ValueError "Video duration, FPS and frame count must all be positive." or
// "max_frames must be greater than zero."
std::vector<double> uniform_timestamps(const VideoMetadata& metadata, int max_frames);

// The plan for one clip under "uniform", "motion" or "hybrid", ascending by time, at most
// `max_frames` long, inside the part of the clip that decodes (plan_within_decodable_span:
// the motion pass shows where decoding ends, and probe_decodable_end checks the plan's last
// time on a fresh decoder, as the extraction will seek it). Throws
// ValueError "sampling strategy must be uniform, motion, or hybrid", "max_frames must be
// greater than zero", or the errors of uniform_timestamps/motion_scores. A stop request
// during the motion pass gives an empty plan.
std::vector<SelectedTimestamp> select_video_timestamps(
    const std::filesystem::path& video_path, const VideoMetadata& metadata,
    std::string_view strategy, int max_frames,
    double motion_interval_seconds = MOTION_INTERVAL_SECONDS,
    const CaptureOpener& open_capture = {}, const StopRequested& stop = {});

// Where decoding ends, found cheaply: one seek to `planned_end`; when that frame does not
// decode, a bisection (a handful of seeks) for the last time that does, to within a frame
// or 0.25 s. None when `planned_end` decodes, or when not even the start does (the clip then
// fails as before). Throws "Could not open video: {video_path}".
std::optional<double> probe_decodable_end(const std::filesystem::path& video_path,
                                          double frame_rate, double planned_end,
                                          const CaptureOpener& open_capture = {},
                                          const StopRequested& stop = {});

// The properties of the part of a clip that decodes up to `decodable_end`: the frame count
// shrinks so that uniform_timestamps' last time is the last decodable frame. The metadata
// itself when it claims no more than that (or its frame rate is unusable).
VideoMetadata within_decodable_span(const VideoMetadata& metadata, double decodable_end);

// The planning rules of select_video_timestamps with the motion pass supplied by the caller:
// `score_motion` is called (at most once) with the interval, only under "motion" and "hybrid",
// after the metadata checks that those strategies make first.
using MotionScorer = std::function<std::vector<ScoredMoment>(double interval_seconds)>;
std::vector<SelectedTimestamp> plan_video_timestamps(const VideoMetadata& metadata,
                                                     std::string_view strategy, int max_frames,
                                                     double motion_interval_seconds,
                                                     const MotionScorer& score_motion);

// The planning rules with what the caller learns about the clip: `run_motion` is the motion
// pass (called at most once, as `score_motion` above); `probe_end` (optional) is asked,
// under every strategy, whether the plan's last time decodes (at most once). When either
// shows that decoding ends early, the uniform times, the motion fallback and the peak
// spacing use the decodable span (within_decodable_span) instead of the header's, and motion
// peaks past its end are dropped. A stopped motion pass gives an empty plan.
using MotionPassRunner = std::function<MotionPass(double interval_seconds)>;
using EndProbe = std::function<std::optional<double>(double planned_end)>;
std::vector<SelectedTimestamp> plan_within_decodable_span(const VideoMetadata& metadata,
                                                          std::string_view strategy,
                                                          int max_frames,
                                                          double motion_interval_seconds,
                                                          const MotionPassRunner& run_motion,
                                                          const EndProbe& probe_end = {});

// Decodes exactly the planned frames, in the order given, one seek and one decode each. Each
// frame carries its planned time unchanged. Throws (from next()) ValueError "Could not open
// video: {video_path}" or "Could not decode selected frame at {timestamp_seconds:.3f}s".
FrameSource frames_at_timestamps(const std::filesystem::path& video_path,
                                 std::vector<SelectedTimestamp> selections, int max_size,
                                 const CaptureOpener& open_capture = {});

}  // namespace tovrin
