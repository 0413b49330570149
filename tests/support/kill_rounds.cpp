#include "tests/support/kill_rounds.h"

#include <signal.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace tarnwick::testing {

std::chrono::microseconds RandomMoment(std::chrono::microseconds bound) {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    const auto seed = std::random_device{}();
    std::printf("kill rounds: random seed %u\n", seed);
    return std::mt19937_64(seed);
  }();
  if (bound.count() <= 0) return std::chrono::microseconds(0);
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int64_t> pick(0, bound.count() - 1);
  return std::chrono::microseconds(pick(gen));
}

KilledRound KillDuring(ServerFixture& server, int sig, std::chrono::microseconds delay,
                       const std::function<void()>& work, const std::function<bool()>& sooner) {
  KilledRound out;
  Child* child = server.child();
  const auto due = std::chrono::steady_clock::now() + delay;
  std::thread worker(work);
  if (!sooner) {
    std::this_thread::sleep_until(due);
  } else {
    while (std::chrono::steady_clock::now() < due && !(out.sooner = sooner()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (child) {
    out.killed = child->Running();
    child->Kill(sig);
    out.exit_status = child->Wait(std::chrono::seconds(30));
    if (out.exit_status < 0) {  // a stop that hangs is killed, and the round says so
      child->Kill(SIGKILL);
      child->Wait(std::chrono::seconds(10));
    }
    out.server_log = child->Output();
  }
  worker.join();
  server.Stop();
  return out;
}

}  // namespace tarnwick::testing
