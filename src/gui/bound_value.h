#pragma once
// An observable value: widgets bound to it show every new value at once, and the controller
// reads the value rather than the widget.

#include <functional>
#include <utility>
#include <vector>

namespace tovrin {

template <typename T>
class BoundValue {
 public:
  using Listener = std::function<void(const T&)>;

  explicit BoundValue(T initial = T{}) : value_(std::move(initial)) {}
  BoundValue(const BoundValue&) = delete;
  BoundValue& operator=(const BoundValue&) = delete;

  const T& get() const { return value_; }

  void set(T value) {
    value_ = std::move(value);
    // A listener may set the value again; iterate over a stable copy of the list.
    const auto listeners = listeners_;
    for (const Listener& listener : listeners) listener(value_);
  }

  // Calls the listener with the current value now and with every later one.
  void bind(Listener listener) {
    listener(value_);
    listeners_.push_back(std::move(listener));
  }

 private:
  T value_;
  std::vector<Listener> listeners_;
};

}  // namespace tovrin
