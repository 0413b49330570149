/*
 * Runs a tiny HTTP server on the loopback interface. Start binds and listens, then launches an
 * accept thread, which gives each connection a worker thread running serve. A worker reads one
 * request, passes it to the handler, writes the reply and closes the socket. The worker list is
 * guarded by a mutex and the request count is atomic; the handler runs on worker threads, possibly
 * several at once, so state it shares needs its own locking.
 */
#include "src/ca/acme/testing/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "src/base/strings.h"

namespace tarnwick::ca::acme::testing {
namespace {

// Applied separately to the header search and to the declared body length. It is a soft limit,
// since the size is tested before a read and one more chunk of up to 8192 bytes may be appended.
constexpr size_t kMaxRequestBytes = 1u << 20;

const char* reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was sent and retries.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, reads it back and releases it. Nothing reserves
// the port afterwards, so the caller should bind it soon. Returns 0 on failure, which Start would
// take as a request for any free port.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

base::Result<std::unique_ptr<LoopbackHTTP>> LoopbackHTTP::Start(Handler handler, int port) {
  std::unique_ptr<LoopbackHTTP> s(new LoopbackHTTP());
  s->handler_ = std::move(handler);
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->listen_fd_, 64) != 0)
    return base::Error(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  // Started last, because the thread reads handler_ and listen_fd_. The raw pointer stays valid
  // when the unique_ptr is moved to the caller, since the object itself does not move.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

LoopbackHTTP::~LoopbackHTTP() {
  stopping_ = true;
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }
  // The acceptor is joined before mu_ is taken: it needs mu_ to add a worker, and once it has
  // ended the list can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard l(mu_);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void LoopbackHTTP::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A client silent for five seconds makes recv fail, so its worker ends and cannot block the
    // join in the destructor forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard l(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHTTP::serve(int fd) {
  std::string buf;
  char chunk[8192];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos && buf.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Searches the whole buffer again, so a blank line split across two reads is still found.
    header_end = buf.find("\r\n\r\n");
  }
  if (header_end == std::string::npos) {
    ::close(fd);
    return;
  }
  LoopbackRequest req;
  auto lines = base::Split(std::string_view(buf).substr(0, header_end), "\r\n");
  auto first = base::Split(lines.empty() ? "" : lines[0], " ");
  if (first.size() >= 2) {
    req.method = first[0];
    req.target = first[1];
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers.Add(lines[i].substr(0, colon),
                    std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  size_t want = 0;
  if (auto cl = req.headers.Get("Content-Length"); !cl.empty()) want = std::stoul(cl);
  if (want > kMaxRequestBytes) want = kMaxRequestBytes;
  // Body bytes that arrived along with the headers are kept; the 4 skips the blank-line
  // terminator.
  req.body = buf.substr(header_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  requests_.fetch_add(1);
  LoopbackResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonFor(resp.status) +
                    "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(req.method == "HEAD" ? 0 : resp.body.size()) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += resp.body;
  writeAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace tarnwick::ca::acme::testing
