// Periodic background tasks: a blocking loop meant for a thread of its own. It runs a pass, waits
// for the next tick of its timer and runs the next pass until its context ends. The timer keeps
// its own rhythm: a pass that overruns the period is followed at once by the next one, and ticks
// missed meanwhile are not made up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "src/base/context.h"

namespace tarnwick::base {

// Runs `pass` periodically until `ctx` ends. With `pass_before_timer` the first pass runs before
// the timer is created (so the rhythm starts after it); otherwise the timer is created first.
// An exception escaping a pass is dropped.
void runPeriodic(const base::Context& ctx, std::chrono::nanoseconds period, bool pass_before_timer,
                 const std::function<void()>& pass);

// Starts `task` on a thread of its own with a context that ends when the thread is asked to stop.
std::jthread startTask(std::function<void(const base::Context&)> task);

}  // namespace tarnwick::base
