#pragma once
// The one queue between the window's workers and its main thread: unbounded, first in first
// out, never blocking a poster. Items are immutable values.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tovrin/diagnostics/readiness.h"
#include "tovrin/scan/scanner.h"

namespace tovrin {

// The items the window's workers post besides the scan's own events. Each has its own
// handler, TovrinApp::handle_item (scan_control.cpp), chosen by std::visit.

// The scan worker's preflight verdict, posted before anything is scanned.
struct PreflightVerdict {
  PreflightResult result;
};
// The scan must first download this much of the model: the window asks before it starts.
struct DownloadToConfirm {
  std::uint64_t bytes = 0;
};
// A failure that escaped the scan worker: the whole text, trace included.
struct ScanFailed {
  std::string text;
};
// The System Check worker's report, or its failure.
struct SystemCheckDone {
  DiagnosticReport report;
};
struct SystemCheckFailed {
  std::string text;
};
// A desktop opener has ended; `message` says what went wrong, empty when nothing did.
struct OpenerFinished {
  std::string message;
};

using QueueItem = std::variant<ScanEvent, PreflightVerdict, DownloadToConfirm, ScanFailed,
                               SystemCheckDone, SystemCheckFailed, OpenerFinished>;

class EventQueue {
 public:
  void post(QueueItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  // The oldest item, without waiting.
  std::optional<QueueItem> try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<QueueItem> items_;
};

}  // namespace tovrin
