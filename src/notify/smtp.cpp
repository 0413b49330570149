// Our own SMTP client over OpenSSL. It reads the EHLO answer itself (so a missing STARTTLS or
// AUTH is told apart), sends BODY=8BITMIME when offered, never sends credentials in the clear to
// a remote server, and bounds the whole exchange by one deadline: every wait on the socket is a
// poll limited to the time that is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/notify/transports.h"

namespace tarnwick::notify {

using base::Error;
using base::Result;
using base::Status;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReplyLines = 256;

// SIGPIPE stays blocked on this thread while the connection is used, so a server that closes
// early gives EPIPE instead of ending the process; one raised meanwhile is taken away again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The reason of the earliest queued OpenSSL error (the queue is emptied).
std::string tlsReason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "handshake failed";
  const char* r = ERR_reason_error_string(first);
  return r ? r : "handshake failed";
}

// The trust store: the system's certificates and those of the file named by SSL_CERT_FILE.
// Parsing the system bundle costs tens of milliseconds, so each store is built once per process
// (per SSL_CERT_FILE value) and shared; the caller gets its own reference.
X509_STORE* trustStore() {
  static std::mutex mu;
  // Kept for the life of the process (never destroyed, so the stores stay reachable at exit).
  static auto* stores = new std::map<std::string, X509_STORE*>;
  const char* env = std::getenv("SSL_CERT_FILE");
  const std::string extra = env ? env : "";
  std::lock_guard lock(mu);
  X509_STORE*& store = (*stores)[extra];
  if (!store) {
    store = X509_STORE_new();
    X509_STORE_load_file(store, X509_get_default_cert_file());
    X509_STORE_load_path(store, X509_get_default_cert_dir());
    if (!extra.empty()) X509_STORE_load_file(store, extra.c_str());
    ERR_clear_error();
  }
  X509_STORE_up_ref(store);
  return store;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without the code
  std::string Text() const { return std::to_string(code) + " " + base::Join(lines, "\n"); }
};

class Connection {
 public:
  Connection(std::string address, SteadyClock::time_point deadline)
      : address_(std::move(address)), deadline_(deadline) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status Dial(const std::string& host, int64_t port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      return Error("dial tcp: lookup " + host + ": " + gai_strerror(rc),
                   base::ErrorKind::kUnavailable);
    }
    Error last("dial tcp " + address_ + ": no address", base::ErrorKind::kUnavailable);
    for (auto* ai = list; ai; ai = ai->ai_next) {
      int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = dialError("socket", errno);
        continue;
      }
      int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (c != 0 && errno != EINPROGRESS) {
        last = dialError("connect", errno);
        ::close(fd);
        continue;
      }
      if (c != 0) {
        fd_ = fd;
        if (auto st = wait(POLLOUT); !st) {
          ::close(fd);
          fd_ = -1;
          freeaddrinfo(list);
          return st;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        fd_ = -1;
        if (err != 0) {
          last = dialError("connect", err);
          ::close(fd);
          continue;
        }
      }
      fd_ = fd;
      break;
    }
    freeaddrinfo(list);
    if (fd_ < 0) return last;
    return {};
  }

  // TLS over the connection: TLS 1.2 at least, the certificate checked against the system trust
  // store (and the file named by SSL_CERT_FILE) and against `host`.
  Status StartTLS(const std::string& host) {
    if (!rbuf_.empty()) {
      // Bytes that arrived before the handshake would otherwise be read as if TLS protected them.
      return Error("SMTP server sent data before the TLS handshake");
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error("tls: " + tlsReason());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_store(ctx_, trustStore());
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Error("tls: " + tlsReason());
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
        return Error("tls: " + tlsReason());
    } else {
      if (SSL_set1_host(ssl_, host.c_str()) != 1) return Error("tls: " + tlsReason());
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    SSL_set_fd(ssl_, fd_);
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        TW_CHECK(wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error(std::string("tls: failed to verify certificate: ") +
                     X509_verify_cert_error_string(verify));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return Error("tls: connection closed during the handshake");
      return Error("tls: " + tlsReason());
    }
    return {};
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        size_t written = 0;
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
        if (r == 1) {
          data.remove_prefix(written);
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TW_CHECK(wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
          continue;
        }
        return Error("write to SMTP server " + address_ + ": " + tlsReason());
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        TW_CHECK(wait(POLLOUT));
        continue;
      }
      return Error("write to SMTP server " + address_ + ": " + base::SysErrorText(errno));
    }
    return {};
  }

  Status Command(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    return Write(out);
  }

  // One reply, single- or multi-line ("250-..." lines followed by "250 ...").
  Result<Reply> ReadReply() {
    Reply reply;
    for (;;) {
      TW_TRY(std::string line, readLine());
      if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Error("SMTP server sent a malformed reply: " + base::GoQuote(line.substr(0, 80)));
      }
      int code = std::stoi(line.substr(0, 3));
      if (!reply.lines.empty() && code != reply.code) {
        return Error("SMTP server sent a malformed reply: mixed codes");
      }
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (reply.lines.size() > kMaxReplyLines) return Error("SMTP server reply too long");
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  // Sends a command and reads its reply; a reply whose code is not `want` (or, for a 2xx
  // expectation, any 2xx) is returned as the error, with the server's text.
  Result<Reply> Expect(std::string_view command, int want) {
    if (!command.empty()) TW_CHECK(Command(command));
    TW_TRY(Reply r, ReadReply());
    bool ok = want < 10 ? r.code / 100 == want : r.code == want;
    if (!ok) return Error(r.Text());
    return r;
  }

  bool tls() const { return ssl_ != nullptr; }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  Error dialError(const char* op, int e) const {
    return Error("dial tcp " + address_ + ": " + op + ": " + base::SysErrorText(e),
                 base::ErrorKind::kUnavailable);
  }

  Status wait(short events) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      if (left.count() <= 0) {
        return Error("SMTP exchange with " + address_ + " timed out", base::ErrorKind::kTimeout);
      }
      struct pollfd p {
        fd_, events, 0
      };
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error("poll: " + base::SysErrorText(errno));
      if (n > 0) return {};
    }
  }

  // Reads more bytes into the buffer; an error at the end of the stream.
  Status fill() {
    char buf[4096];
    for (;;) {
      if (ssl_) {
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
        if (r == 1) {
          rbuf_.append(buf, got);
          return {};
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TW_CHECK(wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          ERR_clear_error();
          return Error("SMTP server " + address_ + " closed the connection");
        }
        return Error("read from SMTP server " + address_ + ": " + tlsReason());
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        rbuf_.append(buf, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return Error("SMTP server " + address_ + " closed the connection");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TW_CHECK(wait(POLLIN));
        continue;
      }
      return Error("read from SMTP server " + address_ + ": " + base::SysErrorText(errno));
    }
  }

  Result<std::string> readLine() {
    for (;;) {
      size_t nl = rbuf_.find('\n');
      if (nl != std::string::npos) {
        if (nl > kMaxReplyLine) return Error("SMTP server reply too long");
        std::string line = rbuf_.substr(0, nl);
        rbuf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (rbuf_.size() > kMaxReplyLine) return Error("SMTP server reply too long");
      TW_CHECK(fill());
    }
  }

  std::string address_;
  SteadyClock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string rbuf_;
};

// The extensions of an EHLO answer, keyword in upper case to its parameters.
std::map<std::string, std::string> extensionsOf(const Reply& ehlo) {
  std::map<std::string, std::string> ext;
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = base::TrimSpace(ehlo.lines[i]);
    size_t sp = line.find(' ');
    std::string key = base::ToUpper(line.substr(0, sp));
    ext[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return ext;
}

// EHLO, falling back to HELO when the server refuses it; the extensions offered.
Result<std::map<std::string, std::string>> hello(Connection& c) {
  TW_CHECK(c.Command("EHLO localhost"));
  TW_TRY(Reply ehlo, c.ReadReply());  // a broken connection ends here, not in a HELO
  if (ehlo.code == 250) return extensionsOf(ehlo);
  TW_CHECK(c.Expect("HELO localhost", 250));
  return std::map<std::string, std::string>{};
}

bool hasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// SMTP transparency: every line end (CR LF, and a lone CR or a lone LF alike) becomes CR LF,
// then a line that begins with "." gets a second one, and the data ends with "." on a line of
// its own. A lone CR must end a line here too: a relay that took CR "." CR for the end of the
// data would read what follows as commands.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char ch = msg[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

Status SendSMTP(const SMTPExchange& x) {
  SigpipeBlock sigpipe;
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(x.deadline);
  const std::string address =
      (x.host.find(':') != std::string::npos ? "[" + x.host + "]" : x.host) + ":" +
      std::to_string(x.port);
  if (hasLineBreak(x.from)) return Error("smtp: A line must not contain CR or LF");
  for (const auto& r : x.recipients)
    if (hasLineBreak(r)) return Error("smtp: A line must not contain CR or LF");

  Connection c(address, deadline);
  TW_CHECK(c.Dial(x.host, x.port));
  if (x.security == "tls") TW_CHECK(c.StartTLS(x.host));
  TW_CHECK(c.Expect("", 220));  // the greeting
  TW_TRY(auto ext, hello(c));
  if (x.security == "starttls") {
    if (!ext.contains("STARTTLS")) return Error("SMTP server does not advertise STARTTLS");
    TW_CHECK(c.Expect("STARTTLS", 220));
    TW_CHECK(c.StartTLS(x.host));
    TW_TRY(ext, hello(c));
  }
  if (!x.username.empty()) {
    if (!ext.contains("AUTH")) return Error("SMTP server does not advertise AUTH");
    const bool local = x.host == "localhost" || x.host == "127.0.0.1" || x.host == "::1";
    if (!c.tls() && !local) return Error("unencrypted connection");
    std::string creds;
    creds += '\0';
    creds += x.username;
    creds += '\0';
    creds += x.password;
    TW_CHECK(c.Expect("AUTH PLAIN " + base::Base64Encode(creds), 235));
  }
  std::string mail = "MAIL FROM:<" + x.from + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  TW_CHECK(c.Expect(mail, 2));
  for (const auto& r : x.recipients) TW_CHECK(c.Expect("RCPT TO:<" + r + ">", 2));
  TW_CHECK(c.Expect("DATA", 354));
  const bool utf8 = ext.contains("SMTPUTF8");
  TW_CHECK(c.Write(dotStuff(x.message ? x.message(utf8) : std::string())));
  TW_CHECK(c.Expect("", 2));
  // The server has taken the mail: it is sent, whatever becomes of the QUIT. Reporting a
  // dropped connection here as a failure would have the mail sent again and again.
  base::Discard(c.Expect("QUIT", 221),
                "the server has taken the mail; reporting a dropped QUIT would have it sent again");
  return {};
}

Status smtpSender::send(const std::vector<std::string>& recipients, const std::string& subject,
                        const std::string& body) const {
  SMTPExchange x;
  x.host = cfg_.Host;
  x.port = cfg_.Port;
  x.security = cfg_.Security;
  x.username = cfg_.Username;
  x.password = cfg_.Password;
  x.from = cfg_.From;
  x.recipients = recipients;
  x.message = [&, date = base::NowFrom(clock_.get())](bool utf8) {
    return messageText(cfg_.From, recipients, subject, body, {.date = date, .utf8 = utf8});
  };
  x.deadline = deadline_;
  return SendSMTP(x);
}

}  // namespace tarnwick::notify
