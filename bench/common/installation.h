// A private installation of the real server, for the benchmarks that measure what a user meets:
// a root of its own (etc/tarnwick and var/lib/tarnwick) that scripts/private-root mounts over
// /etc and /var for the server alone, a first organisation with an administrator's API key
// seeded by tarnwick-admin, the control state that the benchmark writes, and tarnwick-server
// started on a free port of loopback and stopped as the service manager stops it (SIGTERM). The
// control loop's period is an hour: past the pass that it runs at the start, none runs while a
// benchmark measures.
// The processor time of the server (all its threads, those that have ended included) is read
// from outside. Needs root, as scripts/private-root does.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/base/json.h"

namespace tarnwick::bench {

// The processor time that process `pid` has used so far, all its threads together, in seconds
// (0 when it cannot be read).
inline double ProcessCPUSeconds(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The processes that `pid` started (nginx's workers, say).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// A keep-alive connection to a server on loopback that sends one request at a time and reads its
// whole answer (every answer of both servers carries a Content-Length).
class HTTPClient {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    double ms = 0;  // from sending to the last byte
  };
  explicit HTTPClient(uint16_t port) : sock_(ioc_), buf_(1 << 20) {
    sock_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }
  // `request` is the whole request, head and body. With `keep` false the body is counted and
  // dropped.
  Answer Send(const std::string& request, bool keep = true) {
    Answer a;
    const auto t0 = Clock::now();
    net::write(sock_, net::buffer(request));
    std::string head;
    size_t left = std::string::npos;
    while (left != 0) {
      const size_t n = sock_.read_some(net::buffer(buf_));
      if (left != std::string::npos) {
        left -= std::min(left, n);
        if (keep) a.body.append(buf_.data(), n);
        continue;
      }
      head.append(buf_.data(), n);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      a.status = std::atoi(head.c_str() + 9);
      const size_t at = head.find("Content-Length:");
      const size_t len =
          at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
      const size_t have = head.size() - end - 4;
      if (keep) a.body.assign(head, end + 4, std::string::npos);
      left = len - std::min(len, have);
    }
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return a;
  }

 private:
  net::io_context ioc_;
  tcp::socket sock_;
  std::vector<char> buf_;
};

// A request with a JSON body.
inline std::string PostRequest(const std::string& path, const std::string& auth,
                               const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
inline std::string GetRequest(const std::string& path, const std::string& auth) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
}

class Installation {
 public:
  // Makes the installation under `dir`; a failure ends the benchmark.
  explicit Installation(const std::string& dir) : root_(dir + "/root") {
    namespace fs = std::filesystem;
    port_ = FreePort();
    fs::create_directories(root_ + "/etc/tarnwick/secrets");
    fs::create_directories(root_ + "/var/lib/tarnwick/artifacts");
    ::chmod((root_ + "/var/lib/tarnwick").c_str(), 0700);
    std::ofstream(root_ + "/etc/tarnwick/secrets/targets.key") << std::string(32, 'k');
    fs::permissions(root_ + "/etc/tarnwick/secrets/targets.key", fs::perms::owner_read);
    std::ofstream(root_ + "/etc/tarnwick/config.json")
        << R"({"artifact_root":"/var/lib/tarnwick/artifacts",)"
        << R"("control_state_path":"/var/lib/tarnwick/control-state.json",)"
        // The control loop runs a pass at the start, and the next an hour later.
        << R"("scheduler_seconds":3600,)"
        << R"("vendor_portal":{"enabled":true,"listen":"127.0.0.1:)" << port_
        << R"(","state_path":"/var/lib/tarnwick/identity-state.json"}})";
    const std::string out = Run(
        {kBinary + "/cmd/tarnwick-admin/tarnwick-admin", "-state", VarLib("identity-state.json"),
         "-organisation", "Example Ltd", "-vendor", "Acme", "-domain", "corp.example.com", "-cidr",
         "192.0.2.0/24", "-vendor-email", "v@example.net", "-admin-email", "admin@example.com"});
    auto seeded = base::json::Parse(out);
    if (!seeded) Die("seed", out);
    key_ = std::string(seeded->at("admin_api_key").as_string());
    organisation_ = std::string(seeded->at("organisation_id").as_string());
  }
  ~Installation() { Stop(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // A file under the installation's /var/lib/tarnwick, as this process sees it.
  std::string VarLib(const std::string& name) const { return root_ + "/var/lib/tarnwick/" + name; }
  const std::string& key() const { return key_; }
  const std::string& organisation() const { return organisation_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The header that signs a request in as the seeded administrator.
  std::string Authorization() const { return "Authorization: Bearer " + key_ + "\r\n"; }

  // Starts the server and waits until it listens; a failure ends the benchmark.
  void Start() {
    std::fflush(nullptr);  // nothing buffered here is written again by the child
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the benchmark, also when the benchmark ends on an error.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("TARNWICK_CONFIG", "/etc/tarnwick/config.json", 1);
      ::setenv("MALLOC_ARENA_MAX", "2", 1);  // as the service unit sets it
      if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
        ::_exit(126);
      const std::string pr = kSource + "/scripts/private-root",
                        server = kBinary + "/cmd/tarnwick-server/tarnwick-server";
      ::execl(pr.c_str(), pr.c_str(), root_.c_str(), server.c_str(), nullptr);
      ::_exit(127);
    }
    // However long the start takes on a busy machine, as long as the server runs.
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);;) {
      if (pid_ < 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) Die("tarnwick-server", "ended");
      if (WaitListening(port_)) break;
      if (std::chrono::steady_clock::now() > limit) Die("tarnwick-server", "did not listen");
    }
  }
  // Stops the server as the service manager does, and waits for its end.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  double CPUSeconds() const { return ProcessCPUSeconds(pid_); }
  // The server's resident memory (VmRSS), in bytes.
  size_t ResidentBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
  }

 private:
  static inline const std::string kSource = TARNWICK_SOURCE_DIR;
  static inline const std::string kBinary = TARNWICK_BINARY_DIR;

  [[noreturn]] static void Die(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
    std::exit(1);
  }
  static std::string Run(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      if (::pclose(p) != 0) Die(cmd, out);
    }
    return out;
  }

  std::string root_;
  uint16_t port_ = 0;
  std::string key_, organisation_;
  pid_t pid_ = -1;
};

}  // namespace tarnwick::bench
