#include "src/base/context.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::base {

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  bool by_deadline = deadline_ && *deadline_ < until;
  if (by_deadline) until = *deadline_;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  if (stop_.stop_possible()) {
    cv.wait_until(l, stop_, until, [] { return false; });
  } else {
    cv.wait_until(l, until, [] { return false; });
  }
  return !cancelled() && !by_deadline;
}

}  // namespace tarnwick::base
