#include "src/base/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/httpclient.h"
#include "src/base/httpserver_internal.h"
#include "src/base/wait_notice.h"

namespace tarnwick::base::http {
namespace {

// A blocking loopback client that speaks just enough HTTP/1.1 to check the server's bytes.
class Client {
 public:
  // `from` is the source address to connect from (another loopback address, for a second
  // client), when given.
  explicit Client(uint16_t port, const char* ip = "127.0.0.1", const char* from = nullptr) {
    bool v6 = std::strchr(ip, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (from && !v6) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Answer {
    int status = 0;
    std::string head;
    Headers headers;
    std::string body;
  };

  // Reads one answer; the body by its Content-Length (none for HEAD or when `no_body`).
  std::optional<Answer> Read(bool no_body = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::nullopt;
    Answer a;
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (a.head.size() < 12) return std::nullopt;
    a.status = std::stoi(a.head.substr(9, 3));
    size_t pos = a.head.find("\r\n") + 2;
    while (pos < a.head.size() - 2) {
      size_t eol = a.head.find("\r\n", pos);
      std::string line = a.head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      a.headers.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 2;
    }
    if (no_body) return a;
    size_t len = std::stoul(std::string(a.headers.Get("Content-Length").value_or("0")));
    while (buf_.size() < len)
      if (!Fill()) return std::nullopt;
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }

  // True when the server closes the connection (orderly or by reset) with no further bytes.
  bool ClosedWithoutData() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = Receive(&c, 1);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET);
  }
  // True when the server closes the connection, whatever it sent before.
  // Waits for the server to close (a loaded machine may take longer than one receive time-out).
  bool ClosedEventually() {
    for (;;) {
      char tmp[4096];
      ssize_t n = Receive(tmp, sizeof tmp);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  Answer Get(const std::string& target, const std::string& extra = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n");
    auto a = Read();
    return a ? *a : Answer{};
  }

 private:
  // One receive that waits through up to twelve receive time-outs (two minutes) for a byte or a
  // close: a hang guard only, which a loaded machine may need more than one time-out of.
  ssize_t Receive(char* into, size_t size) {
    for (int waits = 0;;) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n >= 0 || !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) || ++waits >= 12)
        return n;
    }
  }

  bool Fill() {
    char tmp[4096];
    ssize_t n = Receive(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

ServerOptions SmallLimits() {
  ServerOptions o;
  o.limits.read_header_timeout = 300ms;
  o.limits.read_body_timeout = 300ms;
  o.limits.write_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  o.limits.max_header_bytes = 2048;
  o.io_threads = 2;
  return o;
}

// A server on a free loopback port.
struct TestServer {
  explicit TestServer(Handler h, ServerOptions o = SmallLimits()) : server(std::move(h), o) {
    auto st = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  }
  uint16_t port() const { return server.port(); }
  Server server;
};

TEST(HttpServer, DefaultLimits) {
  Limits l;
  EXPECT_EQ(l.read_header_timeout, 10s);
  EXPECT_EQ(l.max_header_bytes, 16384u);
  EXPECT_EQ(l.read_body_timeout, 30s);
  EXPECT_EQ(l.write_timeout, 30s);
  EXPECT_EQ(l.idle_timeout, 60s);
}

TEST(HttpServer, ListenAddresses) {
  auto ok = [](Request&, Response& w) { w.body = "ok"; };
  for (const char* addr : {"127.0.0.1:0", ":0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    Server s(ok, SmallLimits());
    ASSERT_TRUE(s.Listen(addr).ok());
    ASSERT_NE(s.port(), 0);
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Get("/").body, "ok");
  }
  {
    Server s(ok, SmallLimits());
    if (s.Listen("[::1]:0").ok()) {
      EXPECT_EQ(s.address(), "[::1]:" + std::to_string(s.port()));
      Client c(s.port(), "::1");
      ASSERT_TRUE(c.connected());
      EXPECT_EQ(c.Get("/").body, "ok");
    }
  }
  for (const char* bad :
       {"8080", "127.0.0.1:99999", "::1:80", "[::1]80", "127.0.0.1:x", "127.0.0.1:", "[::1"}) {
    Server s(ok, SmallLimits());
    auto st = s.Listen(bad);
    EXPECT_FALSE(st.ok()) << bad;
  }
  // A port already in use.
  Server first(ok, SmallLimits());
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  Server second(ok, SmallLimits());
  EXPECT_FALSE(second.Listen("127.0.0.1:" + std::to_string(first.port())).ok());
}

TEST(HttpServer, RequestAccessors) {
  TestServer ts([](Request& r, Response& w) {
    std::string out;
    out += "method=" + r.method() + "\n";
    out += "target=" + r.target() + "\n";
    out += "path=" + std::string(r.path()) + "\n";
    for (const auto& v : r.QueryValues("q")) out += "q=" + v + "\n";
    out += "e=" + r.Query("e").value_or("<none>") + "\n";
    out += "missing=" + r.Query("missing").value_or("<none>") + "\n";
    for (auto v : r.HeaderValues("x-forwarded-for")) out += "xff=" + std::string(v) + "\n";
    out += "ua=" + std::string(r.Header("USER-AGENT").value_or("<none>")) + "\n";
    out += "sid=" + r.Cookie("sid").value_or("<none>") + "\n";
    out += "theme=" + r.Cookie("theme").value_or("<none>") + "\n";
    out += "nope=" + r.Cookie("nope").value_or("<none>") + "\n";
    out += "ip=" + r.remote_ip() + "\n";
    out += "addr-ok=" +
           std::string(r.remote_addr() == "127.0.0.1:" + std::to_string(r.remote_port()) ? "yes"
                                                                                         : "no") +
           "\n";
    w.body = out;
  });
  Client c(ts.port());
  auto a = c.Get("/a%2Fb/c?q=a%20b&q=c+d&e=&bad=%zz",
                 "X-Forwarded-For: 10.0.0.1\r\nx-forwarded-for: 10.0.0.2, 10.0.0.3\r\n"
                 "User-Agent: t\r\nCookie: a=1; sid=\"xyz\"\r\nCookie: theme=dark\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "method=GET\n"
            "target=/a%2Fb/c?q=a%20b&q=c+d&e=&bad=%zz\n"
            "path=/a%2Fb/c\n"
            "q=a b\n"
            "q=c d\n"
            "e=\n"
            "missing=<none>\n"
            "xff=10.0.0.1\n"
            "xff=10.0.0.2, 10.0.0.3\n"
            "ua=t\n"
            "sid=xyz\n"
            "theme=dark\n"
            "nope=<none>\n"
            "ip=127.0.0.1\n"
            "addr-ok=yes\n");
}

TEST(HttpServer, KeepAliveHeadAndPipelining) {
  std::atomic<int> calls{0};
  TestServer ts([&](Request& r, Response& w) {
    ++calls;
    w.SetHeader("Content-Type", "application/json");
    w.body = r.path() == "/empty" ? "" : "{\"status\":\"ok\"}\n";
  });
  Client c(ts.port());
  auto a = c.Get("/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Length").value_or(""), "16");
  EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(a.headers.Has("Date"));
  EXPECT_FALSE(a.headers.Has("Connection"));

  // HEAD: the GET answer's headers and length, no body; the next answer follows directly.
  c.Send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.Read(/*no_body=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->headers.Get("Content-Length").value_or(""), "16");
  auto e = c.Get("/empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.headers.Get("Content-Length").value_or(""), "0");

  // Two requests in one write are answered in order on the same connection.
  c.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /empty HTTP/1.1\r\nHost: t\r\n\r\n");
  auto p1 = c.Read();
  auto p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->body.size(), 16u);
  EXPECT_EQ(p2->headers.Get("Content-Length").value_or(""), "0");
  EXPECT_EQ(calls.load(), 5);

  // "Connection: close" and HTTP/1.0 without keep-alive end the connection after the answer.
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.Get("Connection").value_or(""), "close");
  EXPECT_TRUE(c.ClosedWithoutData());

  Client c10(ts.port());
  c10.Send("GET / HTTP/1.0\r\n\r\n");
  auto a10 = c10.Read();
  ASSERT_TRUE(a10);
  EXPECT_EQ(a10->head.substr(0, 12), "HTTP/1.0 200");
  EXPECT_TRUE(c10.ClosedWithoutData());
}

// SmallLimits with time enough to write a few megabytes on a loaded machine, and for the client
// to read them before it asks again on the same connection (the kernel takes the last bytes of a
// write long before the client has read them all).
ServerOptions Patient() {
  ServerOptions o = SmallLimits();
  o.limits.write_timeout = 10s;
  o.limits.idle_timeout = 10s;
  o.limits.read_header_timeout = 10s;
  return o;
}

// A body of pieces goes out as the pieces in order, with their total length, the pieces kept
// alive by the answer alone until it has been written; HEAD sends the length and no body.
TEST(HttpServer, BodyPiecesAreSentInOrderWhileTheAnswerKeepsThem) {
  struct Texts {
    std::vector<std::string> texts;
    std::vector<std::string_view> pieces;
  };
  std::weak_ptr<const Texts> last;
  std::string whole;
  std::mutex mu;
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() != "/pieces") {
          w.body = "plain";
          return;
        }
        // Several megabytes, more than a socket takes at once, so the write spans many completions.
        auto t = std::make_shared<Texts>();
        for (int i = 0; i < 3000; ++i)
          t->texts.push_back(std::string(i % 7 == 0 ? 0 : i, 'a' + i % 26));
        std::string joined;
        for (const auto& x : t->texts) {
          t->pieces.push_back(x);
          joined += x;
        }
        {
          std::lock_guard lk(mu);
          whole = std::move(joined);
          last = t;
        }
        w.SetBodyPieces(t->pieces, t);
      },
      Patient());
  Client c(ts.port());
  auto a = c.Get("/pieces");
  ASSERT_EQ(a.status, 200);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(a.headers.Get("Content-Length").value_or(""), std::to_string(whole.size()));
    EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(a.body == whole) << "the body is not the pieces in order";
  }
  // The answer after it comes once the pieces' write has ended, which let them go.
  EXPECT_EQ(c.Get("/plain").body, "plain");
  EXPECT_TRUE(last.expired());

  c.Send("HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.Read(/*no_body=*/true);
  ASSERT_TRUE(h);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(h->headers.Get("Content-Length").value_or(""), std::to_string(whole.size()));
  }
  EXPECT_EQ(c.Get("/plain").body, "plain");
  EXPECT_TRUE(last.expired());

  // In process, the pieces join into the body.
  Response w;
  auto t = std::make_shared<std::vector<std::string_view>>(
      std::vector<std::string_view>{"{\"a\":", "", "1}"});
  w.SetBodyPieces(*t, t);
  EXPECT_EQ(w.BodySize(), 7u);
  w.JoinBodyPieces();
  EXPECT_EQ(w.body, "{\"a\":1}");
  EXPECT_TRUE(w.body_pieces().empty());
}

// A body of pieces on the ways an answer can go otherwise: replaced by an error or a redirect,
// dropped when the handler throws, requested twice in one send, and abandoned by a client that
// goes away in the middle of it. The pieces never reach the socket beside another body, and the
// answer lets them go whichever way it ends.
TEST(HttpServer, BodyPiecesOnErrorsPipelinesAndAbandonedWrites) {
  using Texts = std::vector<std::string>;
  std::mutex mu;
  std::weak_ptr<const void> last;
  auto pieces = [&](Response& w, size_t n, size_t len) {
    auto t = std::make_shared<std::pair<Texts, std::vector<std::string_view>>>();
    for (size_t i = 0; i < n; ++i) t->first.push_back(std::string(len, 'a' + i % 26));
    for (const auto& x : t->first) t->second.push_back(x);
    {
      std::lock_guard lk(mu);
      last = t;
    }
    w.SetBodyPieces(t->second, t);
  };
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() == "/small") return pieces(w, 3, 2);
        if (r.path() == "/big") return pieces(w, 4000, 2000);
        pieces(w, 3, 2);
        if (r.path() == "/error") return PlainError(w, 404, "gone");
        if (r.path() == "/redirect") return Redirect(r, w, "/there", 302);
        throw std::runtime_error("handler failed");
      },
      Patient());
  auto released = [&] {
    std::lock_guard lk(mu);
    return last.expired();
  };
  Client c(ts.port());
  auto e = c.Get("/error");
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.body, "gone\n");
  auto d = c.Get("/redirect");
  EXPECT_EQ(d.status, 302);
  EXPECT_EQ(d.body, "<a href=\"/there\">Found</a>.\n\n");
  auto t = c.Get("/throw");
  EXPECT_EQ(t.status, 500);
  EXPECT_EQ(t.body, "Internal Server Error\n");
  EXPECT_TRUE(released());

  c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\nGET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto a = c.Read();
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_EQ(a->body, "aabbcc") << "answer " << i;
  }

  {
    // Eight megabytes asked for, a few bytes read, and the connection closed.
    Client gone(ts.port());
    gone.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(gone.Read(/*no_body=*/true));
  }
  for (int waits = 0; !released() && waits < 1000; ++waits) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released()) << "an abandoned answer still holds its pieces";
  EXPECT_EQ(c.Get("/small").body, "aabbcc");
}

TEST(HttpServer, MalformedRequestsGet400AndClose) {
  std::atomic<int> calls{0};
  TestServer ts([&](Request&, Response&) { ++calls; });
  for (const char* raw : {
           "GARBAGE\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",  // no Host
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
           "GET nopath HTTP/1.1\r\nHost: t\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
           "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
           // One field listing the length two ways, as two fields would.
           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 03\r\n\r\nabc",
           // Folded lines are refused, not unfolded: a proxy may read them otherwise.
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n\tb\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\x01\r\n\r\n",
           // An absolute-form target naming another host than Host.
           "GET http://elsewhere.test/ HTTP/1.1\r\nHost: t\r\n\r\n",
           "GET http://t@elsewhere.test/ HTTP/1.1\r\nHost: t\r\n\r\n",
           // Chunked bodies that do not parse.
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
           "chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n\r\n",
           // Chunk lines ending in a bare line feed: a proxy in front may frame them otherwise.
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n",
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\r\n",
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\n\r\n",
           // A port that no port can be.
           "GET / HTTP/1.1\r\nHost: a:99999999\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: [::1]:123456\r\n\r\n",
       }) {
    SCOPED_TRACE(raw);
    Client c(ts.port());
    c.Send(raw);
    auto a = c.Read(/*no_body=*/true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_TRUE(c.ClosedEventually());
  }
  EXPECT_EQ(calls.load(), 0);
}

// A Transfer-Encoding other than "chunked" alone must not leave its body on the connection to be
// read as the next request.
TEST(HttpServer, UnsupportedTransferEncodingIsRefusedAndCloses) {
  std::atomic<int> smuggled{0};
  TestServer ts([&](Request& r, Response& w) {
    if (r.path() == "/smuggled") ++smuggled;
    w.body = "ok";
  });
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const char* te : {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: xchunked\r\n",
                         "Transfer-Encoding: chunked, gzip\r\n",
                         "Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: identity\r\n",
                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(te);
    Client c(ts.port());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\n" + std::string(te) + "\r\n" + next);
    auto a = c.Read(/*no_body=*/true);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->status == 501 || a->status == 400) << a->status;
    EXPECT_TRUE(c.ClosedEventually());
  }
  EXPECT_EQ(smuggled.load(), 0);
}

TEST(HttpServer, ParseRequestHead) {
  struct Case {
    std::string bytes;
    bool complete;
    int status;
    bool has_body;
  };
  const std::string h = "POST /x?a=1 HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {h + "\r\n", true, 0, false},
      {h + "Content-Length: 3\r\n\r\nabc", true, 0, true},
      {h + "Transfer-Encoding: chunked\r\n\r\n", true, 0, true},
      {"POST /x?a=1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true, 0, true},
      {h + "Transfer-Encoding:  Chunked \r\n\r\n", true, 0, true},
      {h + "Content-Length: 3", false, 0, false},
      {h + "Transfer-Encoding: gzip\r\n\r\n", true, 501, false},
      {h + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", true, 400, false},
      {h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", true, 400, false},
      // The same length written two ways: a proxy in front may read either field.
      {h + "Content-Length: 3\r\nContent-Length: 03\r\n\r\nabc", true, 400, false},
      {h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true, 0, true},
      // The same rule for the members of one field's list.
      {h + "Content-Length: 3, 03\r\n\r\nabc", true, 400, false},
      {h + "Content-Length: 3, 3\r\n\r\nabc", true, 0, true},
      {h + "Content-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc", true, 0, true},
      {h + "Content-Length: 3\r\nContent-Length: 3, 003\r\n\r\nabc", true, 400, false},
      // Folded lines are refused, not unfolded (on Transfer-Encoding they would make a body).
      {h + "Transfer-Encoding:\r\n chunked\r\n\r\n", true, 400, false},
      {h + "X-Note: a\r\n\tb\r\n\r\n", true, 400, false},
      // Host must be a host and port.
      {"POST /x?a=1 HTTP/1.1\r\nHost: a b\r\n\r\n", true, 400, false},
      {"POST /x?a=1 HTTP/1.1\r\nHost: t/x\r\n\r\n", true, 400, false},
      {"POST /x?a=1 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", true, 0, false},
      // An absolute-form target is taken only when it names the Host header's host.
      {"POST http://T/x?a=1 HTTP/1.1\r\nHost: t\r\n\r\n", true, 0, false},
      {"POST http://elsewhere.test/x?a=1 HTTP/1.1\r\nHost: t\r\n\r\n", true, 400, false},
      {"POST https://t:8443/x?a=1 HTTP/1.1\r\nHost: t\r\n\r\n", true, 400, false},
      {"POST http:///x?a=1 HTTP/1.1\r\nHost: t\r\n\r\n", true, 400, false},
      {"GET / HTTP/1.1\r\n\r\n", true, 400, false},
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", true, 417, false},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(3000, 'a') + "\r\n\r\n", true, 431, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes.substr(0, 90));
    auto head = detail::ParseRequestHead(tc.bytes, 2048);
    EXPECT_EQ(head.complete, tc.complete);
    if (!tc.complete) continue;
    EXPECT_EQ(head.status, tc.status);
    EXPECT_EQ(head.request.has_value(), tc.status == 0);
    if (tc.status == 0) {
      EXPECT_EQ(head.has_body, tc.has_body);
      EXPECT_EQ(head.request->Query("a").value_or(""), "1");
    }
  }
}

TEST(HttpServer, OversizedHeaderGets431AndClose) {
  TestServer ts([](Request&, Response& w) { w.body = "ok"; });
  {
    Client c(ts.port());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
    auto a = c.Read(/*no_body=*/true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
    EXPECT_EQ(a->headers.Get("Connection").value_or(""), "close");
    EXPECT_TRUE(c.ClosedEventually());
  }
  {
    Client c(ts.port());  // just under the limit is fine
    EXPECT_EQ(c.Get("/", "X-Big: " + std::string(1800, 'a') + "\r\n").status, 200);
  }
}

TEST(HttpServer, SlowOrIdleConnectionsAreClosed) {
  std::atomic<int> calls{0};
  TestServer ts([&](Request&, Response& w) {
    ++calls;
    w.body = "ok";
  });
  {
    Client c(ts.port());  // headers that never finish
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n");
    EXPECT_TRUE(c.ClosedWithoutData());
  }
  {
    Client c(ts.port());  // a connection that never sends anything
    EXPECT_TRUE(c.ClosedWithoutData());
  }
  {
    Client c(ts.port());  // idle after one answer
    EXPECT_EQ(c.Get("/").status, 200);
    EXPECT_TRUE(c.ClosedWithoutData());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, SlowBodyIsClosedAndReportedToHandler) {
  std::promise<Error> seen;
  TestServer ts([&](Request& r, Response& w) {
    auto body = r.ReadBody(1000);
    if (!body) {
      seen.set_value(body.error());
      w.status = 400;
    }
  });
  Client c(ts.port());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().is(ErrorKind::kTimeout));
  EXPECT_TRUE(c.ClosedEventually());
}

TEST(HttpServer, BodiesReadOnDemandWithLimit) {
  TestServer ts([](Request& r, Response& w) {
    if (r.path() == "/ignore") {
      w.body = "ignored";
      return;
    }
    auto body = r.ReadBody(16);
    if (!body) {
      w.status = IsBodyTooLarge(body.error()) ? 413 : 400;
      w.body = body.error().text();
      return;
    }
    auto again = r.ReadBody(16);
    w.body = "got:" + *body + (again && *again == *body ? ":same" : ":differs");
  });
  struct Case {
    std::string request;
    int status;
    std::string body;
    bool stays_open;
  };
  const std::string h = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  std::vector<Case> cases = {
      {h + "Content-Length: 5\r\n\r\nhello", 200, "got:hello:same", true},
      {h + "\r\n", 200, "got::same", true},
      {h + "Content-Length: 17\r\n\r\n" + std::string(17, 'x'), 413, "http: request body too large",
       false},
      {h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n", 200,
       "got:hello!!!:same", true},
      // Extensions (after white space too), data holding line ends, and trailer fields.
      {h + "Transfer-Encoding: chunked\r\n\r\n4;a=b\r\na\nb\n\r\n2 ; c\r\n\r\n\r\n0\r\nX-T: "
           "1\r\n\r\n",
       200, "got:a\nb\n\r\n:same", true},
      {h + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'y') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       413, "http: request body too large", false},
      // An unread small body is dropped and the connection carries on; a large one closes it.
      {"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, "ignored", true},
      {"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n", 200, "ignored", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 80));
    Client c(ts.port());
    c.Send(tc.request);
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->body, tc.body);
    if (tc.stays_open) {
      EXPECT_EQ(c.Get("/ignore").body, "ignored");
    } else {
      EXPECT_EQ(a->headers.Get("Connection").value_or(""), "close");
      EXPECT_TRUE(c.ClosedEventually());
    }
  }
  // Expect: 100-continue gets the interim answer when the server starts reading the body.
  Client c(ts.port());
  c.Send(h + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.Read(/*no_body=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.Send("ok");
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "got:ok:same");
}

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Many clients that send their bodies slowly hold connections, not threads: the thread count
// stays where it was, other requests are answered meanwhile, and each slow body ends in the
// body time limit with the handler told so.
TEST(HttpServer, SlowBodiesHoldNoThreads) {
  std::atomic<int> timed_out{0};
  ServerOptions o = SmallLimits();
  o.limits.read_body_timeout = 3s;
  o.limits.idle_timeout = 10s;
  o.large_body_slots = 4;
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.method() == "POST") {
          auto body = r.ReadBody(1 << 20);
          if (!body && body.error().is(ErrorKind::kTimeout)) ++timed_out;
        }
        w.body = "ok";
      },
      o);
  int before = ThreadCount();
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(ts.port()));
    // Half small bodies read at once, half large ones that wait for a slot.
    std::string length = i % 2 ? "100" : "500000";
    slow.back()->Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: " + length +
                      "\r\n\r\nabc");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(ThreadCount(), before + 4);
  {
    Client c(ts.port());
    EXPECT_EQ(c.Get("/healthz").status, 200);
    c.Send("POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    auto a = slow[i]->Read(/*no_body=*/true);
    ASSERT_TRUE(a) << i;
    EXPECT_TRUE(slow[i]->ClosedEventually());
  }
  EXPECT_EQ(timed_out.load(), kSlow);
}

// Connections over the limit are closed at once; the ones within it are served.
// Whether a new connection is served once the server has seen a place freed by a close.
bool ServedAgain(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    Client again(port);
    if (again.Get("/").status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Connections with work in progress (here: a request whose body is still to come, and which the
// server has seen) are not given up for a newcomer: over the limit the newcomer is closed at once.
TEST(HttpServer, ConnectionLimit) {
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 10s;
  o.limits.read_header_timeout = 10s;
  o.limits.read_body_timeout = 10s;
  o.max_connections = 4;
  TestServer ts([](Request&, Response& w) { w.body = "ok"; }, o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(ts.port()));
    held.back()->Send(
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto cont = held.back()->Read(/*no_body=*/true);  // the server reads the body now
    ASSERT_TRUE(cont && cont->status == 100) << i;
  }
  {
    Client over(ts.port());
    EXPECT_EQ(over.Get("/").status, 0);  // closed without an answer
  }
  held.pop_back();
  // The freed place is taken again once the server has seen the close.
  EXPECT_TRUE(ServedAgain(ts.port()));
  for (auto& c : held) {
    c->Send("ok");
    auto a = c->Read();
    EXPECT_TRUE(a && a->status == 200);
  }
}

// Near the connection limit, each newcomer closes the idle keep-alive connection that has waited
// longest: idle connections give way to clients with work, the oldest first.
TEST(HttpServer, IdleConnectionsGiveWayOldestFirst) {
  ServerOptions o = SmallLimits();
  // Far beyond the test's length on a busy machine: only giving way may close a connection here.
  o.limits.idle_timeout = 600s;
  o.limits.read_header_timeout = 600s;
  o.max_connections = 32;  // near the limit from 30 on
  o.max_connections_per_client = 0;
  TestServer ts([](Request&, Response& w) { w.body = "ok"; }, o);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(std::make_unique<Client>(ts.port()));
    ASSERT_EQ(idle.back()->Get("/").status, 200) << i;
  }
  // Five newcomers with work: each is served, and the five oldest idle connections are closed.
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 5; ++i) {
    fresh.push_back(std::make_unique<Client>(ts.port(), "127.0.0.1", "127.0.0.2"));
    EXPECT_EQ(fresh.back()->Get("/").status, 200) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(idle[i]->ClosedEventually()) << i;
  // The younger idle connections still serve.
  for (int i = 5; i < 30; ++i) EXPECT_EQ(idle[i]->Get("/").status, 200) << i;

  // Below the limit's last sixteenth no idle connection is closed for a newcomer.
  idle.clear();
  fresh.clear();
  std::vector<std::unique_ptr<Client>> few;
  for (int i = 0; i < 3; ++i) {
    few.push_back(std::make_unique<Client>(ts.port()));
    ASSERT_EQ(few.back()->Get("/").status, 200);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(few[i]->Get("/").status, 200) << i;
}

// Near the limit, connections that have sent nothing give way as well (once no idle keep-alive
// connection is left), the oldest first: a limit full of them still serves a newcomer.
TEST(HttpServer, SilentConnectionsGiveWayOldestFirst) {
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 30s;
  o.limits.read_header_timeout = 30s;
  o.max_connections = 16;  // near the limit from 15 on
  o.max_connections_per_client = 0;
  o.io_threads = 1;  // one list of connections in the order of their arrival
  TestServer ts([](Request&, Response& w) { w.body = "ok"; }, o);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Client>(ts.port()));
  EXPECT_TRUE(ServedAgain(ts.port()));
  EXPECT_TRUE(silent[0]->ClosedEventually());
  EXPECT_EQ(silent[15]->Get("/").status, 200);
}

// A large body is admitted by its endpoint before it takes a slot: a body the endpoint would not
// take is answered at once without one, and one client holds at most its share of the slots, so
// that another client's large body is read beside its waiting bodies.
// Four bodies of 5,000 bytes from one hog (`hog(i)` is the head of the i-th), of which two are
// read (each slot-holder answered 100 Continue), with a large-body share of two in a server of
// four slots: another sender's body (`other`) takes one of the two slots left at once and is
// read; the hog's first body, once sent, gives its slot back to the hog's third.
void HogHoldsOnlyItsShare(int port, const std::function<std::string(int)>& hog,
                          const std::string& other) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port));
    held.back()->Send(hog(i));
  }
  for (int i = 0; i < 2; ++i) {
    auto cont = held[i]->Read(/*no_body=*/true);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
  }
  Client b(port);
  b.Send(other);
  auto cont = b.Read(/*no_body=*/true);
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->status, 100);
  b.Send(std::string(5000, 'b'));
  auto answer = b.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "5000");
  held[0]->Send(std::string(5000, 'a'));
  answer = held[0]->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "5000");
  cont = held[2]->Read(/*no_body=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
}

TEST(HttpServer, LargeBodiesAreAdmittedBeforeTheyTakeASlot) {
  ServerOptions o = SmallLimits();
  o.limits.read_body_timeout = 30s;
  o.io_threads = 1;
  o.small_body_bytes = 1024;
  o.large_body_slots = 4;
  o.large_body_slots_per_client = 2;
  o.admit_body = [](const Request& r) {
    if (r.path() == "/small") return BodyAdmission{.limit = 1024, .client = {}};
    return BodyAdmission{.limit = 1 << 20,
                         .client = std::string(r.Header("X-Client").value_or(""))};
  };
  TestServer ts(
      [](Request& r, Response& w) {
        auto body = r.ReadBody(1 << 20);
        if (!body) {
          w.status = IsBodyTooLarge(body.error()) ? 413 : 400;
          return;
        }
        w.body = std::to_string(body->size());
      },
      o);
  auto large = [](const std::string& path, const std::string& client) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nX-Client: " + client +
           "\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n";
  };
  // Bodies over what their endpoint takes are refused before they are read, holding no slot.
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 6; ++i) {
    refused.push_back(std::make_unique<Client>(ts.port()));
    refused.back()->Send(large("/small", "x"));
  }
  for (auto& c : refused) {
    auto a = c->Read(/*no_body=*/true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
  }
  // Client "a" gets two slots and waits for more; client "b" is read meanwhile.
  HogHoldsOnlyItsShare(
      ts.port(), [&](int) { return large("/big", "a"); }, large("/big", "b"));
}

// A caller holds at most its share of the large-body slots whatever address it sends from, as an
// address does whatever callers send from it: a caller dripping bodies from many addresses
// leaves the other slots to the others.
TEST(HttpServer, ACallerHoldsItsShareOfSlotsFromAnyAddress) {
  ServerOptions o = SmallLimits();
  o.limits.read_body_timeout = 30s;
  o.io_threads = 1;
  o.small_body_bytes = 1024;
  o.large_body_slots = 4;
  o.large_body_slots_per_client = 2;
  o.admit_body = [](const Request& r) {
    return BodyAdmission{.limit = 1 << 20,
                         .client = std::string(r.Header("X-Client").value_or("")),
                         .caller = std::string(r.Header("X-Caller").value_or(""))};
  };
  TestServer ts(
      [](Request& r, Response& w) {
        auto body = r.ReadBody(1 << 20);
        w.body = body ? std::to_string(body->size()) : "failed";
      },
      o);
  auto large = [](const std::string& client, const std::string& caller) {
    return "POST /big HTTP/1.1\r\nHost: t\r\nX-Client: " + client + "\r\nX-Caller: " + caller +
           "\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n";
  };
  // The operator sends from four addresses: only two of its bodies are read, and the
  // administrator's takes one of the two slots left, at once.
  HogHoldsOnlyItsShare(
      ts.port(), [&](int i) { return large("10.0.0." + std::to_string(i), "operator"); },
      large("10.0.1.1", "admin"));
}

// One address holds at most its share of connections; other addresses, and addresses that are
// exempt (trusted proxies), are served beside it.
TEST(HttpServer, ConnectionsPerClientAddressAreCapped) {
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 10s;
  o.limits.read_header_timeout = 10s;
  o.max_connections_per_client = 4;
  o.uncapped_clients = {"not a network", " 127.0.0.3/32 "};
  TestServer ts([](Request& r, Response& w) { w.body = r.remote_ip(); }, o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(ts.port()));
    ASSERT_EQ(held.back()->Get("/").body, "127.0.0.1");
  }
  {
    Client over(ts.port());
    EXPECT_EQ(over.Get("/").status, 0);  // closed without an answer
  }
  Client other(ts.port(), "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(other.Get("/").body, "127.0.0.2");
  std::vector<std::unique_ptr<Client>> proxy;
  for (int i = 0; i < 8; ++i) {
    proxy.push_back(std::make_unique<Client>(ts.port(), "127.0.0.1", "127.0.0.3"));
    EXPECT_EQ(proxy.back()->Get("/").body, "127.0.0.3") << i;
  }
  // A closed connection gives its address's place back.
  held.pop_back();
  EXPECT_TRUE(ServedAgain(ts.port()));
}

// A client that leaves part way through its body never reaches the handler: a flood of
// abandoned bodies costs no handler work.
TEST(HttpServer, AbandonedBodyDoesNotRunTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions o = SmallLimits();
  o.limits.read_body_timeout = 10s;
  TestServer ts(
      [&](Request&, Response& w) {
        ++calls;
        w.body = "ok";
      },
      o);
  for (const char* length : {"100", "500000"}) {
    Client c(ts.port());
    c.Send(std::string("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: ") + length + "\r\n\r\nabc");
  }
  // The server has seen both go when a later request on a fresh connection is answered.
  std::this_thread::sleep_for(100ms);
  Client c(ts.port());
  EXPECT_EQ(c.Get("/").status, 200);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, SlowHandlerStillDeliversItsAnswer) {
  // The handler runs longer than the write limit (and the idle and header limits): the write
  // limit counts from the answer's first byte, so the answer still arrives.
  TestServer ts([](Request&, Response& w) {
    std::this_thread::sleep_for(1200ms);
    w.body = std::string(100000, 'x');
  });
  Client c(ts.port());
  auto a = c.Get("/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 100000u);
}

TEST(HttpServer, HandlerExceptionIs500) {
  TestServer ts([](Request& r, Response& w) {
    w.SetHeader("X-Partial", "yes");
    if (r.path() == "/throw") throw std::runtime_error("boom");
    w.body = "fine";
  });
  Client c(ts.port());
  auto a = c.Get("/throw");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_FALSE(a.headers.Has("X-Partial"));
  EXPECT_EQ(c.Get("/ok").body, "fine");
}

// Handlers that wait run on their pool, never on a loop: while every thread of the pool waits and
// its queue is full, the loops answer reads at once, the next waiting request is answered 503 with
// Retry-After, the threads stay under the ceiling, and the queued requests are answered once the
// handlers go on.
TEST(HttpServer, WaitingHandlersRunOnABoundedPool) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 30s;
  o.io_threads = 2;
  o.pools = {Pool{.threads = 3, .queue = 5, .busy_pause = {}}};
  const int before = ThreadCount();
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() == "/block") {
          ++blocked;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
        }
        w.body = "{\"status\":\"ok\"}\n";
      },
      o);
  EXPECT_EQ(ts.server.ThreadCeiling(), 2u + 2u + 3u + 2u);  // loops, extras, pool, accept+monitor
  constexpr int kTaken = 3 + 5;                             // the pool's threads and its queue
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTaken; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    clients.back()->Send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  }
  for (int i = 0; i < 1000 && (blocked.load() < 3 || ts.server.counters().pooled < kTaken); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked.load(), 3);
  EXPECT_EQ(ts.server.counters().pooled, static_cast<uint64_t>(kTaken));
  {
    Client c(ts.port());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Get("/healthz").status, 200);
    c.Send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    auto busy = c.Read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->headers.Get("Retry-After").value_or(""), "1");
    EXPECT_EQ(c.Get("/healthz").status, 200);  // kept alive
  }
  EXPECT_EQ(ts.server.counters().busy, 1u);
  EXPECT_LE(ThreadCount() - before, static_cast<int>(ts.server.ThreadCeiling()));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(blocked.load(), kTaken);
}

// A 503 of a pool with a pause is held back as a failed sign-in is, so that a client asking again
// at once gets few answers a second; a dispatcher chooses the pool per request.
TEST(HttpServer, ADispatcherChoosesThePoolAndABusyAnswerIsHeldBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 30s;
  o.io_threads = 1;
  o.pools = {Pool{.threads = 1, .queue = 0, .busy_pause = {}},
             Pool{.threads = 1, .queue = 0, .busy_pause = 300ms}};
  o.dispatch = [](const Request& r) {
    if (r.path() == "/loop") return kOnLoop;
    return r.path() == "/slow" ? 1 : 0;
  };
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() != "/loop") {
          ++blocked;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
        }
        w.body = "ok";
      },
      o);
  Client first(ts.port()), second(ts.port());
  first.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  second.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 1000 && blocked.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked.load(), 2);  // each on its own pool
  Client c(ts.port());
  EXPECT_EQ(c.Get("/loop").status, 200);
  const auto sent = std::chrono::steady_clock::now();
  c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  auto busy = c.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  c.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  busy = c.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (Client* k : {&first, &second}) {
    auto a = k->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

// A handler left on a loop that blocks after all gets its loop handed to another thread, up to
// the ceiling of extra threads for all loops: the server's threads stay bounded however many
// such handlers block, and the extra threads end soon after the handlers return.
TEST(HttpServer, BlockingLoopHandlersGetAtMostTheExtraThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 30s;
  o.io_threads = 2;
  o.max_extra_threads = 2;
  o.worker_idle_timeout = 200ms;
  const int before = ThreadCount();
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() == "/block") {
          ++blocked;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
        }
        w.body = "ok";
      },
      o);
  const int idle = ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    clients.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // The two loops and their two extra threads are all held: four handlers run, the others wait
  // for a thread of their loop.
  for (int i = 0; i < 1000 && blocked.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // room for the monitor to add threads it must not add
  EXPECT_EQ(blocked.load(), 4);
  EXPECT_EQ(ts.server.counters().extra_threads, 2u);
  EXPECT_LE(ThreadCount() - before, static_cast<int>(ts.server.ThreadCeiling()));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (int i = 0; i < 1000 && ts.server.counters().extra_threads > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ts.server.counters().extra_threads, 0u);
  for (int i = 0; i < 1000 && ThreadCount() > idle; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadCount(), idle);
}

// A handler that announces its wait (as a store does before it waits for the disk) hands its loop
// to another thread at once, not once the monitor sees the loop stuck: the loop's other
// connections are answered meanwhile. The thread it ran on then waits to be handed a loop in
// turn, so the next such wait takes no new thread.
TEST(HttpServer, AHandlerThatAnnouncesItsWaitHandsItsLoopOn) {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  std::atomic<int> waiting{0};
  ServerOptions o = SmallLimits();
  o.limits.idle_timeout = 30s;
  o.io_threads = 1;
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() == "/wait") {
          WillWait();
          WillWait();  // once per handler
          const int mine = waiting++;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return released > mine; });
        }
        w.body = "{\"status\":\"ok\"}\n";
      },
      o);
  Client slow(ts.port()), other(ts.port());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The thread of the first wait has answered; it waits to be handed the loop once it is back
    // from its handler.
    for (int i = 0; i < 6000 && round == 2 && ts.server.counters().waiting_threads == 0; ++i)
      std::this_thread::sleep_for(10ms);
    slow.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 6000 && waiting.load() < round; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waiting.load(), round);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(other.Get("/healthz").status, 200);
    {
      std::lock_guard lk(mu);
      ++released;
    }
    cv.notify_all();
    auto a = slow.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(ts.server.counters().hand_offs, 2u);
  EXPECT_EQ(ts.server.counters().hand_off_threads, 1u);
  WillWait();  // no loop thread: nothing happens
  EXPECT_EQ(ts.server.counters().hand_offs, 2u);
}

// A held answer (Response::SendAfter) goes out once its pause has passed, on a connection kept
// alive as usual, and its connection waits on a timer meanwhile, holding no thread: the loop's
// one thread answers others while eight answers are held, no thread is added for them, and a stop
// ends them at once.
TEST(HttpServer, AHeldAnswerWaitsOnATimerNotAThread) {
  ServerOptions o = SmallLimits();
  o.io_threads = 1;
  std::atomic<int> held_long{0};
  TestServer ts(
      [&](Request& r, Response& w) {
        if (r.path() == "/held") w.SendAfter(400ms);  // longer than the idle time-out
        if (r.path() == "/long") {
          w.SendAfter(std::chrono::hours(1));
          ++held_long;
        }
        w.body = "ok";
      },
      o);
  {
    Client c(ts.port());
    const auto sent = std::chrono::steady_clock::now();
    c.Send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);  // never before its pause
    EXPECT_EQ(c.Get("/").status, 200);
  }
  const int threads = ThreadCount();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(ts.port()));
    held.back()->Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  for (int i = 0; i < 6000 && held_long.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held_long.load(), 8);
  Client other(ts.port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(other.Get("/").status, 200);
  EXPECT_EQ(ThreadCount(), threads);
  ts.server.Stop();
  for (auto& c : held) EXPECT_FALSE(c->Read());  // closed, never answered
}

// A handler blocked on a slow peer (a sleep on its context, or an outgoing call to a server that
// never answers) ends soon after its own client goes away, and sees a stopped context.
TEST(HttpServer, RequestContextStopsWhenClientLeaves) {
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  bool slow_release = false;
  TestServer slow_peer([&](Request&, Response& w) {
    std::unique_lock lk(slow_mu);
    slow_cv.wait_for(lk, 60s, [&] { return slow_release; });
    w.body = "late";
  });
  HttpClient client(HttpClientOptions{.timeout = 120s});
  const std::string slow_url = "http://127.0.0.1:" + std::to_string(slow_peer.port()) + "/";

  struct Case {
    const char* name;
    std::function<void(const Context&)> block;
  };
  const std::vector<Case> cases = {
      {"sleep", [](const Context& ctx) { ctx.SleepFor(120s); }},
      {"outgoing call",
       [&](const Context& ctx) {
         base::Discard(client.Get(ctx, slow_url),
                       "the call is cut off on purpose; the test checks the handler's context");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> started;
    std::promise<bool> ended;
    ServerOptions o = SmallLimits();
    o.limits.idle_timeout = 60s;
    TestServer ts(
        [&](Request& r, Response& w) {
          started.set_value();
          tc.block(r.context());
          ended.set_value(r.context().cancelled());
          w.body = "done";
        },
        o);
    auto c = std::make_unique<Client>(ts.port());
    c->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    c.reset();  // the client goes away while the handler runs
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  {
    std::lock_guard lk(slow_mu);
    slow_release = true;
  }
  slow_cv.notify_all();
}

// Bytes that arrive while the handler runs (here the next, pipelined request) do not stop its
// context, and that request is answered afterwards.
TEST(HttpServer, RequestContextKeepsRunningForPipelinedBytes) {
  std::atomic<int> calls{0};
  std::promise<void> started;
  TestServer ts([&](Request& r, Response& w) {
    if (++calls == 1) {
      started.set_value();
      r.context().SleepFor(300ms);
    }
    w.body = r.context().cancelled() ? "cancelled" : "fine";
  });
  Client c(ts.port());
  c.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  c.Send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a1 = c.Read();
  auto a2 = c.Read();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->body, "fine");
  EXPECT_EQ(a2->body, "fine");
}

TEST(HttpServer, StopStopsRunningHandlersContexts) {
  std::promise<void> started;
  std::promise<bool> ended;
  auto s = std::make_unique<Server>(
      [&](Request& r, Response&) {
        started.set_value();
        r.context().SleepFor(120s);
        ended.set_value(r.context().cancelled());
      },
      SmallLimits());
  ASSERT_TRUE(s->Listen("127.0.0.1:0").ok());
  Client c(s->port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto stopping = std::async(std::launch::async, [&] { s->Stop(); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  stopping.get();
}

Cookie MakeCookie(std::string name, std::string value, std::function<void(Cookie&)> more = {}) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  if (more) more(c);
  return c;
}

TEST(HttpServer, ResponseHeaders) {
  TestServer ts([](Request&, Response& w) {
    w.SetCookie(MakeCookie("sid", "abc", [](Cookie& c) {
      c.path = "/";
      c.max_age = 3600;
      c.secure = true;
      c.http_only = true;
      c.same_site = "Lax";
    }));
    w.SetCookie(MakeCookie("gone", "", [](Cookie& c) {
      c.path = "/";
      c.max_age = -1;
    }));
    w.SetHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
    w.SetHeader("Content-Length", "999");  // the server sets the real length
    w.status = 201;
    w.body = "made";
  });
  Client c(ts.port());
  auto a = c.Get("/");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "made");
  auto cookies = a.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(cookies[1], "gone=; Path=/; Max-Age=0");
  EXPECT_EQ(a.headers.Get("X-Injected").value_or(""), "a  Set-Cookie: evil=1");
  EXPECT_EQ(a.headers.Values("Content-Length").size(), 1u);
  EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST(HttpServer, FormatSetCookie) {
  struct Case {
    Cookie c;
    std::string want;
  };
  std::vector<Case> cases = {
      {MakeCookie("a", "b"), "a=b"},
      {MakeCookie("a", "b c,d"), "a=\"b c,d\""},
      {MakeCookie("a", "x;\"\\y\x01"), "a=xy"},
      {MakeCookie("bad name", "b"), ""},
      {MakeCookie("", "b"), ""},
      {MakeCookie("a", "b",
                  [](Cookie& c) {
                    c.domain = "example.com";
                    c.expires = Time::FromCivil(2024, 1, 2, 3, 4, 5);
                    c.same_site = "Strict";
                  }),
       "a=b; Domain=example.com; Expires=Tue, 02 Jan 2024 03:04:05 GMT; SameSite=Strict"},
      {MakeCookie("a", "b", [](Cookie& c) { c.path = "/x;Secure"; }), "a=b"},
      {MakeCookie("a", "b",
                  [](Cookie& c) {
                    c.secure = true;
                    c.same_site = "None";
                  }),
       "a=b; Secure; SameSite=None"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatSetCookie(tc.c), tc.want);
}

TEST(HttpServer, StopEndsServe) {
  Server s([](Request&, Response&) {}, SmallLimits());
  ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
  auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
  Client c(s.port());
  EXPECT_EQ(c.Get("/").status, 200);
  s.Stop();
  EXPECT_TRUE(serving.get().ok());
}

// An answer of many buffers is sent in gathers as large as a sendmsg takes, each starting where
// the last send stopped, whatever that send took: all it was offered, one byte, part of a
// buffer, exactly up to a buffer's end; and a send that takes nothing (the socket is full) is
// taken up again later from the same place.
TEST(HttpServer, AnswerBuffersAreSentInLargeGathersWhateverEachSendTakes) {
  namespace net = detail::net;
  // How much a send takes of the bytes it is offered, and of the first buffer offered.
  using Take = std::function<size_t(size_t offered, size_t first)>;
  struct Case {
    const char* what;
    size_t pieces;
    Take take;
  };
  const Case cases[] = {
      {"all", 40, [](size_t offered, size_t) { return offered; }},
      {"one byte", 40, [](size_t, size_t) { return size_t{1}; }},
      {"mid-buffer", 40, [](size_t offered, size_t first) { return std::min(offered, first + 3); }},
      {"a buffer boundary", 40, [](size_t, size_t first) { return first; }},
      {"more than IOV_MAX pieces", 3 * IOV_MAX + 5, [](size_t offered, size_t) { return offered; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Pieces of 1 to 9 bytes, some empty, no two bytes of a piece alike, so that a byte sent
    // twice or left out shows.
    std::vector<std::string> texts;
    std::string whole;
    for (size_t i = 0; i < tc.pieces; ++i) {
      texts.emplace_back();
      for (size_t k = 0; k < i % 10; ++k) texts.back() += char('a' + (i + k) % 26);
      whole += texts.back();
    }
    std::vector<net::const_buffer> bufs;
    for (const auto& t : texts) bufs.push_back(net::buffer(t));

    std::string received;
    bool full = false;  // every other send finds the socket full
    detail::GatherAt at;
    auto send = [&](const iovec* iov, size_t n) -> ssize_t {
      if ((full = !full)) {
        errno = EAGAIN;
        return -1;
      }
      // Offered: every buffer not yet sent, up to IOV_MAX of them (empty ones left out).
      size_t left = 0, offered = 0;
      for (size_t i = at.index; i < texts.size(); ++i)
        if (texts[i].size() > (i == at.index ? at.offset : 0)) ++left;
      EXPECT_EQ(n, std::min<size_t>(left, IOV_MAX));
      for (size_t i = 0; i < n; ++i) offered += iov[i].iov_len;
      size_t took = std::min(offered, tc.take(offered, iov[0].iov_len));
      for (size_t i = 0, rest = took; i < n && rest > 0; ++i) {
        const size_t k = std::min(rest, iov[i].iov_len);
        received.append(static_cast<const char*>(iov[i].iov_base), k);
        rest -= k;
      }
      return static_cast<ssize_t>(took);
    };
    int err = EAGAIN;
    for (int rounds = 0; err == EAGAIN && rounds < 100000; ++rounds)
      err = detail::SendGathered(bufs, at, send);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(received, whole);
    EXPECT_EQ(at.index, bufs.size());
  }
}

}  // namespace
}  // namespace tarnwick::base::http
