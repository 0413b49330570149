// GET /api/admin/certificates over keep-alive on loopback, for one organisation holding 10,000
// and 50,000 certificates under 20 enabled estate policies, through the whole front door
// (security headers, router, identity middleware with an API key, the handler with its policy
// verdicts and facets, the JSON answer). Beside it, in the same run and taking turns with it:
// nginx, started here on loopback, sending a file that holds the same answer bytes, which is what
// the answer costs without any work of ours. One connection to each fetches answers in turn
// (medians); at 10,000 certificates the load generator also runs 16 connections at once, in
// alternating rounds (its figures count answers completed in the window, so they need answers
// much shorter than the window). It also prints the extra heap memory that one list
// takes at its peak (counted by this program's allocator hooks) next to the answer's size, and
// the time of the first list after the state is opened, which makes every row's text.
//
// Usage: bench_certificate_list [--seconds=N] [--rounds=N]
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "bench/common/loadgen.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/control/service.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"

// Live heap bytes of this program, and their peak while `tracking` is on.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};
std::atomic<bool> tracking{false};

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
               malloc_usable_size(p);
  if (tracking.load(std::memory_order_relaxed)) {
    size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void CountedFree(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using namespace tarnwick;  // NOLINT
using namespace tarnwick::bench;
namespace json = base::json;

constexpr int kPolicies = 20;

void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// The control state file in the repository's own layout, written in one go.
void WriteState(const std::string& path, size_t certs) {
  bench::ControlState()
      .Certificates(certs, EstateCertificate)
      .Policies(kPolicies, EstatePolicy)
      .Write(path);

// One connection to each server, requests one after another, each answer read whole before the
// next request, taking turns between the two so that both see the same load.
struct Timed {
  std::vector<double> ours_ms, theirs_ms;
};

double FetchOnce(tcp::socket& sock, const std::string& request, std::vector<char>& buf) {
  auto t0 = Clock::now();
  net::write(sock, net::buffer(request));
  std::string head;
  size_t body_left = std::string::npos;
  while (body_left != 0) {
    size_t n = sock.read_some(net::buffer(buf));
    if (body_left != std::string::npos) {
      body_left -= std::min(body_left, n);
      continue;
    }
    head.append(buf.data(), n);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t at = head.find("Content-Length:");
    if (at == std::string::npos) at = head.find("content-length:");
    size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
    size_t have = head.size() - end - 4;
    body_left = len - std::min(len, have);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Timed TimeAlternating(uint16_t ours, uint16_t theirs, const std::string& request, int n) {
  net::io_context ioc;
  tcp::socket a(ioc), b(ioc);
  a.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), ours));
  b.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), theirs));
  std::vector<char> buf(1 << 20);
  Timed t;
  FetchOnce(a, request, buf);  // warm-up, not counted
  FetchOnce(b, request, buf);
  for (int i = 0; i < n; ++i) {
    t.ours_ms.push_back(FetchOnce(a, request, buf));
    t.theirs_ms.push_back(FetchOnce(b, request, buf));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/tw-bench-certlist-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto store = identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store) Die("identity store", store.error().text());
  (void)(*store)->Update([](identity::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example Ltd"});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = "bench@example.com",
                            .role = "read_only",
                            .key_id = "kbench",
                            .key_sha256 = identity::HashAPIKey("secret"),
                            .enabled = true});
    return base::Status{};
  });
  const std::string request =
      "GET /api/admin/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer kbench.secret\r\n\r\n";

  std::printf(
      "GET /api/admin/certificates, %d estate policies, keep-alive, loopback, %.1f s per "
      "point, medians of %d alternating rounds, %u cores\n",
      kPolicies, seconds, rounds, std::thread::hardware_concurrency());
  for (size_t certs : {size_t{10000}, size_t{50000}}) {
    const std::string state = dir + "/control-state-" + std::to_string(certs) + ".json";
    WriteState(state, certs);
    const auto size = std::filesystem::file_size(state);

    httpapi::Server api = bench::EstateServer(state, *store);
    const http::Handler handler = api.Handler();
    http::Headers headers;
    headers.Add("Authorization", "Bearer kbench.secret");
    auto list_once = [&](http::Response& answer) {
      http::Request probe("GET", "/api/admin/certificates", headers);
      probe.SetRemote("127.0.0.1", 1);
      handler(probe, answer);
      if (answer.status != 200) Die("GET /api/admin/certificates", answer.body);
    };
    // The first list makes every row; the next ones find them made.
    http::Response answer;
    auto t0 = Clock::now();
    list_once(answer);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    // The extra memory of one list at its peak, its answer included.
    size_t peak_extra = 0;
    {
      http::Response again;
      const size_t before = live_bytes.load();
      peak_bytes = before;
      tracking = true;
      list_once(again);
      tracking = false;
      peak_extra = peak_bytes.load() - before;
      if (again.body != answer.body) Die("list", "two lists of the same state differ");
    }

    Nginx nginx;
    if (!nginx.Start({{"/api/admin/certificates", answer.body}})) Die("nginx", "did not start");
    http::Server server(handler);
    if (auto st = server.Listen("127.0.0.1:0"); !st) Die("listen", st.error().text());

    std::printf("\n%zu certificates (state file %.1f MB, answer %.1f MB)\n", certs, size / 1e6,
                answer.body.size() / 1e6);
    std::printf("first list after opening (every row made): %.1f ms\n", first_ms);
    std::printf("extra memory of one list at its peak: %.1f MB = %.2f x the answer\n",
                peak_extra / 1e6, double(peak_extra) / double(answer.body.size()));
    const int fetches = certs > 10000 ? 15 : 41;
    Timed timed = TimeAlternating(server.port(), nginx.port(), request, fetches);
    const double ours = MedianMs(timed.ours_ms), theirs = MedianMs(timed.theirs_ms);
    std::printf(
        "one connection, %d answers each in turn: tarnwick %.1f ms, nginx %.1f ms (medians)"
        ", tarnwick/nginx %.2f\n",
        fetches, ours, theirs, ours / theirs);
    // Load over several connections at once, where the answers are small enough for it.
    const std::vector<int> points = certs > 10000 ? std::vector<int>{} : std::vector<int>{16};
    for (int conns : points) {
      std::vector<Figures> ours, theirs;
      for (int r = 0; r < rounds; ++r) {
        ours.push_back(RunLoad(server.port(), conns, seconds, request));
        theirs.push_back(RunLoad(nginx.port(), conns, seconds, request));
      }
      auto median = [](std::vector<Figures> v) {
        std::sort(v.begin(), v.end(),
                  [](const Figures& a, const Figures& b) { return a.rps < b.rps; });
        return v[v.size() / 2];
      };
      Figures a = median(ours), b = median(theirs);
      PrintRow("tarnwick", conns, a);
      PrintRow("nginx", conns, b);
      std::printf("          tarnwick/nginx: p50 %.2f  p99 %.2f  rate %.2f\n", a.p50_us / b.p50_us,
                  a.p99_us / b.p99_us, b.rps > 0 ? a.rps / b.rps : 0.0);
    }
    server.Stop();
    nginx.Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
