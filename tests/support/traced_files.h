// The flushes and renames of durable file writes as they reach the system, for tests of their
// order: while a TracedFileCalls lives, every call that goes through base::FileSyscalls is
// recorded as "sync <path>" (the path the descriptor names), "rename <from> <to>" or
// "link <from> <to>", and then made. One at a time per process.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/base/files.h"

namespace tarnwick::testing {

class TracedFileCalls {
 public:
  TracedFileCalls() {
    {
      std::lock_guard l(mu());
      lines().clear();
    }
    before_ = base::SetFileSyscallsForTesting(&kTraced);
  }
  ~TracedFileCalls() { base::SetFileSyscallsForTesting(before_); }
  TracedFileCalls(const TracedFileCalls&) = delete;
  TracedFileCalls& operator=(const TracedFileCalls&) = delete;

  // The calls so far, oldest first.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu());
    return lines();
  }
  // Forgets the calls so far.
  void Clear() {
    std::lock_guard l(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Trace(std::string line) {
    std::lock_guard l(mu());
    lines().push_back(std::move(line));
  }
  static int Sync(int fd) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    Trace("sync " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    return base::SystemFileSyscalls().fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    Trace(std::string("rename ") + from + " " + to);
    return base::SystemFileSyscalls().rename(from, to);
  }
  static int Link(const char* from, const char* to) {
    Trace(std::string("link ") + from + " " + to);
    return base::SystemFileSyscalls().link(from, to);
  }
  static constexpr base::FileSyscalls kTraced{.fsync = Sync, .rename = Rename, .link = Link};

  const base::FileSyscalls* before_ = nullptr;
};

}  // namespace tarnwick::testing
