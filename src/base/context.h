// Context: a deadline and a cancellation token handed to everything that talks to the outside.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "src/base/error.h"

namespace tarnwick::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  // A child context whose deadline is the earlier of this one's and now + d.
  Context WithTimeout(std::chrono::nanoseconds d) const {
    return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  Context WithDeadline(Clock::time_point t) const {
    Context c = *this;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
  }
  // A child context that stops when this one stops or when `st` is requested, whichever comes
  // first; the deadline is kept.
  Context WithStop(std::stop_token st) const;
  // A context with this one's deadline that no stop ends: for a step that must not be left half
  // done once it has begun (an order the authority may already be issuing), still bounded.
  Context WithoutStop() const {
    Context c;
    c.deadline_ = deadline_;
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::stop_token& stop_token() const { return stop_; }
  bool cancelled() const { return stop_.stop_requested(); }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return cancelled() || expired(); }
  // Time left before the deadline (max() when there is none, zero once passed).
  std::chrono::nanoseconds remaining() const {
    if (!deadline_) return std::chrono::nanoseconds::max();
    auto left = *deadline_ - Clock::now();
    return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                            : std::chrono::nanoseconds(0);
  }
  // The error a context gives once it is done: "context canceled" or "context deadline exceeded".
  Status err() const {
    if (cancelled()) return Error("context canceled", ErrorKind::kCancelled);
    if (expired()) return Error("context deadline exceeded", ErrorKind::kTimeout);
    return {};
  }
  // Sleeps for d or until the context is done; false when it ended early.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  struct StopLink;

  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
  // Keeps the callbacks alive that forward both parents' stops to `stop_` (shared by copies).
  std::shared_ptr<StopLink> link_;
};

}  // namespace tarnwick::base
