// The load generator shared by the HTTP benchmarks: keep-alive connections on loopback sending
// requests back to back for a fixed time, latency figures, and an nginx started on a free port to
// serve static files as the baseline of the same run.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/httpserver.h"

namespace tarnwick::bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace http = tarnwick::base::http;

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
  uint64_t answers = 0;  // every complete answer, those of the warm-up and the slow ones too
};

// One keep-alive connection sending requests back to back.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  LoadConn(net::io_context& ioc, std::string request, Clock::time_point record_from,
           Clock::time_point until, size_t buffer = 65536)
      : sock_(ioc),
        request_(std::move(request)),
        record_from_(record_from),
        until_(until),
        tmp_(buffer) {}

  // Connects to `ep`, from `source` when given (another loopback address, say).
  void Start(const tcp::endpoint& ep, const net::ip::address* source = nullptr) {
    boost::system::error_code ec;
    if (source) {
      sock_.open(ep.protocol(), ec);
      if (!ec) sock_.bind(tcp::endpoint(*source, 0), ec);
      if (ec) {
        ++errors;
        return Done();
      }
    }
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
  uint64_t busy = 0;  // answers 503
  uint64_t answers = 0;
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
      if (!self->Consume(n)) return self->Receive();
      ++self->answers;
      auto now = Clock::now();
      if (self->sent_at_ >= self->record_from_)
        self->latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - self->sent_at_).count()));
      self->Send();
    });
  }

  // Takes the next `n` bytes read; true once they complete the answer. Only the head is kept:
  // the body is counted and dropped as it comes, so that a large answer costs the client no
  // memory (a client that gathered it would spend its time growing buffers, not measuring).
  bool Consume(size_t n) {
    if (body_left_ == kNoHead) {
      head_.append(tmp_.data(), n);
      size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t len = 0;
      for (size_t pos = 0; pos < end;) {
        size_t eol = head_.find("\r\n", pos);
        std::string_view line(head_.data() + pos, eol - pos);
        if (line.size() > 15 && http::EqualFold(line.substr(0, 15), "Content-Length:"))
          len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        pos = eol + 2;
      }
      if (head_.compare(9, 3, "503") == 0) ++busy;
      if (head_.compare(9, 3, "200") != 0) ++errors;
      const size_t have = head_.size() - (end + 4);
      body_left_ = len - std::min(len, have);
      head_.clear();
    } else {
      body_left_ -= std::min(body_left_, n);
    }
    if (body_left_ != 0) return false;
    body_left_ = kNoHead;
    return true;
  }

  static constexpr size_t kNoHead = static_cast<size_t>(-1);
  tcp::socket sock_;
  std::string request_;
  Clock::time_point record_from_, until_, sent_at_;
  std::string head_;            // the answer's head as far as it has come
  size_t body_left_ = kNoHead;  // body bytes still to come; kNoHead: the head is not complete
  std::vector<char> tmp_;
};

// `conns` keep-alive connections sending `request` back to back for `seconds` (after a warm-up
// of 300 ms that is not counted), spread over `sources` loopback addresses (127.0.0.1 on), each
// reading with a buffer of `buffer` bytes. `busy` is set to the answers 503 when given.
inline Figures RunLoad(uint16_t port, int conns, double seconds, const std::string& request,
                       int sources = 1, size_t buffer = 65536, uint64_t* busy = nullptr) {
  net::io_context ioc;
  auto start = Clock::now();
  auto record_from = start + std::chrono::milliseconds(300);  // warm-up not counted
  auto until = record_from + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  std::vector<net::ip::address> from;
  for (int i = 0; i < sources; ++i)
    from.push_back(net::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(i)));
  std::vector<std::shared_ptr<LoadConn>> all;
  // The load is bounded even if answers stop coming.
  net::steady_timer guard(ioc, until + std::chrono::seconds(5));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  std::atomic<int> running{conns};
  for (int i = 0; i < conns; ++i) {
    all.push_back(std::make_shared<LoadConn>(ioc, request, record_from, until, buffer));
    all.back()->on_done = [&] {
      if (--running == 0) guard.cancel();
    };
    all.back()->Start(ep, sources > 1 ? &from[static_cast<size_t>(i % sources)] : nullptr);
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
    f.answers += c->answers;
    if (busy) *busy += c->busy;
  }
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.rps = static_cast<double>(lat.size()) / seconds;
  f.p50_us = lat[lat.size() / 2];
  f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return f;
}

// The run with the median requests per second of `all` (not empty).
inline Figures MedianRun(std::vector<Figures> all) {
  std::sort(all.begin(), all.end(),
            [](const Figures& a, const Figures& b) { return a.rps < b.rps; });
  return all[all.size() / 2];
}

// `rounds` runs of each of `a` and `b`, taking turns so that a drift of the machine (another
// program starting, the CPU clocking down) falls on both alike; the median run of each.
template <class A, class B>
std::pair<Figures, Figures> AlternatingMedians(int rounds, A&& a, B&& b) {
  std::vector<Figures> as, bs;
  for (int i = 0; i < rounds; ++i) {
    as.push_back(a());
    bs.push_back(b());
  }
  return {MedianRun(std::move(as)), MedianRun(std::move(bs))};
}

// The run with the median requests per second of `rounds` runs of `run`.
template <class F>
Figures MedianOf(int rounds, F&& run) {
  std::vector<Figures> all;
  for (int i = 0; i < rounds; ++i) all.push_back(run());
  return MedianRun(std::move(all));
}

inline uint16_t FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool WaitListening(uint16_t port) {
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
    // Spawned without forking this process: a fork would mark every page of the benchmark's
    // (large) heap copy-on-write, and the server in this process would then pay a fault on
    // each page it writes again.
    const std::string conf_path = d + "/nginx.conf";
    const std::string err_path = d + "/error.log";
    std::vector<std::string> args = {"nginx", "-p", d, "-c", conf_path, "-e", err_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

inline void PrintRow(const char* who, int conns, const Figures& f) {
  std::printf("%-9s %5d conns  %10.0f req/s  p50 %7.0f us  p99 %7.0f us  errors %llu\n", who, conns,
              f.rps, f.p50_us, f.p99_us, static_cast<unsigned long long>(f.errors));
}

}  // namespace tarnwick::bench
