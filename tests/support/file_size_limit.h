// A real write failure for tests of what a store does when its file cannot be written: while a
// FileSizeLimit lives, no file of this process can grow beyond `bytes`, so writing a longer file
// fails part-way with "file too large", as a full disk fails it with "no space left on device".
// The limit is the process's own (RLIMIT_FSIZE, which binds root as well); SIGXFSZ is ignored so
// that the failing write returns an error instead of ending the process.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tarnwick::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace tarnwick::testing
