/*
 * Connects to a host over TLS and compares the SHA-256 of the verified leaf certificate presented
 * there with that of the certificate in a file. Verify reads the file first, so a bad artifact
 * ends the check before any connection, then settles the endpoint once and retries against it.
 * Each attempt has its own socket and TLS session under one deadline, which connecting and
 * handshaking share; the sockets are non-blocking and WaitFor enforces the deadline by polling.
 * OpenSSL's per-thread error queue is shared state, cleared around its use so that one failure's
 * text is not reported for another.
 */
#include "src/verification/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"

namespace tarnwick::verification {
namespace {

using Clock = std::chrono::steady_clock;

// A certificate file is a leaf and its chain; anything far larger is not one.
constexpr size_t kMaxArtifactBytes = 1 << 20;

// Takes DER bytes, not PEM text, so that a certificate read from a file and one received in a
// handshake compare equal. SHA-256 sets `n` to 32, which gives 64 hex digits.
std::string Fingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A colon marks an IPv6 literal, whose own colons would run into the port: "::1" and 443 give
// "[::1]:443".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Whether `host` is one label followed by the wildcard's domain ("a.example.com" under
// "*.example.com").
bool UnderWildcard(std::string_view host, std::string_view domain) {
  // At least one character and a dot must precede the domain, which also keeps `label` non-empty
  // for back(). With "tw.test", "app.tw.test" leaves "app" and passes, while "a.b.tw.test" leaves
  // "a.b" and fails.
  if (host.size() <= domain.size() + 1) return false;
  if (!base::EqualFold(host.substr(host.size() - domain.size()), domain)) return false;
  std::string_view label = host.substr(0, host.size() - domain.size());
  if (label.back() != '.') return false;
  label.remove_suffix(1);
  return !label.empty() && label.find('.') == std::string_view::npos &&
         label.find('*') == std::string_view::npos;
}

// SIGPIPE stays blocked on this thread while a connection is used (a peer that closes early
// must not end the process); one raised meanwhile is taken off the thread again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE already pending at this point was not raised by the connection, so the destructor
    // leaves it in place.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      // Must come before the old mask is restored: unblocking would deliver the signal. The zero
      // time-out keeps sigtimedwait from waiting.
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {
          0, 0
        };
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Sole owner of a descriptor, closed on destruction; -1 means none. Move assignment swaps, so the
// descriptor held before is closed when the source object is destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Rounds down, so a remainder under 1 ms already counts as expired. The result is never negative,
// which poll() would take as waiting for ever, and the cap keeps it within int.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until the descriptor is ready for `events`; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so that signals interrupting poll() do not stretch the wait beyond
    // the deadline.
    int ms = MillisLeft(deadline);
    if (ms == 0) return false;
    struct pollfd p {
      fd, events, 0
    };
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string AddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(buf, port);
}

// A TCP connection to the first address of the host that accepts one before the deadline.
base::Result<Socket> Dial(const std::string& host, int port, Clock::time_point deadline) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0)
    return base::Error(fmt::format("dial tcp: lookup {}: {}", host,
                                   rc == EAI_SYSTEM ? base::SysErrorText(errno) : gai_strerror(rc)),
                       base::ErrorKind::kUnavailable);
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> owned(res, ::freeaddrinfo);
  base::Error last("dial tcp " + JoinHostPort(host, port) + ": no address",
                   base::ErrorKind::kUnavailable);
  for (auto* ai = res; ai; ai = ai->ai_next) {
    std::string where = "dial tcp " + AddrText(ai->ai_addr);
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = base::Error(where + ": socket: " + base::SysErrorText(errno));
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = base::Error(where + ": connect: " + base::SysErrorText(errno),
                         base::ErrorKind::kUnavailable);
      continue;
    }
    // The addresses share one deadline, so a time-out leaves nothing for the next address and ends
    // the dial.
    if (!WaitFor(s.fd(), POLLOUT, deadline))
      return base::Error(where + ": i/o timeout", base::ErrorKind::kTimeout);
    // Writable means that the connection attempt has ended, not that it worked; SO_ERROR holds the
    // outcome, 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return s;
    last =
        base::Error(where + ": connect: " + base::SysErrorText(err), base::ErrorKind::kUnavailable);
  }
  return last;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Takes the oldest queued error and drops the rest. The text is empty when nothing was queued, and
// the handshake code then falls back to errno or a fixed text.
std::string QueueText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

// One attempt: connect, handshake, and the fingerprint of the first certificate presented.
base::Result<std::string> PresentedFingerprint(SSL_CTX* ctx, const Endpoint& ep, int port,
                                               std::chrono::nanoseconds timeout) {
  // Declared first and so destroyed last, after the session and the socket, whose writes can raise
  // SIGPIPE.
  SigpipeGuard guard;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  TW_TRY(Socket sock, Dial(ep.host, port, deadline));

  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx));
  if (!ssl) return base::Error("tls: " + QueueText());
  SSL_set_fd(ssl.get(), sock.fd());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An IP address is matched against the certificate's IP entries and is not sent, because the
  // server name extension carries DNS names.
  if (IsIPLiteral(ep.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ep.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), ep.server_name.c_str());
    X509_VERIFY_PARAM_set1_host(param, ep.server_name.c_str(), ep.server_name.size());
  }
  // On a client this makes a failed chain or name check abort the handshake, so no fingerprint is
  // taken from an unverified peer.
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);

  // SSL_get_error also looks at the error queue, so an old entry would distort its answer.
  ERR_clear_error();
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(sock.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return base::Error("tls handshake with " + ep.address + ": i/o timeout",
                           base::ErrorKind::kTimeout);
      continue;
    }
    // Asked before the queue, since a rejected certificate has a more precise reason here than the
    // general handshake error.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return base::Error(std::string("tls: failed to verify certificate: x509: ") +
                         X509_verify_cert_error_string(verify));
    }
    std::string why = QueueText();
    if (why.empty())
      why = err == SSL_ERROR_SYSCALL ? (errno ? base::SysErrorText(errno) : "connection closed")
                                     : "handshake failed";
    return base::Error("remote error: tls: " + why, base::ErrorKind::kUnavailable);
  }

  X509* peer = SSL_get1_peer_certificate(ssl.get());
  if (!peer) return base::Error("endpoint returned no leaf certificate");
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it below.
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  X509_free(peer);
  if (n <= 0) return base::Error("endpoint returned no leaf certificate");
  std::string fp = Fingerprint(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  // A polite close; the answer is not waited for.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return fp;
}

}  // namespace

base::Result<std::string> certificateFingerprint(const std::string& path) {
  TW_TRY(std::string text, base::ReadFile(path, kMaxArtifactBytes));
  // The first block is the leaf in a file that holds leaf, then chain; later blocks are not
  // compared.
  auto block = keymaterial::DecodeFirstPEM(text);
  if (!block || block->Type != "CERTIFICATE")
    return base::Invalid("certificate artifact is not a PEM certificate");
  TW_TRY(auto cert, keymaterial::ParseCertificate(block->Bytes));
  return Fingerprint(cert.Raw);
}

Endpoint liveEndpoint(const base::Context& ctx, const control::DeploymentRequest& req, int port,
                      TargetHosts* targets) {
  Endpoint ep;
  std::string cn(base::TrimSpace(req.CommonName));
  std::string target_host;
  if (targets && !req.Target.empty()) {
    // A failed lookup is not an error here: the host stays empty and both branches below fall back
    // to the certificate's names.
    if (auto h = targets->TargetHost(ctx, req.Target))
      target_host = std::string(base::TrimSpace(*h));
  }
  if (!base::HasPrefix(cn, "*.")) {
    // The same site can be deployed to several targets, each serving its own record's
    // certificate: the check asks the record's own target, under the site's name.
    ep.host = target_host.empty() ? cn : target_host;
    ep.server_name = req.CommonName;
    ep.address = JoinHostPort(ep.host, port);
    return ep;
  }
  std::string domain = cn.substr(2);
  for (const auto& san : req.SANs) {
    std::string_view name = base::TrimSpace(san);
    if (!name.empty() && name.find('*') == std::string_view::npos) {
      ep.server_name = std::string(name);
      break;
    }
  }
  if (ep.server_name.empty()) {
    if (!target_host.empty() && !IsIPLiteral(target_host) && UnderWildcard(target_host, domain))
      ep.server_name = target_host;
    else
      ep.server_name = "www." + domain;
  }
  ep.host = target_host.empty() ? ep.server_name : target_host;
  ep.address = JoinHostPort(ep.host, port);
  return ep;
}

base::Status Live::Verify(const base::Context& ctx, const control::DeploymentRequest& req) {
  if (req.CertificatePath.empty() || base::TrimSpace(req.CommonName).empty())
    return base::Invalid("live verification requires a certificate artifact and hostname");
  TW_TRY(std::string want, certificateFingerprint(req.CertificatePath));

  const int port = Port == 0 ? kDefaultPort : Port;
  const int attempts = Attempts <= 0 ? kDefaultAttempts : Attempts;
  const auto delay = Delay.count() <= 0 ? std::chrono::nanoseconds(kDefaultDelay) : Delay;
  const auto timeout = Timeout.count() <= 0 ? std::chrono::nanoseconds(kDefaultTimeout) : Timeout;
  const Endpoint ep = liveEndpoint(ctx, req, port, Targets.get());

  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return base::Error("tls: " + QueueText());
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  // Loaded anew in each call, so a changed SSL_CERT_FILE takes effect at the next check. Loading
  // can leave entries in the error queue, hence the clearing after it.
  SSL_CTX_set_default_verify_paths(tls.get());
  ERR_clear_error();

  base::Error last("no attempt was made");
  for (int i = 0; i < attempts; ++i) {
    auto got = PresentedFingerprint(tls.get(), ep, port, timeout);
    if (got && *got == want) return {};
    // A mismatch and a failed connection are retried alike, and the error of the latest attempt is
    // the one reported.
    last = got ? base::Error(
                     "live endpoint certificate fingerprint does not match deployed "
                     "certificate")
               : std::move(got).error();
    // No pause follows the last attempt: five attempts with the default delay pause four times, 8
    // seconds in all. The context is consulted just here, so a cancellation during the last
    // attempt does not hide that attempt's result.
    if (i + 1 < attempts) {
      if (ctx.done()) return ctx.err();
      if (!ctx.SleepFor(delay)) return ctx.err();
    }
  }
  return base::Error::Wrap("post-deployment verification failed for " + ep.address,
                           std::move(last));
}

}  // namespace tarnwick::verification
