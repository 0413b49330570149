// Rounds of "the real server killed at a random moment of some work": for durability tests,
// which then look at what the server left on disk and start it again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Cuts the journal file of the control state at `state_path` in the middle of its last line, as a
// crash in the middle of an append would leave it, and returns the state that the files must read
// as once cut (state file and journal file read as the server opens them): the one without that
// line. Nothing when the journal file holds no line after its header, or cannot be read.
std::optional<std::string> CutJournalsLastLine(const std::string& state_path);

// What the real server lists of the control state (certificates and jobs, as the API key of
// `auth`, an "Authorization: ..." header, sees them), in one text for comparing two servers; empty
// when a list is not answered. Two servers started on the same files each run a control pass at
// their start, at moments of their own: a queued job is shown by the members that such a pass
// leaves as they are (id, certificate, operation, status, creation), and the certificates for
// which `skip` (when given) says yes are left out with their jobs, for a test whose passes move
// them on (an issuance that each server resumes).
std::string ListedControlState(const ServerFixture& server, const std::string& auth,
                               const std::function<bool(std::string_view id)>& skip = {});

// Where two texts first differ, with some bytes of each around it, for a test's message; empty
// when they are the same.
std::string FirstDifference(const std::string& a, const std::string& b);

// Copies the state directory (/var/lib/tarnwick) of one installation over another's.
void CopyStateDirectory(const ServerFixture& from, const ServerFixture& to);

// Sets a top-level member of the installation's configuration.
bool SetConfigMember(const ServerFixture& server, const std::string& key,
                     const boost::json::value& value);

}  // namespace tarnwick::testing
