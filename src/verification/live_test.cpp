// The live check against real TLS endpoints: `openssl s_server` on loopback serving certificates
// of an in-process test CA, whose root the check trusts through SSL_CERT_FILE. A small TCP relay
// in front of the servers decides which server each connection reaches, so a test can switch
// the certificate served between two attempts without relying on timing.
#include "src/verification/live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "src/base/strings.h"
#include "src/keymaterial/pem.h"
#include "tests/support/testsupport.h"
#include "tests/testca/testca.h"

namespace tarnwick::verification {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A certificate as the artifact store writes it (leaf, then chain) plus what s_server needs.
struct Issued {
  std::string artifact;  // leaf + chain
  std::string leaf;
  std::string chain;
  std::string key;
};

// Makes a new key on each call, so two calls with the same name give different certificates with
// different fingerprints; the tests use such pairs as the previous and the deployed certificate.
// The artifact is split into leaf and chain because s_server takes them as separate files.
Issued IssueFor(testca::TestCA& ca, const std::string& cn, std::vector<std::string> names) {
  auto key = testca::NewECKey();
  Issued out;
  out.artifact = ca.Issue(key.get(), cn, names);
  auto blocks = keymaterial::DecodeAllPEM(out.artifact);
  out.leaf = keymaterial::EncodePEM("CERTIFICATE", blocks.at(0).Bytes);
  for (size_t i = 1; i < blocks.size(); ++i)
    out.chain += keymaterial::EncodePEM("CERTIFICATE", blocks[i].Bytes);
  out.key = testca::PrivateKeyPEM(key.get());
  return out;
}

// Whether a TCP connection to the IPv4 address and port goes through.
bool Connects(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `openssl s_server` on a loopback address (127.0.0.1 unless given) serving one certificate.
class TLSServer {
 public:
  // Starts the server and returns once it accepts connections or 20 seconds have passed; tests
  // must check ready() before relying on it. Port 0 picks a free port, while an explicit one lets
  // two servers share a port number on different loopback addresses.
  TLSServer(const TempDir& dir, const std::string& name, const Issued& cert,
            const std::string& address = "127.0.0.1", int port = 0)
      : port_(port ? port : testing::FreePort()),
        child_({"openssl", "s_server", "-quiet", "-www", "-accept",
                address + ":" + std::to_string(port_), "-cert", dir.Write(name + ".crt", cert.leaf),
                "-key", dir.Write(name + ".key", cert.key), "-cert_chain",
                dir.Write(name + ".chain", cert.chain)}) {
    // This wait goes straight to the server's own port, so its probes do not appear in the count
    // of a Relay placed in front.
    ready_ = address == "127.0.0.1" ? testing::WaitForPort(port_, 20s) : Accepts(address, 20s);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  std::string output() const { return child_.Output(); }

 private:
  // Retries every 50 ms until the limit, because the child process needs some time before it
  // listens.
  bool Accepts(const std::string& address, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Connects(address, port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Must stay declared before `child_`: members are initialised in this order, and the child's
  // arguments use the port.
  int port_;
  testing::Child child_;
  bool ready_ = false;
};

// A TCP relay on loopback: connection number n (from 0) goes to the port that `route(n)` names.
class Relay {
 public:
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // thread starts last, when the socket is listening and `port_` is set.
  explicit Relay(std::function<int(int)> route) : route_(std::move(route)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the thread sees `stop_` within one 50 ms poll, and the descriptor is closed
  // after the join because the thread polls it until then.
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return count_; }

 private:
  // Serves one connection at a time; a further one waits in the listen backlog until Pump returns.
  // That suffices here, as a check closes each attempt's connection before it opens the next.
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept(fd_, nullptr, nullptr);
      if (in < 0) continue;
      // Counted before the onward connection is tried, so connections() gives the attempts that
      // reached the relay, whether or not a server stood behind it.
      int n = count_++;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(route_(n)));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(in, out);
      ::close(out);
      ::close(in);
    }
  }
  // Copies both ways until either side closes.
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are let through as well: the read below then returns zero or less
        // and ends the relaying.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where a SIGPIPE would
        // end the test process. A partial send also ends the relaying.
        if (::send(i == 0 ? b : a, buf, size_t(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::function<int(int)> route_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the relay thread writes it while the test's threads read it, in one test as the
  // signal for when to cancel.
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Creates the two authorities once for the whole suite, while each test has its own directory,
// roots file and saved environment. Only the first authority's root is written to the roots file,
// so certificates of the other one fail chain verification.
class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testca::TestCA::Create("Live Check CA");
    other_ca_ = testca::TestCA::Create("Untrusted CA");
  }
  // Works because Verify loads the trusted roots anew in each call. The old value is copied into a
  // string, since setenv may invalidate the pointer from getenv, and an empty optional records
  // that the variable was not set at all.
  void SetUp() override {
    const char* old = std::getenv("SSL_CERT_FILE");
    old_cert_file_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", dir_.Write("roots.pem", ca_->RootPEM()).c_str(), 1);
  }
  void TearDown() override {
    if (old_cert_file_)
      ::setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

  // The counter gives each request its own file, so a second request in the same test does not
  // overwrite the artifact of the first. `Target` stays empty unless the test sets it, and the
  // check then goes to the common name.
  control::DeploymentRequest Request(const std::string& cn, const Issued& deployed) {
    control::DeploymentRequest r;
    r.CommonName = cn;
    r.CertificatePath =
        dir_.Write("deployed-" + std::to_string(++files_) + ".pem", deployed.artifact, 0644);
    return r;
  }
  // One attempt by default, so that a test expecting success cannot pass through a retry. The
  // short delay keeps tests with several attempts fast.
  static Live Quick(int port, int attempts = 1) {
    Live l;
    l.Port = port;
    l.Attempts = attempts;
    l.Delay = 20ms;
    l.Timeout = 5s;
    return l;
  }

  static inline std::shared_ptr<testca::TestCA> ca_, other_ca_;
  TempDir dir_;
  int files_ = 0;
  std::optional<std::string> old_cert_file_;
};

TEST_F(LiveTest, PassesWhenTheEndpointServesTheDeployedCertificate) {
  Issued deployed = IssueFor(*ca_, "localhost", {"localhost"});
  TLSServer server(dir_, "current", deployed);
  ASSERT_TRUE(server.ready()) << server.output();
  Live live = Quick(server.port());
  auto st = live.Verify({}, Request("localhost", deployed));
  EXPECT_TRUE(st.ok()) << st.error().text();
}

TEST_F(LiveTest, StillServingThePreviousCertificateFailsAfterFiveAttempts) {
  // Both certificates are trusted and valid for "localhost", so every handshake succeeds and the
  // fingerprint comparison is what fails.
  Issued previous = IssueFor(*ca_, "localhost", {"localhost"});
  Issued deployed = IssueFor(*ca_, "localhost", {"localhost"});
  TLSServer server(dir_, "previous", previous);
  ASSERT_TRUE(server.ready()) << server.output();
  Relay relay([&](int) { return server.port(); });
  Live live;  // the default number of attempts
  live.Port = relay.port();
  // Shortened from the default of 2 seconds: the four pauses between five attempts take 80 ms
  // instead of 8 seconds.
  live.Delay = 20ms;
  auto st = live.Verify({}, Request("localhost", deployed));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "post-deployment verification failed for localhost:" + std::to_string(relay.port()) +
                ": live endpoint certificate fingerprint does not match "
                "deployed certificate");
  // `Attempts` was left at 0, so this pins the default number, and also that a mismatch does not
  // end the check early.
  EXPECT_EQ(relay.connections(), 5);
}

TEST_F(LiveTest, StartsServingTheNewCertificateOnTheSecondAttempt) {
  Issued previous = IssueFor(*ca_, "localhost", {"localhost"});
  Issued deployed = IssueFor(*ca_, "localhost", {"localhost"});
  TLSServer old_server(dir_, "previous", previous);
  TLSServer new_server(dir_, "new", deployed);
  ASSERT_TRUE(old_server.ready() && new_server.ready());
  // Connection 0 reaches the old server and each later one the new server, so the switch depends
  // on the attempt count and not on the clock.
  Relay relay([&](int n) { return n == 0 ? old_server.port() : new_server.port(); });
  Live live = Quick(relay.port(), 5);
  auto st = live.Verify({}, Request("localhost", deployed));
  EXPECT_TRUE(st.ok()) << st.error().text();
  // Five attempts were allowed; the count of 2 shows that the first match ends the loop.
  EXPECT_EQ(relay.connections(), 2);
}

// Each case serves the very certificate that the request names as deployed, so the fingerprints
// would match. The failure must therefore come from the verification inside the handshake: of the
// chain in the first case, of the name in the second.
TEST_F(LiveTest, HandshakeFailuresEvenForTheDeployedCertificate) {
  struct Case {
    const char* what;
    Issued cert;
    std::string want;
  } cases[] = {
      {"untrusted chain", IssueFor(*other_ca_, "localhost", {"localhost"}),
       "tls: failed to verify certificate: x509: "},
      {"other name", IssueFor(*ca_, "other.example", {"other.example"}),
       "tls: failed to verify certificate: x509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TLSServer server(dir_, c.what[0] == 'u' ? "untrusted" : "other", c.cert);
    ASSERT_TRUE(server.ready()) << server.output();
    Relay relay([&](int) { return server.port(); });
    Live live = Quick(relay.port(), 2);
    // The common name is "localhost" in both cases, which is what makes the certificate for
    // "other.example" fail the name check.
    auto st = live.Verify({}, Request("localhost", c.cert));
    ASSERT_FALSE(st.ok());
    // Looks for the fixed prefix alone, because the reason after it is OpenSSL's own wording.
    EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
    EXPECT_EQ(relay.connections(), 2);  // every attempt made, every one refused
  }
}

// Covers the inputs that Verify turns down before it dials. The relay is there just to count, and
// its zero at the end shows that none of these requests led to a connection.
TEST_F(LiveTest, RefusesBadRequestsAndArtifactsBeforeConnecting) {
  Issued some = IssueFor(*ca_, "localhost", {"localhost"});
  std::string key_file = dir_.Write("key.pem", some.key);
  std::string csr_file =
      dir_.Write("req.csr", testca::MakeCSR(testca::NewECKey().get(), "localhost", {"localhost"}));
  // Holds no PEM block at all, unlike the key and the signing request, which are PEM of another
  // type; the three share one error text.
  std::string garbage = dir_.Write("garbage.pem", std::string(4096, '\x01'));
  Relay relay([](int) { return 1; });
  struct Case {
    std::string cn, path, want;
  } cases[] = {
      {"localhost", "", "live verification requires a certificate artifact and hostname"},
      {"  \t", dir_ / "x.pem", "live verification requires a certificate artifact and hostname"},
      {"localhost", key_file, "certificate artifact is not a PEM certificate"},
      {"localhost", csr_file, "certificate artifact is not a PEM certificate"},
      {"localhost", garbage, "certificate artifact is not a PEM certificate"},
  };
  // In the row with the blank common name the file "x.pem" does not exist, yet the hostname error
  // is expected, because the name is checked before the file is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    control::DeploymentRequest r;
    r.CommonName = c.cn;
    r.CertificatePath = c.path;
    Live live = Quick(relay.port());
    auto st = live.Verify({}, r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.want);
  }
  control::DeploymentRequest missing;
  missing.CommonName = "localhost";
  missing.CertificatePath = dir_ / "gone.pem";
  auto st = Quick(relay.port()).Verify({}, missing);
  ASSERT_FALSE(st.ok());
  // The file error is passed on with its system text and is not replaced by the PEM message.
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(relay.connections(), 0);
}

// Serves the previous certificate throughout, so no attempt can succeed and the context alone
// decides when the check ends. Both parts use the same relay, whose count carries over from the
// first to the second.
TEST_F(LiveTest, ContextEndsThePauseButNotAnAttempt) {
  Issued deployed = IssueFor(*ca_, "localhost", {"localhost"});
  Issued previous = IssueFor(*ca_, "localhost", {"localhost"});
  TLSServer server(dir_, "previous", previous);
  ASSERT_TRUE(server.ready());
  Relay relay([&](int) { return server.port(); });
  // Already cancelled: the first attempt is still made in full, then the check ends.
  {
    std::stop_source stop;
    stop.request_stop();
    Live live = Quick(relay.port(), 5);
    auto st =
        live.Verify(base::Context().WithStop(stop.get_token()), Request("localhost", deployed));
    ASSERT_FALSE(st.ok());
    // The context's error takes the place of the fingerprint mismatch that the first attempt
    // found.
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_EQ(relay.connections(), 1);
  }
  // Cancelled during a long pause: the check ends without waiting the pause out.
  {
    std::stop_source stop;
    Live live = Quick(relay.port(), 3);
    live.Delay = 10min;
    // The relay already stands at 1 from the part above, so a count of 2 means that this check's
    // first attempt has connected. The stop may arrive during that attempt or in the pause after
    // it; both give the same result.
    std::thread canceller([&] {
      while (relay.connections() < 2) std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    auto st =
        live.Verify(base::Context().WithStop(stop.get_token()), Request("localhost", deployed));
    canceller.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "context canceled");
    // One connection from each part: the ten-minute pause was cut short and no second attempt
    // followed.
    EXPECT_EQ(relay.connections(), 2);
  }
}

// The kernel completes TCP connections for a listening socket even if accept() is not called, so
// connecting succeeds and the time-out strikes while the handshake waits for an answer.
TEST_F(LiveTest, AnEndpointThatNeverHandshakesTimesOut) {
  // Accepts TCP connections (through the kernel's backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 8);
  Issued deployed = IssueFor(*ca_, "localhost", {"localhost"});
  Live live = Quick(ntohs(a.sin_port), 2);
  // Applies to each attempt separately: two attempts and one 20 ms pause take about 420 ms.
  live.Timeout = 200ms;
  auto st = live.Verify({}, Request("localhost", deployed));
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("i/o timeout"), std::string::npos) << st.error().text();
  EXPECT_TRUE(
      base::HasPrefix(st.error().text(), "post-deployment verification failed for localhost:"));
}

class FixedHosts : public TargetHosts {
 public:
  explicit FixedHosts(std::map<std::string, std::string> hosts) : hosts_(std::move(hosts)) {}
  base::Result<std::string> TargetHost(const base::Context&, const std::string& id) override {
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return base::NotFound("unknown deployment target");
    return it->second;
  }

 private:
  std::map<std::string, std::string> hosts_;
};

TEST(LiveEndpoint, WhereAChecksConnectsAndWhatItSends) {
  // One host of each kind that matters for a wildcard: an IPv4 address, a DNS name under
  // "*.tw.test", and an IPv6 address that needs brackets in the joined form.
  FixedHosts hosts({{"web-1", "10.0.0.7"}, {"web-2", "app.tw.test"}, {"v6", "::1"}});
  struct Case {
    std::string cn;
    std::vector<std::string> sans;
    std::string target;
    int port;
    std::string host, server_name, address;
  } cases[] = {
      {"www.tw.test", {}, "", 443, "www.tw.test", "www.tw.test", "www.tw.test:443"},
      {" www.tw.test ", {}, "web-1", 8443, "10.0.0.7", " www.tw.test ", "10.0.0.7:8443"},
      {"www.tw.test", {}, "web-2", 443, "app.tw.test", "www.tw.test", "app.tw.test:443"},
      {"www.tw.test", {}, "unknown", 443, "www.tw.test", "www.tw.test", "www.tw.test:443"},
      {"www.tw.test", {}, "v6", 443, "::1", "www.tw.test", "[::1]:443"},
      {"*.tw.test",
       {"*.tw.test", "portal.tw.test"},
       "",
       443,
       "portal.tw.test",
       "portal.tw.test",
       "portal.tw.test:443"},
      {"*.tw.test", {"portal.tw.test"}, "web-1", 443, "10.0.0.7", "portal.tw.test", "10.0.0.7:443"},
      {"*.tw.test", {}, "web-2", 443, "app.tw.test", "app.tw.test", "app.tw.test:443"},
      {"*.tw.test", {}, "web-1", 443, "10.0.0.7", "www.tw.test", "10.0.0.7:443"},
      {"*.tw.test", {}, "unknown", 443, "www.tw.test", "www.tw.test", "www.tw.test:443"},
      {"*.tw.test", {}, "v6", 443, "::1", "www.tw.test", "[::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn + " " + c.target);
    control::DeploymentRequest r;
    r.CommonName = c.cn;
    r.SANs = c.sans;
    r.Target = c.target;
    Endpoint ep = liveEndpoint({}, r, c.port, &hosts);
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.server_name, c.server_name);
    EXPECT_EQ(ep.address, c.address);
  }
}

// The same site on two targets, each serving its own record's certificate: the check of the
// second target's record asks that target, under the site's name, and passes; the first
// target's certificate, which the site's name leads to, is not the second record's.
TEST_F(LiveTest, TheSameSiteOnTwoTargetsIsCheckedAtEachRecordsOwnTarget) {
  Issued first = IssueFor(*ca_, "localhost", {"localhost"});
  Issued second = IssueFor(*ca_, "localhost", {"localhost"});
  TLSServer at_first(dir_, "first", first);
  ASSERT_TRUE(at_first.ready()) << at_first.output();
  // Uses the first server's port number on another loopback address, because a Live has a single
  // `Port` for all targets and just the host can tell the two servers apart.
  TLSServer at_second(dir_, "second", second, "127.0.0.2", at_first.port());
  ASSERT_TRUE(at_second.ready()) << at_second.output();
  Live live = Quick(at_first.port());
  live.Targets = std::make_shared<FixedHosts>(
      std::map<std::string, std::string>{{"web-1", "127.0.0.1"}, {"web-2", "127.0.0.2"}});
  struct Row {
    std::string target;
    const Issued* deployed;
  } rows[] = {{"web-1", &first}, {"web-2", &second}};
  // Each record passes at its own target with "localhost" as the server name, although the
  // connection goes to an IP address: the name verified comes from the request, not from the host
  // dialled.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    control::DeploymentRequest r = Request("localhost", *row.deployed);
    r.Target = row.target;
    auto st = live.Verify({}, r);
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  // The second record's certificate is not what the site's own name leads to.
  auto st = live.Verify({}, Request("localhost", second));
  // This request has no `Target`, so the check connects to "localhost", where the first server
  // answers with the other certificate.
  EXPECT_FALSE(st.ok());
}

TEST_F(LiveTest, AWildcardCertificatePassesAtItsDeploymentTarget) {
  Issued deployed = IssueFor(*ca_, "*.tw.test", {"*.tw.test"});
  TLSServer server(dir_, "wildcard", deployed);
  ASSERT_TRUE(server.ready()) << server.output();
  Live live = Quick(server.port());
  live.Targets =
      std::make_shared<FixedHosts>(std::map<std::string, std::string>{{"web-1", "127.0.0.1"}});
  control::DeploymentRequest r = Request("*.tw.test", deployed);
  r.Target = "web-1";
  auto st = live.Verify({}, r);
  EXPECT_TRUE(st.ok()) << st.error().text();
}

}  // namespace
}  // namespace tarnwick::verification
