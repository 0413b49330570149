#include "src/base/periodic.h"

namespace tarnwick::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs one pass and drops whatever escapes it: a background task never ends by an exception.
void guarded(const std::function<void()>& pass) {
  try {
    pass();
  } catch (...) {
  }
}

}  // namespace

void runPeriodic(const base::Context& ctx, std::chrono::nanoseconds period, bool pass_before_timer,
                 const std::function<void()>& pass) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(period);
  if (pass_before_timer && !ctx.done()) guarded(pass);
  // The timer: ticks at start + k * period.
  auto next = SteadyClock::now() + step;
  if (!pass_before_timer && !ctx.done()) guarded(pass);
  while (!ctx.done()) {
    auto now = SteadyClock::now();
    if (next > now) {
      if (!ctx.SleepFor(next - now)) return;
      next += step;
    } else {
      // At least one tick fell inside the last pass: the first of them is taken at once, the
      // rest are dropped, and the rhythm goes on from the next tick still ahead.
      auto missed = (now - next) / step + 1;
      next += step * missed;
    }
    if (ctx.done()) return;
    guarded(pass);
  }
}

std::jthread startTask(std::function<void(const base::Context&)> task) {
  return std::jthread([task = std::move(task)](std::stop_token st) {
    base::Context ctx = base::Context::Background().WithStop(std::move(st));
    try {
      task(ctx);
    } catch (...) {
    }
  });
}

}  // namespace tarnwick::base
