#include "scan_progress.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "terminal_text.h"
#include "util/numbers.h"

namespace tovrin::cli {

namespace {

nlohmann::ordered_json optional_number(const std::optional<double>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json result_json(const VideoScanResult& result) {
  const ClipReportRow& row = result.row;
  nlohmann::ordered_json r;
  r["video_path"] = row.video_path;
  r["status"] = row.status;
  r["duration_seconds"] = row.duration_seconds;
  r["frames_analysed"] = row.frames_analysed;
  r["person_votes"] = row.person_votes;
  r["review_votes"] = row.review_votes;
  r["evidence_frame"] = row.evidence_frame;
  r["strongest_timestamp_seconds"] = optional_number(row.strongest_timestamp_seconds);
  r["strongest_confidence"] = row.strongest_confidence;
  r["description"] = row.description;
  r["rationale"] = row.rationale;
  r["error"] = row.error;
  r["trigger_timestamp"] = optional_number(result.trigger_timestamp);
  r["trigger_confidence"] = result.trigger_confidence;
  r["elapsed_seconds"] = result.elapsed_seconds;
  return r;
}

}  // namespace

std::string clock_text(double seconds) {
  const auto total = static_cast<long long>(std::max(0.0, std::round(seconds)));
  const long long h = total / 3600;
  const long long m = (total / 60) % 60;
  const long long s = total % 60;
  char buf[32];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
  }
  return buf;
}

std::string event_json(const ScanEvent& event) {
  nlohmann::ordered_json j;
  j["kind"] = event.kind;
  j["message"] = event.message;
  j["filename"] = event.filename;
  j["current"] = event.current;
  j["total"] = event.total;
  j["progress"] = event.progress;
  j["result"] = event.result ? result_json(*event.result) : nlohmann::ordered_json(nullptr);
  // Replace rather than throw on bytes that are not UTF-8 (a clip name, say).
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

ProgressPrinter::ProgressPrinter(ProgressStyle style, std::FILE* out, ModelClock& clock)
    : style_(style), out_(out), clock_(clock), started_(std::chrono::steady_clock::now()) {}

std::string ProgressPrinter::timing_text() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  double model_seconds = 0.0;
  {
    std::lock_guard lock(clock_.mutex);
    model_seconds = clock_.model_seconds;
  }
  const double outside = std::max(0.0, elapsed - model_seconds);
  return clock_text(elapsed) + " elapsed, " + format_fixed(outside, 1) + " s outside the model";
}

void ProgressPrinter::track_time_left(const ScanEvent& event) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (event.kind == EVENT_SCAN_STARTED) eta_.emplace(event.total, frames_per_clip_limit_);
  if (eta_) eta_->on_event(event, now);
}

void ProgressPrinter::live_line(const ScanEvent& event) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const std::string left = eta_text(eta_ ? eta_->remaining_seconds(elapsed) : std::nullopt);
  std::string line = "[" + std::to_string(event.current) + "/" + std::to_string(event.total) +
                     "] " + terminal_text(event.filename) + " | " + terminal_text(event.message) +
                     " | frames " +
                     std::to_string(frames_in_clip_) + " | " + timing_text() + " | " + left;
  if (event.current == 0) line = terminal_text(event.message) + " | " + timing_text();
  std::fprintf(out_, "\r\x1b[2K%s", line.c_str());
  std::fflush(out_);
}

std::string ProgressPrinter::line_of(const ScanEvent& event) {
  if (event.kind != EVENT_MODEL_LOADED) return event.message;
  std::lock_guard lock(clock_.mutex);
  return clock_.model_line.empty() ? event.message : clock_.model_line;
}

void ProgressPrinter::on_event(const ScanEvent& event) {
  track_time_left(event);
  if (event.kind == EVENT_VIDEO_STARTED) frames_in_clip_ = 0;
  if (event.kind == EVENT_FRAME) ++frames_in_clip_;
  if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) {
    ++clips_done_;
    counts_[event.kind == EVENT_VIDEO_ERROR ? "Error" : event.message] += 1;
  }
  // A clip decided on part of its plan: its class, and why its sampling stopped.
  std::string message = event.message;
  if (event.kind == EVENT_VIDEO_COMPLETED && event.result && !event.result->row.error.empty()) {
    message += " (" + event.result->row.error + ")";
  }
  switch (style_) {
    case ProgressStyle::JSON:
      std::fprintf(out_, "%s\n", event_json(event).c_str());
      break;
    case ProgressStyle::PLAIN:
      if (event.download) {
        // Several a second while the model downloads: a log needs one every few seconds.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_download_line_ < std::chrono::seconds(5)) break;
        last_download_line_ = now;
      }
      if (event.current > 0) {
        std::fprintf(out_, "[%d/%d] %s: %s\n", event.current, event.total,
                     terminal_text(event.filename).c_str(), terminal_text(message).c_str());
      } else {
        std::fprintf(out_, "%s\n", terminal_text(line_of(event)).c_str());
      }
      break;
    case ProgressStyle::LIVE:
      live_line(event);
      if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) {
        std::fprintf(out_, "\r\x1b[2K[%d/%d] %s: %s\n", event.current, event.total,
                     terminal_text(event.filename).c_str(), terminal_text(message).c_str());
      } else if (event.kind == EVENT_MODEL_LOADED) {
        // Stays on screen: it names the device and precision, and any warning about them.
        std::fprintf(out_, "\r\x1b[2K%s\n", terminal_text(line_of(event)).c_str());
      }
      break;
  }
  std::fflush(out_);
}

void ProgressPrinter::finish(const ScanSummary& summary, const std::string& output_folder) {
  if (style_ == ProgressStyle::JSON) return;
  if (style_ == ProgressStyle::LIVE) std::fprintf(out_, "\r\x1b[2K");
  std::fprintf(out_, "%s after %s on %s (%s).\n", summary.cancelled ? "Cancelled" : "Completed",
               clock_text(summary.elapsed_seconds).c_str(), terminal_text(summary.device).c_str(),
               terminal_text(summary.device_name).c_str());
  for (const char* name : {"Person Detected", "Needs Review", "No Person Detected", "Error"}) {
    const auto it = counts_.find(name);
    std::fprintf(out_, "  %-19s %d\n", (std::string(name) + ":").c_str(),
                 it == counts_.end() ? 0 : it->second);
  }
  if (summary.reused_clips > 0) {
    std::fprintf(out_, "  Kept unchanged:     %d (rows of the earlier scan, not analysed again)\n",
                 summary.reused_clips);
  }
  double model_seconds = 0.0;
  int frames = 0;
  {
    std::lock_guard lock(clock_.mutex);
    model_seconds = clock_.model_seconds;
    frames = clock_.frames;
  }
  const double outside = std::max(0.0, summary.elapsed_seconds - model_seconds);
  std::fprintf(
      out_, "  Frames analysed:    %d (model %s s, outside the model %s s = %s%%)\n", frames,
      format_fixed(model_seconds, 1).c_str(), format_fixed(outside, 1).c_str(),
      format_fixed(summary.elapsed_seconds > 0 ? 100.0 * outside / summary.elapsed_seconds : 0.0, 1)
          .c_str());
  std::fprintf(out_, "Results: %s\n", terminal_text(output_folder).c_str());
}

}  // namespace tovrin::cli
