// A very small HTTP/1.1 server on 127.0.0.1 for tests: one request per connection, answered by a
// handler and closed. Used as a fake ACME server in unit tests and as the HTTP-01 responder of the
// end-to-end tests until the real server's challenge route takes over.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpclient.h"

namespace tarnwick::ca::acme::testing {

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  base::HttpHeaders headers;
  std::string body;
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

class LoopbackHTTP {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  // Listens on 127.0.0.1:port (0: a free port) and serves until destroyed.
  static base::Result<std::unique_ptr<LoopbackHTTP>> Start(Handler handler, int port = 0);
  ~LoopbackHTTP();

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t requests() const { return requests_.load(); }

 private:
  LoopbackHTTP() = default;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
int FreeLoopbackPort();

}  // namespace tarnwick::ca::acme::testing
