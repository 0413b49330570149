#include "src/base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "src/base/process.h"

namespace tarnwick::base {

void LogLine(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message) {
  LogLine(message);
  // A late start-up step can fail while the first background passes already run programs.
  ExitAfterShutdown(1);
}

}  // namespace tarnwick::base
