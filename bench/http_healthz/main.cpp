// Throughput and latency of GET /healthz over keep-alive on loopback, against nginx serving a file
// with the same bytes, measured in the same run by the same load generator.
//
// Phase 1: 16, 64 and 256 keep-alive connections, each sending its next request as soon as the
// answer is in, for a fixed time per point, three rounds alternating between the two servers;
// the median round's requests per second and p50/p99 latency.
// Phase 2: the 64-connection load again while 32 requests sit blocked in a slow handler.
//
// Usage: http_healthz [--seconds=N] [--rounds=N] [--no-nginx]
#include <signal.h>
#include <sys/socket.h>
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/base/httpserver.h"
#include "src/base/router.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace http = tarnwick::base::http;

namespace {

constexpr std::string_view kBody = "{\"status\":\"ok\"}\n";
const std::string kRequest = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace

using namespace tarnwick::bench;

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 3;
  bool with_nginx = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a == "--no-nginx") with_nginx = false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  http::Router router;
  auto st = router.Handle("GET /healthz", [](http::Request&, http::Response& w) {
    w.SetHeader("Content-Type", "application/json");
    w.body = kBody;
  });
  st = router.Handle("GET /slow", [&](http::Request&, http::Response& w) {
    ++blocked;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    w.body = "done\n";
  });
  http::Server server(router.AsHandler());
  if (auto ls = server.Listen("127.0.0.1:0"); !ls) {
    std::fprintf(stderr, "listen: %s\n", ls.error().text().c_str());
    return 1;
  }

  Nginx nginx;
  if (with_nginx && !nginx.Start({{"/healthz", std::string(kBody)}})) {
    std::fprintf(stderr, "nginx did not start; measuring the server alone\n");
    nginx.Stop();
    with_nginx = false;
  }

  std::printf("GET /healthz, keep-alive, loopback, %.1f s per point, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  const int points[] = {16, 64, 256};
  Figures ours[3], theirs[3];
  for (int i = 0; i < 3; ++i) {
    // One round of ours, then one of nginx's, and so on.
    std::tie(ours[i], theirs[i]) = AlternatingMedians(
        rounds, [&] { return RunLoad(server.port(), points[i], seconds, kRequest); },
        [&] {
          return with_nginx ? RunLoad(nginx.port(), points[i], seconds, kRequest) : Figures{};
        });
    PrintRow("tarnwick", points[i], ours[i]);
    if (with_nginx) PrintRow("nginx", points[i], theirs[i]);
  }
  if (with_nginx) {
    std::printf("\nratios tarnwick/nginx\n");
    for (int i = 0; i < 3; ++i)
      std::printf("%5d conns  throughput %.2f  p50 %.2f  p99 %.2f\n", points[i],
                  ours[i].rps / theirs[i].rps, ours[i].p50_us / theirs[i].p50_us,
                  ours[i].p99_us / theirs[i].p99_us);
  }

  // Phase 2: the same load while 32 requests are blocked in a slow handler.
  constexpr int kBlocked = 32;
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    timeval tv{10, 0};
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    net::write(*s, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    slow.push_back(std::move(s));
  }
  for (int i = 0; i < 500 && blocked.load() < kBlocked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Figures busy = RunLoad(server.port(), 64, seconds, kRequest);
  std::printf("\nwith %d requests blocked in a slow handler (%d seen blocked)\n", kBlocked,
              blocked.load());
  PrintRow("tarnwick", 64, busy);
  std::printf("p99 with blocked handlers / without: %.2f\n", busy.p99_us / ours[1].p99_us);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& s : slow) {
    boost::system::error_code ec;
    std::array<char, 512> b;
    s->read_some(net::buffer(b), ec);
  }
  server.Stop();
  return 0;
}
