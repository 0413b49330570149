// Abuse rounds against the real server (the release build, started on a private installation on
// a free loopback port). Each round:
//   1. a burst of short connections, each asking GET /healthz once;
//   2. slow bodies: many POST requests that send a few bytes of a large body and then wait;
//   3. a failed sign-in flood: wrong passwords for long e-mail texts, back to back.
// After each round (and after an idle spell at the end) the server's resident memory, threads
// and open descriptors are printed, and the peak threads while the slow bodies were held. Then
// signed-in requests per second (GET /api/session/whoami with a session cookie) are measured
// with and without a failed sign-in flood beside them, and beside the same client's rate against
// a fresh server (started at the beginning and left alone), in alternating rounds.
//
// Everything stays on loopback and is bounded in count and time.
//
// Usage: abuse_bench [--rounds=N] [--idle=SECONDS] [--slow=N] [--burst=N] [--seconds=S]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "tests/support/server_fixture.h"

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

constexpr char kToken[] = "abuse-bench-setup-token-0123456789";
constexpr char kPassword[] = "abuse bench administrator password";

struct Usage {
  double rss_mb = 0;
  int threads = 0;
  int fds = 0;
};

Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++u.fds;
  return u;
}

void Print(const char* what, const Usage& u) {
  std::printf("%-28s rss %7.1f MB  threads %5d  descriptors %5d\n", what, u.rss_mb, u.threads,
              u.fds);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// `n` connections opened in parallel batches, each asking once and reading to the close.
int Burst(int port, int n) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  const int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += kThreads) {
        int fd = Connect(port);
        if (fd < 0) continue;
        SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        char buf[512];
        if (::recv(fd, buf, sizeof buf, 0) > 0) ++ok;
        Drain(fd);
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok.load();
}

// `n` connections that each start a large sign-in body and then wait; held for `hold`, the
// peak of the server's threads measured meanwhile, then all closed.
int SlowBodies(int port, int n, pid_t pid, std::chrono::milliseconds hold) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd,
            "POST /api/session/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            "Content-Length: 60000\r\n\r\n{\"email\":\"");
    fds.push_back(fd);
  }
  int peak = 0;
  auto end = std::chrono::steady_clock::now() + hold;
  while (std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, Measure(pid).threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) ::close(fd);
  return peak;
}

std::string FailedSignIn() {
  std::string email(4000, 'x');
  email += "@example.com";
  std::string body = "{\"email\":\"" + email + "\",\"password\":\"wrong password\"}";
  return "POST /api/session/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string CookiePair(const testing::HTTPAnswer& a, const std::string& name) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind(name + "=", 0) == 0) return it->second.substr(0, it->second.find(';'));
  return "";
}

// Creates the first administrator through the setup link and returns the whoami request with
// its session cookie; empty on failure.
std::string SignedInWhoami(int port) {
  auto link = testing::Fetch(port, "GET", std::string("/setup/") + kToken);
  std::string setup_cookie = "Cookie: " + CookiePair(link, "tarnwick_bootstrap");
  auto created = testing::Fetch(
      port, "POST", "/api/setup/admin", {setup_cookie, "Content-Type: application/json"},
      std::string(R"({"organisation":"Bench Ltd","name":"Ada","email":"ada@example.com",)") +
          R"("password":")" + kPassword + R"(","accept_eula":true})");
  std::string session = CookiePair(created, "tarnwick_session");
  if (created.status != 201 || session.empty()) {
    std::fprintf(stderr, "setup failed: %d %s\n", created.status, created.body.c_str());
    return "";
  }
  return "GET /api/session/whoami HTTP/1.1\r\nHost: bench\r\nCookie: " + session + "\r\n\r\n";
}

// A server on a private installation whose first administrator can run the setup.
std::unique_ptr<testing::ServerFixture> StartServer() {
  auto f = std::make_unique<testing::ServerFixture>(
      boost::json::object{},
      std::map<std::string, std::string>{{"TARNWICK_BOOTSTRAP_TOKEN", kToken}});
  { std::ofstream(f->Etc("bootstrap.env")) << "TARNWICK_BOOTSTRAP_TOKEN=" << kToken << "\n"; }
  if (!f->Start()) {
    std::fprintf(stderr, "the server did not start:\n%s\n", f->child()->Output().c_str());
    return nullptr;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10, idle = 30, slow = 2000, burst = 2000;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](const char* p) { return std::atof(a.c_str() + std::strlen(p)); };
    if (a.rfind("--rounds=", 0) == 0) rounds = static_cast<int>(num("--rounds="));
    if (a.rfind("--idle=", 0) == 0) idle = static_cast<int>(num("--idle="));
    if (a.rfind("--slow=", 0) == 0) slow = static_cast<int>(num("--slow="));
    if (a.rfind("--burst=", 0) == 0) burst = static_cast<int>(num("--burst="));
    if (a.rfind("--seconds=", 0) == 0) seconds = num("--seconds=");
  }
  rounds = std::clamp(rounds, 1, 50);
  slow = std::clamp(slow, 1, 10000);
  burst = std::clamp(burst, 1, 20000);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The descriptor limit the service unit gives the server (its children inherit ours), and
  // enough for this program's own connections.
  testing::RaiseDescriptorLimit();

  // The server under abuse, and a fresh one that only the baseline's requests reach.
  auto abused = StartServer();
  auto fresh = StartServer();
  if (!abused || !fresh) return 1;
  testing::ServerFixture& f = *abused;
  const int port = f.port();
  const pid_t pid = f.child()->pid();
  const std::string whoami = SignedInWhoami(port);
  const std::string fresh_whoami = SignedInWhoami(fresh->port());
  if (whoami.empty() || fresh_whoami.empty()) return 1;

  std::printf(
      "abuse rounds against the real server on 127.0.0.1:%d: %d rounds of %d short "
      "connections, %d slow bodies, %.0f s of failed sign-ins (64 clients)\n",
      port, rounds, burst, slow, seconds);
  Print("started", Measure(pid));
  Usage first{};
  for (int r = 1; r <= rounds; ++r) {
    int answered = Burst(port, burst);
    int peak = SlowBodies(port, slow, pid, std::chrono::milliseconds(2000));
    Figures flood = RunLoad(static_cast<uint16_t>(port), 64, seconds, FailedSignIn());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Usage u = Measure(pid);
    if (r == 1) first = u;
    char what[64];
    std::snprintf(what, sizeof what, "after round %d", r);
    Print(what, u);
    std::printf(
        "    burst answered %d/%d, peak threads with slow bodies %d, failed sign-ins "
        "%.0f/s\n",
        answered, burst, peak, flood.rps);
  }
  std::printf("waiting %d s idle\n", idle);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  Usage after_idle = Measure(pid);
  Print("after idle", after_idle);
  if (first.rss_mb > 0)
    std::printf("resident after idle / after round 1: %.2f\n", after_idle.rss_mb / first.rss_mb);

  // Signed-in requests per second, alone and beside a failed sign-in flood; the same client
  // against the fresh server in rounds alternating with those against the abused one.
  auto [alone, baseline] = AlternatingMedians(
      3, [&] { return RunLoad(static_cast<uint16_t>(port), 16, seconds, whoami); },
      [&] { return RunLoad(static_cast<uint16_t>(fresh->port()), 16, seconds, fresh_whoami); });
  Figures beside;
  {
    std::thread flooder(
        [&] { RunLoad(static_cast<uint16_t>(port), 64, seconds + 1, FailedSignIn()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    beside = RunLoad(static_cast<uint16_t>(port), 16, seconds, whoami);
    flooder.join();
  }
  std::error_code ec;
  const auto state_bytes = std::filesystem::file_size(f.VarLib("identity-state.json"), ec);
  const auto fresh_bytes = std::filesystem::file_size(fresh->VarLib("identity-state.json"), ec);
  std::printf(
      "\nsigned-in GET /api/session/whoami, 16 connections (identity state %llu bytes; fresh "
      "server's %llu bytes)\n",
      static_cast<unsigned long long>(state_bytes), static_cast<unsigned long long>(fresh_bytes));
  PrintRow("fresh", 16, baseline);
  PrintRow("alone", 16, alone);
  PrintRow("flooded", 16, beside);
  if (baseline.rps > 0)
    std::printf("after the rounds / fresh server: %.2f (target >= 0.70)\n",
                alone.rps / baseline.rps);
  if (alone.rps > 0)
    std::printf("during a failed sign-in flood / without: %.2f\n", beside.rps / alone.rps);
  Print("at the end", Measure(pid));
  f.Stop();
  fresh->Stop();
  return 0;
}
