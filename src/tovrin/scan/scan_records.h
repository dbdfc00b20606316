#pragma once
// The records a scan hands out, shared by the scan, its readers (the window, the command
// line, the preferences store) and the ledger: one finished clip, the progress events and
// the summary. Plain C++: no OpenCV and no model here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/model/model_download.h"
#include "tovrin/report/reporting.h"

namespace tovrin {

// One finished clip as the window lists it.
struct VideoScanResult {
  ClipReportRow row;
  // Unrounded time of the trigger frame; none without a trigger and for error rows.
  std::optional<double> trigger_timestamp;
  std::string trigger_confidence;
  double elapsed_seconds = 0.0;
};

// The nine event kinds ("operation" serves both the model load and each frame; a handler
// tells them apart by the empty filename of the former).
inline constexpr std::string_view EVENT_SCAN_STARTED = "scan_started";
inline constexpr std::string_view EVENT_OPERATION = "operation";
inline constexpr std::string_view EVENT_MODEL_LOADED = "model_loaded";
inline constexpr std::string_view EVENT_VIDEO_STARTED = "video_started";
inline constexpr std::string_view EVENT_FRAME = "frame";
inline constexpr std::string_view EVENT_VIDEO_COMPLETED = "video_completed";
inline constexpr std::string_view EVENT_VIDEO_ERROR = "video_error";
inline constexpr std::string_view EVENT_COMPLETED = "completed";
inline constexpr std::string_view EVENT_CANCELLED = "cancelled";
// The message of a "video_started" event for a clip whose row is kept from the earlier scan.
inline constexpr std::string_view KEPT_CLIP_MESSAGE = "Unchanged since the earlier scan";

struct ScanEvent {
  std::string kind;
  std::string message;
  std::string filename;
  int current = 0;
  int total = 0;
  double progress = 0.0;
  // Only on "video_completed" and "video_error".
  std::optional<VideoScanResult> result;
  // Only on the "operation" events of a model download in progress (several a second, the
  // line as the message): a log keeps few of them.
  std::optional<ModelDownloadProgress> download;
  // On the "video_started" and "video_completed" events of a row kept from the earlier scan
  // (whose message is KEPT_CLIP_MESSAGE and the row's class): nothing was analysed.
  bool kept_row = false;
};

struct ScanSummary {
  std::vector<ClipReportRow> rows;
  bool cancelled = false;
  std::string device = "unknown";
  std::string device_name = "unknown";
  double elapsed_seconds = 0.0;
  // Clips whose rows a resumed scan kept instead of analysing them again.
  int reused_clips = 0;
};

// Called synchronously on the scan's thread, in posting order; it must be quick. A handler
// that throws ends the scan with its error (the model is closed first); it never turns into
// a clip's error row.
using EventHandler = std::function<void(const ScanEvent&)>;

}  // namespace tovrin
