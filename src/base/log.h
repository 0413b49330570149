// The server's start-up logger: one line per message on standard error, beginning with the local
// date and time ("2006/01/02 15:04:05 message"), with no level.
#pragma once

#include <string_view>

namespace tarnwick::base {

void LogLine(std::string_view message);
// Logs `message` and ends the process with exit status 1, after base::Shutdown.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace tarnwick::base
