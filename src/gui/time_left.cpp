// The estimate of a scan's time left, fed from the same events the progress texts show.
#include "gui/tovrin_app.h"

namespace tovrin {

void TovrinApp::_track_time_left(const ScanEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  if (event.kind == EVENT_SCAN_STARTED) {
    eta_.emplace(event.total, frame_budget_);
    eta_started_ = now;
  }
  if (event.kind == EVENT_COMPLETED || event.kind == EVENT_CANCELLED) eta_.reset();
  if (!eta_) {
    time_left_var.set(QString());
    return;
  }
  const double seconds = std::chrono::duration<double>(now - eta_started_).count();
  eta_->on_event(event, seconds);
  time_left_var.set(QString::fromStdString(eta_text(eta_->remaining_seconds(seconds))));
}

}  // namespace tovrin
