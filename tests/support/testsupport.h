// Helpers for end-to-end tests: a temporary directory removed afterwards, a free loopback port,
// and a child program whose output is collected and which is killed when the test ends.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (parents created) with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& data, mode_t mode = 0600) const;

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// How a `Child` is started.
struct ChildOptions {
  // Added to this process's environment (a name given here replaces the inherited one).
  std::map<std::string, std::string> env = {};
  // The working directory; empty: this process's.
  std::string workdir = "";
  // Where standard output and standard error go; empty: a temporary file removed with the value.
  std::string log_path = "";
  // Standard input: a pipe that reaches its end when this process ends (so a peer that reads it
  // to the end goes away with the test, even when the test dies), instead of /dev/null.
  bool stdin_until_exit = false;
};

// A program started in its own process group, its output going to a file; stopped (the whole
// group killed) when the value goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, ChildOptions options);
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::string workdir = "")
      : Child(std::move(argv), ChildOptions{.env = std::move(env), .workdir = std::move(workdir)}) {
  }
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the program to end (at most `timeout`); its exit status, or -1 on time-out, or
  // 128 + signal when killed.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Kill(int sig = 9);
  // Everything it wrote to standard output and standard error so far.
  std::string Output() const;
  // Waits until the program has written a whole line starting with `prefix`; the rest of that
  // line, or nullopt when the program ended or `timeout` passed first.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string log_path_;
  bool remove_log_ = true;
  int stdin_fd_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A plain HTTP/1.1 exchange on loopback: sends `raw` as is and reads the whole answer until the
// server closes the connection or `timeout` passes.
std::string RawHTTP(int port, const std::string& raw,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    const std::string& bind_ip = "");

struct HTTPAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};
// One request with "Connection: close"; `headers` are extra header lines without CRLF.
HTTPAnswer Fetch(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers = {}, const std::string& body = "",
                 const std::string& bind_ip = "");
// The answer's body as JSON; null when it is not JSON.
boost::json::value AnswerJSON(const HTTPAnswer& a);
// The string member `key` of an object; "<none>" when `v` has no such string member.
std::string StringMember(const boost::json::value& v, std::string_view key);

// Raises this process's limit of open descriptors (which the programs it starts inherit) to
// `want`, or as far as the hard limit allows; returns the limit now in force.
uint64_t RaiseDescriptorLimit(uint64_t want = 16384);
// The threads of process `pid` as /proc counts them; -1 when it cannot be read.
int ThreadsOf(pid_t pid);
// The threads of process `pid` once their number has stayed the same for two seconds (waiting
// two minutes at the most): what the process idles with.
int SettledThreadsOf(pid_t pid);

}  // namespace tarnwick::testing
