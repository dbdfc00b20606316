#pragma once
// The one queue between the window's workers and its main thread: unbounded, first in first
// out, never blocking a poster. Items are immutable values.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tovrin/readiness.h"
#include "tovrin/scanner.h"

namespace tovrin {

// A worker's own item: "preflight" (PreflightResult), "fatal" and "check_error" (text),
// "system_check" (DiagnosticReport).
struct WindowItem {
  std::string kind;
  std::variant<std::monostate, std::string, PreflightResult, DiagnosticReport> payload;
};

using QueueItem = std::variant<ScanEvent, WindowItem>;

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
