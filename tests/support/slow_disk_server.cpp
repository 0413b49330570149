// Linked with the server's own main into tarnwick-server-slow-disk, a server for tests and
// benchmarks whose disk is slow: when TARNWICK_TEST_FLUSH_DELAY_MS is set, every flush that
// decides durability (base::FileSyscalls) waits that many milliseconds first, as a busy or
// network disk makes it wait. Never installed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/base/files.h"

namespace {

std::chrono::milliseconds delay{0};

int SlowFsync(int fd) {
  std::this_thread::sleep_for(delay);
  return ::fsync(fd);
}

const tarnwick::base::FileSyscalls kSlowCalls{.fsync = SlowFsync, .rename = ::rename};

// Installed before main runs, so that the server's first write is already slow.
struct Install {
  Install() {
    const char* v = std::getenv("TARNWICK_TEST_FLUSH_DELAY_MS");
    if (!v || std::atoi(v) <= 0) return;
    delay = std::chrono::milliseconds(std::atoi(v));
    tarnwick::base::SetFileSyscallsForTesting(&kSlowCalls);
  }
} install;

}  // namespace
