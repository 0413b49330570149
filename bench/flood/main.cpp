// Floods from outside against the real server (the release build on a private installation on
// a free loopback port), one row per flood:
//   - failed sign-ins of unknown e-mails on keep-alive connections, 16 / 256 / 1,000 / 4,000 of
//     them from 1 / 4 / 4 / 16 loopback addresses, and the same connections asking GET /healthz
//     as the control;
//   - audited POSTs with an API key, 256 and 1,024 connections, on the same server run with a
//     disk whose every flush waits 30 ms (tarnwick-server-slow-disk).
// Each row prints the peak of the server's threads (/proc/PID/status) against its idle figure
// and its ceiling (the idle figure and the extra threads the loops may get), the flood's answers
// a second and the share of them that were 503, and signed-in GETs a second (GET
// /api/session/whoami with a session cookie, 4 connections) during the flood and 5 s after its
// end, each against the same server's figure without a flood measured just before. Then the time
// of a failed sign-in for an e-mail that has an account against one that has none: medians of
// alternating sequential attempts.
//
// Usage: flood_bench [--seconds=S] [--part=signin|healthz|posts|timing]...
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/identity/password.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

constexpr char kPassword[] = "the flood bench administrator's password";
constexpr char kEmail[] = "admin@example.com";

std::string SignIn(const std::string& email, const std::string& password) {
  const std::string body =
      std::string(R"({"email":")") + email + R"(","password":")" + password + "\"}";
  return "POST /api/session/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string AuditedPost() {
  const std::string body =
      R"({"name":"Example Ltd","country":"GB","master_domains":["example.com"]})";
  return "POST /api/admin/organisation-profile HTTP/1.1\r\nHost: bench\r\n" +
         std::string(testing::kAdministratorKey) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::unique_ptr<testing::ServerFixture> StartServer(std::chrono::milliseconds flush_delay) {
  auto f = std::make_unique<testing::ServerFixture>();
  identity::State seed = testing::AdministratorState("example.com");
  const identity::StoredPassword stored = identity::newStoredPassword(kPassword);
  seed.identities[0].password_salt = stored.salt;
  seed.identities[0].password_hash = stored.hash;
  if (!testing::WriteIdentityState(*f, seed)) return nullptr;
  if (flush_delay.count() > 0) f->UseSlowDisk(flush_delay);
  if (!f->Start()) {
    std::fprintf(stderr, "the server did not start:\n%s\n", f->child()->Output().c_str());
    return nullptr;
  }
  return f;
}

// The whoami request with a session cookie of the administrator; empty on failure.
std::string SignedInWhoami(int port) {
  auto a = testing::Fetch(
      port, "POST", "/api/session/login", {"Content-Type: application/json"},
      std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}");
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind("tarnwick_session=", 0) == 0)
      return "GET /api/session/whoami HTTP/1.1\r\nHost: bench\r\nCookie: " +
             it->second.substr(0, it->second.find(';')) + "\r\n\r\n";
  std::fprintf(stderr, "sign-in failed: %d %s\n", a.status, a.body.c_str());
  return "";
}

struct Row {
  const char* what;
  int conns;
  int sources;
  std::string request;
};

void RunRow(testing::ServerFixture& f, const std::string& whoami, const Row& row, double seconds,
            int idle, int ceiling) {
  const uint16_t port = static_cast<uint16_t>(f.port());
  const pid_t pid = f.child()->pid();
  const Figures before = RunLoad(port, 4, seconds, whoami);
  std::atomic<bool> flooding{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), testing::ThreadsOf(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  uint64_t busy = 0;
  Figures flood;
  std::thread flooder([&] {
    flood = RunLoad(port, row.conns, seconds + 1.5, row.request, row.sources, 4096, &busy);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Figures during = RunLoad(port, 4, seconds, whoami);
  flooder.join();
  flooding = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int threads_after = testing::ThreadsOf(pid);
  const Figures after = RunLoad(port, 4, seconds, whoami);
  // Every answer of the flood, its warm-up's and the slow ones too: a flood of slow writes has
  // its later requests queued behind its first ones, so few of them would be timed.
  const double answered = static_cast<double>(flood.answers) / (seconds + 1.5 + 0.3);
  std::printf(
      "%-22s %5d conns %2d addr | threads peak %4d (idle %d, ceiling %d) 5 s after %4d | flood "
      "%7.0f/s, 503 %3.0f%% | GETs %7.0f/s: during %.2fx, 5 s after %.2fx\n",
      row.what, row.conns, row.sources, peak.load(), idle, ceiling, threads_after, answered,
      flood.answers > 0 ? 100.0 * static_cast<double>(busy) / static_cast<double>(flood.answers)
                        : 0.0,
      before.rps, before.rps > 0 ? during.rps / before.rps : 0.0,
      before.rps > 0 ? after.rps / before.rps : 0.0);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The time from sending a failed sign-in to its answer, in milliseconds.
double TimeSignIn(int port, const std::string& email) {
  const auto start = Clock::now();
  auto a = testing::Fetch(
      port, "POST", "/api/session/login", {"Content-Type: application/json"},
      std::string(R"({"email":")") + email + R"(","password":"not the password at all"})");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (a.status != 401) std::fprintf(stderr, "sign-in answered %d %s\n", a.status, a.body.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::clamp(std::atof(a.c_str() + 10), 0.5, 60.0);
    if (a.rfind("--part=", 0) == 0) parts.insert(a.substr(7));
  }
  auto wanted = [&](const char* p) { return parts.empty() || parts.count(p) > 0; };
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The descriptor limit the service unit gives the server (it inherits ours), and enough for
  // this program's own connections.
  testing::RaiseDescriptorLimit();
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  if (wanted("signin") || wanted("healthz") || wanted("timing")) {
    auto f = StartServer(std::chrono::milliseconds(0));
    if (!f) return 1;
    const std::string whoami = SignedInWhoami(f->port());
    if (whoami.empty()) return 1;
    const int idle = testing::SettledThreadsOf(f->child()->pid());
    // The pools' threads run from the start; only the loops' extra threads come and go.
    const int ceiling = idle + cores;
    std::printf("the real server on 127.0.0.1:%d, %d cores, %.1f s per figure\n", f->port(), cores,
                seconds);
    const std::vector<std::pair<int, int>> sizes = {{16, 1}, {256, 4}, {1000, 4}, {4000, 16}};
    if (wanted("signin"))
      for (auto [conns, sources] : sizes)
        RunRow(*f, whoami,
               {"failed sign-ins", conns, sources, SignIn("nobody@example.org", "wrong password")},
               seconds, idle, ceiling);
    if (wanted("healthz"))
      for (auto [conns, sources] : sizes)
        RunRow(*f, whoami,
               {"GET /healthz (control)", conns, sources,
                "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"},
               seconds, idle, ceiling);
    if (wanted("timing")) {
      // Alternating attempts, one at a time; the known e-mail's count is cleared by a successful
      // sign-in before it reaches the lock, and each unknown e-mail is new.
      std::vector<double> known, unknown;
      for (int i = 0; i < 24; ++i) {
        if (i % 4 == 0)
          base::Discard(
              SignedInWhoami(f->port()),
              "the sign-in clears the known e-mail's count; its whoami request is not used");
        known.push_back(TimeSignIn(f->port(), kEmail));
        unknown.push_back(TimeSignIn(f->port(), "nobody-" + std::to_string(i) + "@example.com"));
      }
      const double k = Median(known), u = Median(unknown);
      std::printf(
          "failed sign-in, median of %zu each: e-mail with an account %.1f ms, without %.1f ms, "
          "difference %.1f ms (goal: within 20 ms)\n",
          known.size(), k, u, k - u);
    }
    f->Stop();
  }

  if (wanted("posts")) {
    auto f = StartServer(std::chrono::milliseconds(30));
    if (!f) return 1;
    const std::string whoami = SignedInWhoami(f->port());
    if (whoami.empty()) return 1;
    const int idle = testing::SettledThreadsOf(f->child()->pid());
    std::printf("the real server on a disk whose every flush waits 30 ms\n");
    for (auto [conns, sources] : std::vector<std::pair<int, int>>{{256, 4}, {1024, 8}})
      RunRow(*f, whoami, {"audited POSTs", conns, sources, AuditedPost()}, seconds, idle,
             idle + cores);
    f->Stop();
  }
  return 0;
}
