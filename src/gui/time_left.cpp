// The estimate of a scan's time left, fed from the same events the progress texts show.
#include "gui/tovrin_app.h"

namespace tovrin {

void TovrinApp::_track_time_left(const ScanEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  if (event.kind == EVENT_SCAN_STARTED) {
    eta_.emplace(event.total, frame_budget_);
    eta_started_ = now;
    eta_clip_kept_ = false;
  }
  if (event.kind == EVENT_COMPLETED || event.kind == EVENT_CANCELLED) eta_.reset();
  if (!eta_) {
    time_left_var.set(QString());
    return;
  }
  const double seconds = std::chrono::duration<double>(now - eta_started_).count();
  if (event.current > 0 && event.current <= event.total) {
    const int index = event.current - 1;
    if (event.kind == EVENT_VIDEO_STARTED) {
      // A row kept from the earlier scan costs nothing and says nothing about the others.
      eta_clip_kept_ = event.message == "Unchanged since the earlier scan";
      if (!eta_clip_kept_) eta_->clip_started(index, seconds);
    } else if (event.kind == EVENT_FRAME) {
      eta_->frame_done(seconds);
    } else if (event.kind == EVENT_VIDEO_COMPLETED || event.kind == EVENT_VIDEO_ERROR) {
      if (eta_clip_kept_) {
        eta_->clip_kept(index);
      } else {
        eta_->clip_done(index, seconds);
      }
    }
  }
  time_left_var.set(QString::fromStdString(eta_text(eta_->remaining_seconds(seconds))));
}

}  // namespace tovrin
