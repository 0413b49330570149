// Rounds of "the real server killed at a random moment of some work": for durability tests,
// which then look at what the server left on disk and start it again.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tests/support/server_fixture.h"

namespace tarnwick::testing {

// A random moment in [0, bound). The generator is seeded once per process; the seed is printed
// the first time, so that a failing run can be named.
std::chrono::microseconds RandomMoment(std::chrono::microseconds bound);

// What one killed round saw.
struct KilledRound {
  bool killed = false;     // the server was still running when the signal was sent
  bool sooner = false;     // the signal was sent because `sooner` said so
  int exit_status = -1;    // as Child::Wait gives it (128 + signal when killed by it)
  std::string server_log;  // the server's output up to its end
};

// Runs `work` on a thread of its own against the running server of `server` and, `delay` after
// `work` began or as soon as `sooner` (when given, asked about every millisecond) says so,
// whichever comes first, sends the server `sig` (SIGKILL, or SIGTERM as the service manager
// stops it); waits until the server has ended and `work` has returned. `work` must return once
// the server is gone (its requests then fail). The server is left stopped, ready for
// ServerFixture::Start.
KilledRound KillDuring(ServerFixture& server, int sig, std::chrono::microseconds delay,
                       const std::function<void()>& work, const std::function<bool()>& sooner = {});

}  // namespace tarnwick::testing
