// Throughput and latency of the front door on loopback: a protected GET route called with an API
// key (through the security headers, the router and the identity middleware) and GET /healthz,
// over keep-alive at 1, 16 and 64 connections, against nginx serving static files with the same
// bytes, measured in the same run by the same load generator.
//
// Then the /healthz load again while 32 requests sit blocked in a slow handler: its p99 must not
// rise, since handlers never run on the I/O threads.
//
// Usage: http_api [--seconds=N] [--no-nginx]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/base/httpserver.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace http = tarnwick::base::http;
using namespace tarnwick;

namespace {

using namespace tarnwick::bench;

// Builds a bodiless request head. The extra text must be whole header lines, each with its own
// CRLF, because the blank line that ends the head is appended straight after it.
std::string Request(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One answer of the in-process handler, to learn its body.
http::Response Probe(const http::Handler& h, const std::string& path, const std::string& auth) {
  http::Headers hs;
  // An empty auth sends no Authorization header at all, which is how /healthz is probed.
  if (!auth.empty()) hs.Add("Authorization", auth);
  http::Request req("GET", path, hs);
  req.SetRemote("127.0.0.1", 1);
  http::Response resp;
  h(req, resp);
  return resp;
}

}  // namespace

// Order matters here: the probes come first because their bodies become nginx's files, and the
// plain /healthz load comes before the blocked one because it supplies the baseline for the last
// ratio.
int main(int argc, char** argv) {
  double seconds = 3;
  bool with_nginx = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    if (a == "--no-nginx") with_nginx = false;
  }
  // Without this, a write to a connection the peer has closed would kill the process instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each row appear as soon as it is measured, even when the output goes to a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // An identity store with one staff identity holding an API key, among 500 others.
  char tmpl[] = "/tmp/tw-bench-api-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto store = identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return 1;
  }
  // Each of the 500 others gets its own key id and secret, k0 with s0 up to k499 with s499, so
  // kbench matches a single identity.
  auto seed = [](identity::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example"});
    for (int i = 0; i < 500; ++i)
      s.identities.push_back({.id = "ident-" + std::to_string(i),
                              .organisation_id = "org-1",
                              .email = "user" + std::to_string(i) + "@example.com",
                              .role = "read_only",
                              .key_id = "k" + std::to_string(i),
                              .key_sha256 = identity::HashAPIKey("s" + std::to_string(i)),
                              .enabled = true});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = "bench@example.com",
                            .role = "operator",
                            .key_id = "kbench",
                            .key_sha256 = identity::HashAPIKey("secret"),
                            .enabled = true});
    return base::Status{};
  };
  base::Discard((*store)->Update(seed),
                "a seed that did not take shows in the probe of the protected path below");
  httpapi::Server api;
  api.Store = *store;
  api.Version = "bench";
  http::Handler front = api.Handler();

  // The key id, a dot and the secret. Both halves must agree with the seed above: kbench is its
  // key_id and secret is the text that was hashed.
  const std::string auth = "Bearer kbench.secret";
  std::string protected_path = "/api/session/whoami";
  auto probe = Probe(front, protected_path, auth);
  // Any answer but 200 empties the path, which drops the protected route from both nginx's files
  // and the targets; /healthz is still measured.
  if (probe.status != 200) {
    std::printf("note: %s is not built yet (answer %d); measuring nothing protected\n",
                protected_path.c_str(), probe.status);
    protected_path.clear();
  }
  std::string health_body = Probe(front, "/healthz", "").body;

  // mu guards release. blocked is atomic instead, since handlers raise it while main polls it
  // without the lock. The handler holds all of these by reference, so they are declared before the
  // server and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  http::Server server([&](http::Request& req, http::Response& resp) {
    // /slow is answered here, ahead of the API's own handler, so it needs no route there.
    if (req.path() == "/slow") {
      ++blocked;
      std::unique_lock lk(mu);
      // The predicate covers spurious wake-ups and a request that gets here after release is
      // already set, which then doesn't wait.
      cv.wait(lk, [&] { return release; });
      resp.body = "done\n";
      return;
    }
    front(req, resp);
  });
  // Port 0 lets the system pick a free port; server.port() gives the chosen one to the loads
  // below.
  if (auto ls = server.Listen("127.0.0.1:0"); !ls) {
    std::fprintf(stderr, "listen: %s\n", ls.error().text().c_str());
    return 1;
  }

  std::vector<std::pair<std::string, std::string>> files = {{"/healthz", health_body}};
  if (!protected_path.empty()) files.push_back({protected_path, probe.body});
  Nginx nginx;
  // After a failed start with_nginx turns false, so nothing later asks for nginx's port or divides
  // by its figures.
  if (with_nginx && !nginx.Start(files)) {
    std::fprintf(stderr, "nginx did not start; measuring the server alone\n");
    nginx.Stop();
    with_nginx = false;
  }

  std::printf("keep-alive, loopback, %.1f s per point, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  const int points[] = {1, 16, 64};
  // Kept outside the target loop because the blocked-handler comparison at the end needs the
  // 64-connection entry, index 2.
  Figures health_ours[3];
  struct Target {
    std::string label, path, extra;
  };
  std::vector<Target> targets;
  if (!protected_path.empty())
    targets.push_back(
        {"GET " + protected_path + " (API key, " + std::to_string(probe.body.size()) + " bytes)",
         protected_path, "Authorization: " + auth + "\r\n"});
  targets.push_back(
      {"GET /healthz (" + std::to_string(health_body.size()) + " bytes)", "/healthz", ""});
  for (const auto& t : targets) {
    std::printf("\n%s\n", t.label.c_str());
    Figures ours[3], theirs[3];
    for (int i = 0; i < 3; ++i) {
      ours[i] = RunLoad(server.port(), points[i], seconds, Request(t.path, t.extra));
      PrintRow("tarnwick", points[i], ours[i]);
      if (with_nginx) {
        // nginx serves a static file, so it is asked without the Authorization header.
        theirs[i] = RunLoad(nginx.port(), points[i], seconds, Request(t.path));
        PrintRow("nginx", points[i], theirs[i]);
      }
      if (t.path == "/healthz") health_ours[i] = ours[i];
    }
    if (with_nginx) {
      std::printf("ratios tarnwick/nginx\n");
      // Above 1 favours tarnwick for throughput, below 1 for latency: 50,000 against 100,000
      // requests a second prints 0.50, and a p99 of 300 against 200 us prints 1.50.
      for (int i = 0; i < 3; ++i)
        std::printf("%5d conns  throughput %.2f  p50 %.2f  p99 %.2f\n", points[i],
                    ours[i].rps / theirs[i].rps, ours[i].p50_us / theirs[i].p50_us,
                    ours[i].p99_us / theirs[i].p99_us);
    }
  }

  // The /healthz load again while 32 requests are blocked in a slow handler.
  constexpr int kBlocked = 32;
  // Never run: the sockets are used only with blocking calls.
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(*s, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    slow.push_back(std::move(s));
  }
  // Waits at most 500 x 10 ms, about 5 s, for all 32 to be inside the handler. If fewer arrive the
  // run goes on, and the line printed below shows how many were seen.
  for (int i = 0; i < 500 && blocked.load() < kBlocked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 64 connections, to match health_ours[2], which the ratio divides by.
  Figures busy = RunLoad(server.port(), 64, seconds, Request("/healthz"));
  std::printf("\nGET /healthz with %d requests blocked in a slow handler (%d seen blocked)\n",
              kBlocked, blocked.load());
  PrintRow("tarnwick", 64, busy);
  std::printf("p99 with blocked handlers / without: %.2f\n", busy.p99_us / health_ours[2].p99_us);
  {
    // Setting the flag under mu means a handler that has just found it false cannot miss the
    // notify that follows.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Each read blocks until its handler has answered or the connection ends, so the released
  // requests finish before the server stops. Passing ec keeps a closed connection from throwing.
  for (auto& s : slow) {
    boost::system::error_code ec;
    std::array<char, 512> b;
    s->read_some(net::buffer(b), ec);
  }
  server.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
