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

#include "src/base/httpserver.h"
#include "src/httpapi/server.h"
#include "src/vendor/store.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace http = tarnwick::base::http;
using namespace tarnwick;

namespace {

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
};

// One keep-alive connection sending requests back to back.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  LoadConn(net::io_context& ioc, std::string request, Clock::time_point record_from,
           Clock::time_point until)
      : sock_(ioc), request_(std::move(request)), record_from_(record_from), until_(until) {}

  void Start(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    sock_.connect(ep, ec);
    if (ec) {
      ++errors;
      return Done();
    }
    sock_.set_option(tcp::no_delay(true), ec);
    Send();
  }

  // Called once when the connection stops sending.
  void Done() {
    if (!on_done) return;
    auto f = std::move(on_done);
    on_done = nullptr;
    f();
  }

  std::vector<uint32_t> latencies_us;
  uint64_t errors = 0;
  std::function<void()> on_done;

 private:
  void Send() {
    auto now = Clock::now();
    if (now >= until_) return Done();
    sent_at_ = now;
    net::async_write(sock_, net::buffer(request_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) {
                         ++self->errors;
                         return self->Done();
                       }
                       self->Receive();
                     });
  }

  void Receive() {
    sock_.async_read_some(net::buffer(tmp_), [self = shared_from_this()](
                                                 boost::system::error_code ec, size_t n) {
      if (ec) {
        ++self->errors;
        return self->Done();
      }
      self->buf_.append(self->tmp_.data(), n);
      if (!self->Complete()) return self->Receive();
      auto now = Clock::now();
      if (self->sent_at_ >= self->record_from_)
        self->latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - self->sent_at_).count()));
      self->Send();
    });
  }

  // Consumes one whole answer from the buffer when it is there.
  bool Complete() {
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t len = 0;
    for (size_t pos = 0; pos < end;) {
      size_t eol = buf_.find("\r\n", pos);
      std::string_view line(buf_.data() + pos, eol - pos);
      if (line.size() > 15 && http::EqualFold(line.substr(0, 15), "Content-Length:"))
        len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      pos = eol + 2;
    }
    if (buf_.size() < end + 4 + len) return false;
    if (buf_.compare(9, 3, "200") != 0) ++errors;
    buf_.erase(0, end + 4 + len);
    return true;
  }

  tcp::socket sock_;
  std::string request_;
  Clock::time_point record_from_, until_, sent_at_;
  std::string buf_;
  std::array<char, 4096> tmp_;
};

Figures RunLoad(uint16_t port, int conns, double seconds, const std::string& request) {
  net::io_context ioc;
  auto start = Clock::now();
  auto record_from = start + std::chrono::milliseconds(300);  // warm-up not counted
  auto until = record_from + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  std::vector<std::shared_ptr<LoadConn>> all;
  // The load is bounded even if answers stop coming.
  net::steady_timer guard(ioc, until + std::chrono::seconds(5));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  std::atomic<int> running{conns};
  for (int i = 0; i < conns; ++i) {
    all.push_back(std::make_shared<LoadConn>(ioc, request, record_from, until));
    all.back()->on_done = [&] {
      if (--running == 0) guard.cancel();
    };
    all.back()->Start(ep);
  }
  int threads = std::min(conns, 4);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back([&] { ioc.run(); });
  for (auto& t : ts) t.join();
  std::vector<uint32_t> lat;
  Figures f;
  for (auto& c : all) {
    lat.insert(lat.end(), c->latencies_us.begin(), c->latencies_us.end());
    f.errors += c->errors;
  }
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.rps = static_cast<double>(lat.size()) / seconds;
  f.p50_us = lat[lat.size() / 2];
  f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return f;
}

uint16_t FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    net::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// nginx on a free loopback port with its prefix in a temporary directory.
class Nginx {
 public:
  // Serves each (path, bytes) as a static file with Content-Type application/json.
  bool Start(const std::vector<std::pair<std::string, std::string>>& files) {
    char tmpl[] = "/tmp/tw-bench-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    for (const auto& [path, bytes] : files) {
      auto file = dir_ / "www" / path.substr(1);
      fs::create_directories(file.parent_path());
      std::ofstream f(file, std::ios::binary);
      f << bytes;
      f.close();
      ::chmod(file.c_str(), 0644);
      for (auto p = file.parent_path(); p != dir_; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }
    // Workers run as an unprivileged user when started by root: let them read the file.
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "www").c_str(), 0755);
    port_ = FreePort();
    std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "worker_processes auto;\n"
         << "daemon off;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  keepalive_requests 100000000;\n"
         << "  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << d << "/www;\n"
         << "    default_type application/json;\n"
         << "  }\n"
         << "}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf_path = d + "/nginx.conf";
      std::string err_path = d + "/error.log";
      execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf_path.c_str(), "-e", err_path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && WaitListening(port_);
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ~Nginx() { Stop(); }
  uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

void PrintRow(const char* who, int conns, const Figures& f) {
  std::printf("%-9s %5d conns  %10.0f req/s  p50 %7.0f us  p99 %7.0f us  errors %llu\n", who, conns,
              f.rps, f.p50_us, f.p99_us, static_cast<unsigned long long>(f.errors));
}

std::string Request(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One answer of the in-process handler, to learn its body.
http::Response Probe(const http::Handler& h, const std::string& path, const std::string& auth) {
  http::Headers hs;
  if (!auth.empty()) hs.Add("Authorization", auth);
  http::Request req("GET", path, hs);
  req.SetRemote("127.0.0.1", 1);
  http::Response resp;
  h(req, resp);
  return resp;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  bool with_nginx = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    if (a == "--no-nginx") with_nginx = false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // An identity store with one staff identity holding an API key, among 500 others.
  char tmpl[] = "/tmp/tw-bench-api-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto store = vendor::Store::OpenStore(dir + "/identity-state.json");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return 1;
  }
  (void)(*store)->Update([](vendor::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example"});
    for (int i = 0; i < 500; ++i)
      s.identities.push_back({.id = "ident-" + std::to_string(i),
                              .organisation_id = "org-1",
                              .email = "user" + std::to_string(i) + "@example.com",
                              .role = "read_only",
                              .key_id = "k" + std::to_string(i),
                              .key_sha256 = vendor::HashAPIKey("s" + std::to_string(i)),
                              .enabled = true});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = "bench@example.com",
                            .role = "operator",
                            .key_id = "kbench",
                            .key_sha256 = vendor::HashAPIKey("secret"),
                            .enabled = true});
    return base::Status{};
  });
  httpapi::Server api;
  api.Store = *store;
  api.Version = "bench";
  http::Handler front = api.Handler();

  const std::string auth = "Bearer kbench.secret";
  std::string protected_path = "/api/session/whoami";
  auto probe = Probe(front, protected_path, auth);
  if (probe.status != 200) {
    std::printf("note: %s is not built yet (answer %d); measuring nothing protected\n",
                protected_path.c_str(), probe.status);
    protected_path.clear();
  }
  std::string health_body = Probe(front, "/healthz", "").body;

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  http::Server server([&](http::Request& req, http::Response& resp) {
    if (req.path() == "/slow") {
      ++blocked;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      resp.body = "done\n";
      return;
    }
    front(req, resp);
  });
  if (auto ls = server.Listen("127.0.0.1:0"); !ls) {
    std::fprintf(stderr, "listen: %s\n", ls.error().text().c_str());
    return 1;
  }

  std::vector<std::pair<std::string, std::string>> files = {{"/healthz", health_body}};
  if (!protected_path.empty()) files.push_back({protected_path, probe.body});
  Nginx nginx;
  if (with_nginx && !nginx.Start(files)) {
    std::fprintf(stderr, "nginx did not start; measuring the server alone\n");
    nginx.Stop();
    with_nginx = false;
  }

  std::printf("keep-alive, loopback, %.1f s per point, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  const int points[] = {1, 16, 64};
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
        theirs[i] = RunLoad(nginx.port(), points[i], seconds, Request(t.path));
        PrintRow("nginx", points[i], theirs[i]);
      }
      if (t.path == "/healthz") health_ours[i] = ours[i];
    }
    if (with_nginx) {
      std::printf("ratios tarnwick/nginx\n");
      for (int i = 0; i < 3; ++i)
        std::printf("%5d conns  throughput %.2f  p50 %.2f  p99 %.2f\n", points[i],
                    ours[i].rps / theirs[i].rps, ours[i].p50_us / theirs[i].p50_us,
                    ours[i].p99_us / theirs[i].p99_us);
    }
  }

  // The /healthz load again while 32 requests are blocked in a slow handler.
  constexpr int kBlocked = 32;
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(*s, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    slow.push_back(std::move(s));
  }
  for (int i = 0; i < 500 && blocked.load() < kBlocked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Figures busy = RunLoad(server.port(), 64, seconds, Request("/healthz"));
  std::printf("\nGET /healthz with %d requests blocked in a slow handler (%d seen blocked)\n",
              kBlocked, blocked.load());
  PrintRow("tarnwick", 64, busy);
  std::printf("p99 with blocked handlers / without: %.2f\n", busy.p99_us / health_ours[2].p99_us);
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
  std::filesystem::remove_all(dir);
  return 0;
}
