#include "src/base/httpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small HTTPS server on 127.0.0.1 with a free port. /echo answers the request as JSON,
// /redirect answers 302, /big?N answers N bytes, /slow answers after 30 s, /status?N answers N.
constexpr const char* kServerScript = R"py(
import http.server, json, os, ssl, sys, threading, time

# The test holds our standard input open; when it goes away, so do we.
def watch_parent():
    sys.stdin.buffer.read()
    os._exit(0)

threading.Thread(target=watch_parent, daemon=True).start()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        path, _, query = self.path.partition("?")
        if path == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            self.send(200, json.dumps(out).encode(),
                      [("Content-Type", "application/json"), ("X-Multi", "one"),
                       ("x-multi", "two"), ("Replay-Nonce", "nonce-1")])
        elif path == "/redirect":
            self.send(302, b"moved", [("Location", "/echo?from=redirect")])
        elif path == "/big":
            self.send(200, b"b" * int(query))
        elif path == "/slow":
            time.sleep(30)
            self.send(200, b"late")
        elif path == "/status":
            self.send(int(query), b"")
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = any

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("LISTENING", server.server_address[1], flush=True)
server.serve_forever()
)py";

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r =
      RunProcess(Context::Background().WithTimeout(60s), {.argv = args, .combine_output = true});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->success()) << r->stdout_text;
}

struct TestCa {
  std::string pem, key;
};

TestCa MakeCa(const fs::path& dir, const std::string& name) {
  TestCa ca{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca.key, "-out", ca.pem, "-days", "2", "-subj", "/CN=Tarnwick test " + name,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

class TestServer {
 public:
  void Start(const fs::path& dir, const TestCa& ca, const std::string& name) {
    std::string cert = (dir / (name + ".pem")).string(), key = (dir / (name + ".key")).string();
    Openssl({"req",
             "-x509",
             "-CA",
             ca.pem,
             "-CAkey",
             ca.key,
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             key,
             "-out",
             cert,
             "-days",
             "2",
             "-subj",
             "/CN=127.0.0.1",
             "-addext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-addext",
             "basicConstraints=CA:FALSE"});
    std::string script = (dir / "server.py").string();
    std::ofstream(script) << kServerScript;
    child_ = std::make_unique<tarnwick::testing::Child>(
        std::vector<std::string>{"python3", script, cert, key},
        tarnwick::testing::ChildOptions{.stdin_until_exit = true});
    auto port = child_->WaitForLine("LISTENING ", 60s);
    ASSERT_TRUE(port) << "test server did not start: " << child_->Output();
    port_ = std::atoi(port->c_str());
    ASSERT_GT(port_, 0) << "test server did not start: " << child_->Output();
  }
  void Stop() { child_.reset(); }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<tarnwick::testing::Child> child_;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("tw-httpclient-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    servers_ = new std::map<std::string, TestServer>;
    cas_ = new std::map<std::string, TestCa>;
    ::setenv("SSL_CERT_FILE", Ca("env").pem.c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (auto& [name, s] : *servers_) s.Stop();
    delete servers_;
    delete cas_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Three test CAs: "env" (trusted through SSL_CERT_FILE), "sys" (stands in for the system
  // bundle where a test says so) and "bad" (trusted by nobody), each made on first use.
  static const TestCa& Ca(const std::string& name) {
    auto it = cas_->find(name);
    if (it == cas_->end()) it = cas_->emplace(name, MakeCa(*dir_, name + "-ca")).first;
    return it->second;
  }
  // An HTTPS server with a certificate from the CA of that name, started on first use.
  static const TestServer& Server(const std::string& name) {
    auto it = servers_->find(name);
    if (it == servers_->end()) {
      it = servers_->emplace(name, TestServer()).first;
      it->second.Start(*dir_, Ca(name), name + "-server");
    }
    return it->second;
  }

  static boost::json::object EchoOf(const HttpResponse& r) {
    return boost::json::parse(r.body).as_object();
  }
  // The request's header fields as the server received them, names in lower case.
  static std::vector<std::pair<std::string, std::string>> Received(const HttpResponse& r) {
    std::vector<std::pair<std::string, std::string>> out;
    boost::json::object echo = EchoOf(r);
    for (const auto& h : echo.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.emplace_back(name, std::string(h.as_array()[1].as_string()));
    }
    return out;
  }

  static inline fs::path* dir_;
  static inline std::map<std::string, TestCa>* cas_;
  static inline std::map<std::string, TestServer>* servers_;
};

Context Ctx() { return Context::Background().WithTimeout(30s); }

TEST_F(HttpClientTest, TrustsSslCertFileBesideTheSystemStore) {
  HttpClient client(10s);
  auto r = client.Get(Ctx(), Server("env").Url("/echo"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->StatusText(), "200 OK");
  EXPECT_EQ(EchoOf(*r).at("path").as_string(), "/echo");

  // Both stores at once: the "system" bundle and the SSL_CERT_FILE one.
  HttpClient both(HttpClientOptions{.timeout = 10s, .system_ca_file = Ca("sys").pem});
  for (const char* name : {"env", "sys"}) {
    auto rr = both.Get(Ctx(), Server(name).Url("/echo"));
    EXPECT_TRUE(rr.ok()) << rr.error().text();
  }
  // Without the extra file, the env CA's server is a stranger.
  HttpClient system_only(
      HttpClientOptions{.timeout = 10s, .system_ca_file = Ca("sys").pem, .extra_ca_file = ""});
  EXPECT_TRUE(system_only.Get(Ctx(), Server("sys").Url("/echo")).ok());
  EXPECT_FALSE(system_only.Get(Ctx(), Server("env").Url("/echo")).ok());
}

TEST_F(HttpClientTest, UntrustedServerIsRefused) {
  HttpClient client(10s);
  std::string url = Server("bad").Url("/echo");
  auto r = client.Get(Ctx(), url);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + url + "\": ")) << r.error().text();
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().is(ErrorKind::kUnavailable));
}

TEST_F(HttpClientTest, PassesHeadersAndBody) {
  HttpClient client(10s);
  HttpRequest req{.method = "POST", .url = Server("env").Url("/echo?x=1")};
  req.headers.Add("X-First", "1");
  req.headers.Add("Authorization", "Bearer token-abc");
  req.headers.Add("X-Multi", "a");
  req.headers.Add("Content-Type", "application/jose+json");
  req.headers.Add("X-Multi", "b");
  req.headers.Add("X-Empty", "");
  req.body = R"({"protected":"e30","payload":"","signature":"c2ln"})";
  auto r = client.Do(Ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto echo = EchoOf(*r);
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("path").as_string(), "/echo?x=1");
  EXPECT_EQ(echo.at("body").as_string(), req.body);

  std::vector<std::pair<std::string, std::string>> mine;
  bool accept = false, expect = false;
  std::string agent;
  for (const auto& [k, v] : Received(*r)) {
    if (k.starts_with("x-") || k == "authorization" || k == "content-type") mine.emplace_back(k, v);
    accept |= k == "accept";
    expect |= k == "expect";
    if (k == "user-agent") agent = v;
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"x-first", "1"}, {"authorization", "Bearer token-abc"},
      {"x-multi", "a"}, {"content-type", "application/jose+json"},
      {"x-multi", "b"}, {"x-empty", ""}};
  EXPECT_EQ(mine, want);
  EXPECT_FALSE(accept);
  EXPECT_FALSE(expect);
  EXPECT_EQ(agent, "tarnwick");

  // Answer fields: case-insensitive lookup and repeated names.
  EXPECT_EQ(r->headers.Get("replay-nonce"), "nonce-1");
  EXPECT_EQ(r->headers.Get("X-MULTI"), "one");
  EXPECT_EQ(r->headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(r->headers.Has("Location"));

  // A form POST through the helper, and no Content-Type when the caller gives none.
  auto form = client.Post(Ctx(), Server("env").Url("/echo"), "application/x-www-form-urlencoded",
                          FormEncode({{"grant_type", "authorization_code"}, {"code", "a b&c"}}));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(EchoOf(*form).at("body").as_string(), "grant_type=authorization_code&code=a+b%26c");
  auto bare = client.Post(Ctx(), Server("env").Url("/echo"), "", "raw");
  ASSERT_TRUE(bare.ok());
  for (const auto& [k, v] : Received(*bare)) EXPECT_NE(k, "content-type");
}

TEST_F(HttpClientTest, Methods) {
  HttpClient client(10s);
  struct M {
    std::string method, body;
  };
  for (const M& m : std::vector<M>{{"GET", ""},
                                   {"PUT", "put-body"},
                                   {"PATCH", "{}"},
                                   {"DELETE", ""},
                                   {"DELETE", "gone"},
                                   {"POST", ""}}) {
    SCOPED_TRACE(m.method + " " + m.body);
    auto r =
        client.Do(Ctx(), {.method = m.method, .url = Server("env").Url("/echo"), .body = m.body});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(EchoOf(*r).at("method").as_string(), m.method);
    EXPECT_EQ(EchoOf(*r).at("body").as_string(), m.body);
  }
  auto head = client.Do(Ctx(), {.method = "HEAD", .url = Server("env").Url("/echo")});
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  auto unavailable = client.Get(Ctx(), Server("env").Url("/status?503"));
  ASSERT_TRUE(unavailable.ok());
  EXPECT_EQ(unavailable->StatusText(), "503 Service Unavailable");
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  HttpClient client(10s);
  auto r = client.Get(Ctx(), Server("env").Url("/redirect"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("location"), "/echo?from=redirect");
  EXPECT_EQ(r->body, "moved");

  auto followed =
      client.Do(Ctx(), {.url = Server("env").Url("/redirect"), .follow_redirects = true});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(EchoOf(*followed).at("path").as_string(), "/echo?from=redirect");
  EXPECT_FALSE(followed->headers.Has("Location"));
}

TEST_F(HttpClientTest, BodyCap) {
  HttpClient client(HttpClientOptions{.timeout = 20s, .max_body_bytes = 1000});
  std::string url = Server("env").Url("/big?2000");
  auto r = client.Get(Ctx(), url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": response body too large");

  auto exact = client.Get(Ctx(), Server("env").Url("/big?1000"));
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->body_truncated);

  auto cut = client.Do(Ctx(), {.url = url, .truncate_body = true});
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'b'));
  EXPECT_TRUE(cut->body_truncated);

  auto raised = client.Do(Ctx(), {.url = url, .max_body_bytes = 4096});
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->body.size(), 2000u);

  // The default cap of 10 MiB.
  HttpClient plain(20s);
  EXPECT_FALSE(plain.Get(Ctx(), Server("env").Url("/big?" + std::to_string((10 << 20) + 1))).ok());
}

TEST_F(HttpClientTest, TimeOutsAndCancellation) {
  std::string url = Server("env").Url("/slow");
  std::string want = "Get \"" + url + "\": context deadline exceeded";
  {
    HttpClient client(300ms);
    auto r = client.Get(Ctx(), url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  }
  {
    HttpClient client(30s);
    auto r = client.Do(Ctx(), {.url = url, .timeout = 300ms});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
  }
  {
    HttpClient client(30s);
    auto r = client.Get(Context::Background().WithTimeout(300ms), url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
  }
  {
    HttpClient client(30s);
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    auto r = client.Do(Context::Background().WithStop(stop.get_token()),
                       {.method = "POST", .url = url, .body = "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Post \"" + url + "\": context canceled");
    EXPECT_TRUE(r.error().is(ErrorKind::kCancelled));
  }
}

TEST_F(HttpClientTest, RefusesUnsafeRequests) {
  HttpClient client(10s);
  std::string ok = Server("env").Url("/echo");
  struct Bad {
    HttpRequest req;
    std::string cause;
  };
  std::vector<Bad> cases;
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest r{.url = ok};
    r.headers.Add(std::move(name), std::move(value));
    return r;
  };
  cases.push_back(
      {with_header("X-Evil", "a\r\nX-Injected: 1"), "invalid header field value for \"X-Evil\""});
  cases.push_back({with_header("X-Evil", "a\nb"), "invalid header field value for \"X-Evil\""});
  cases.push_back({with_header(std::string("X-Nul"), std::string("a\0b", 3)),
                   "invalid header field value for \"X-Nul\""});
  cases.push_back(
      {with_header("X-Evil: 1\r\nX", "v"), "invalid header field name \"X-Evil: 1\\r\\nX\""});
  cases.push_back({with_header("Bad Name", "v"), "invalid header field name \"Bad Name\""});
  cases.push_back({with_header("", "v"), "invalid header field name \"\""});
  cases.push_back({{.url = ok + "\r\nX-Injected: 1"}, "invalid control character or space in URL"});
  cases.push_back({{.url = ok + " x"}, "invalid control character or space in URL"});
  cases.push_back({{.url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""});
  cases.push_back({{.url = "127.0.0.1/x"}, "unsupported protocol scheme \"\""});
  cases.push_back({{.url = "https:///x"}, "no Host in request URL"});
  cases.push_back({{.method = "GE T", .url = ok}, "invalid method \"GE T\""});
  for (const auto& c : cases) {
    auto r = client.Do(Ctx(), c.req);
    ASSERT_FALSE(r.ok()) << c.cause;
    EXPECT_TRUE(r.error().text().ends_with(": " + c.cause)) << r.error().text();
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid));
  }
}

TEST_F(HttpClientTest, ConnectionErrorNamesTheRequest) {
  // A port that was free a moment ago and has nobody listening.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  std::string port = std::to_string(ntohs(a.sin_port));
  HttpClient client(10s);
  auto r = client.Get(Ctx(), "https://user:secret@127.0.0.1:" + port + "/x");
  ASSERT_FALSE(r.ok());
  std::string prefix = "Get \"https://user:xxxxx@127.0.0.1:" + port + "/x\": ";
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size());
  EXPECT_TRUE(r.error().is(ErrorKind::kUnavailable));
}

TEST_F(HttpClientTest, OneClientManyThreads) {
  HttpClient client(20s);
  const TestServer& server = Server("env");  // started here, before the threads share it
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          std::string path = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
          auto r = client.Get(Ctx(), server.Url(path));
          if (r.ok() && r->status == 200 && EchoOf(*r).at("path").as_string() == path) {
            ++good;
          } else {
            ADD_FAILURE() << (r.ok() ? r->StatusText() : r.error().text());
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 64);
}

TEST(HttpEscaping, Table) {
  struct E {
    std::string in, path, query;
  };
  std::vector<E> cases = {
      {"plain-Text_1.2~", "plain-Text_1.2~", "plain-Text_1.2~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {",;!*'()%", "%2C%3B%21%2A%27%28%29%25", "%2C%3B%21%2A%27%28%29%25"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"scope", "openid email profile"}, {"redirect_uri", "https://h/cb?x=1"}}),
            "scope=openid+email+profile&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1");
}

TEST(HttpHeaders, LookupIsCaseInsensitive) {
  HttpHeaders h{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Location", "/x"}};
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Remove("location");
  EXPECT_FALSE(h.Has("Location"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::base
