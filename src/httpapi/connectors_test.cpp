#include "src/httpapi/connectors.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "src/base/httpserver.h"
#include "src/ca/genericrest/genericrest.h"
#include "src/ca/monitor.h"
#include "src/config/rewrite.h"
#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

class ConnectorsTest : public APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    config::setRestartExitForTesting([this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    });
  }
  void TearDown() override {
    config::setRestartExitForTesting([](int) {});
  }

  // Registers a monitored test connector whose probe answers `probe`.
  void AddConnector(const std::string& name, ca::ProbeOutcome probe) {
    testca::Behaviour b;
    b.probe = std::move(probe);
    srv_.Providers[name] = ca::Monitor(std::make_shared<testca::TestConnector>(name, ca_, b),
                                       srv_.ProviderHealthPath, clock_);
  }
  std::string Config() const { return base::ReadFile(srv_.ConfigPath).value(); }
  void SetConfig(const std::string& text) {
    ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, text, 0600));
  }

  std::mutex mu_;
  std::vector<int> exits_;
};

TEST_F(ConnectorsTest, AdministratorsOnlyAndBodies) {
  RunTable({
      {"operator", "GET", "/api/admin/connectors", "", 403, "admin_required"},
      {"read_only", "POST", "/api/admin/connectors/test", R"({"name":"test"})", 403,
       "admin_required"},
      {"vendor", "POST", "/api/admin/connectors/enabled", R"({"name":"test","enabled":true})", 403,
       "admin_required"},
      {"", "GET", "/api/admin/connectors", "", 401, "unauthorized"},
      // The test body is read leniently, the switch body strictly.
      {"organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"test","x":1})", 200,
       ""},
      {"organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":" test "})", 200, ""},
      {"organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"TEST"})", 404,
       "connector_not_found"},
      {"organisation_admin", "POST", "/api/admin/connectors/test", "null", 404,
       "connector_not_found"},
      {"organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":7})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/test", "{", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/test",
       R"({"name":")" + std::string(9000, 'a') + R"("})", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/enabled",
       R"({"name":"test","enabled":false,"x":1})", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/enabled", R"({"name":"test"})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/enabled",
       R"({"name":"test","enabled":null})", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/connectors/enabled",
       R"({"name":"  ","enabled":true})", 400, "invalid_request"},
  });
  // None of the refused switches touched the file.
  EXPECT_EQ(Config(), kConfig);
}

TEST_F(ConnectorsTest, ListShowsHealthAndEnabledFlag) {
  srv_.Providers.clear();
  auto r = Serve("organisation_admin", "GET", "/api/admin/connectors");
  EXPECT_EQ(r.body, "{\"connectors\":[]}\n");

  AddConnector("alpha", {});
  AddConnector("beta", {});
  srv_.DisabledProviders = {"beta", "Alpha"};
  ASSERT_TRUE(base::WriteFileInPlace(
      srv_.ProviderHealthPath,
      R"({"alpha":{"provider":"alpha","status":"failed","message":"boom",)"
      R"("credential_status":"rejected","last_test_at":"2026-01-02T03:04:05.5Z",)"
      R"("last_failure_at":"2026-01-02T03:04:05.5Z"}})",
      0600));
  handler_ = nullptr;
  r = Serve("organisation_admin", "GET", "/api/admin/connectors");
  EXPECT_EQ(r.body,
            R"({"connectors":[{"name":"alpha","enabled":true,"status":"failed","message":"boom",)"
            R"("credential_status":"rejected","credential_expires_at":null,)"
            R"("last_test_at":"2026-01-02T03:04:05.5Z","last_successful_request_at":null,)"
            R"("last_failure_at":"2026-01-02T03:04:05.5Z"},)"
            R"({"name":"beta","enabled":false,"status":"not_tested","message":"",)"
            R"("credential_status":"","credential_expires_at":null,"last_test_at":null,)"
            R"("last_successful_request_at":null,"last_failure_at":null}]})"
            "\n");

  ASSERT_TRUE(base::WriteFileInPlace(srv_.ProviderHealthPath, "{", 0600));
  RunTable({{"organisation_admin", "GET", "/api/admin/connectors", "", 500,
             "connector_health_unavailable"}});
}

TEST_F(ConnectorsTest, ProbeOutcomeIsAnsweredAndRecorded) {
  AddConnector("good", ca::ProbeOutcome{{"healthy", "fine", "valid"}, {}});
  AddConnector("bad", ca::ProbeOutcome{{"failed", "", "rejected"},
                                       base::Error("dial tcp: lookup ca.example: no such host")});
  handler_ = nullptr;
  auto r = Serve("organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"good"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"healthy","message":"fine","credential_status":"valid"})"
                    "\n");
  r = Serve("organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"bad"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"({"status":"failed","message":"The certificate authority endpoint could not be )"
            R"(reached.","credential_status":"rejected"})"
            "\n");
  auto health = ca::LoadHealth(srv_.ProviderHealthPath);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->at("good").Status, "healthy");
  EXPECT_EQ(health->at("bad").Status, "failed");
  ASSERT_TRUE(health->at("bad").LastFailureAt);
  // A connector registered without the monitor is recorded all the same.
  r = Serve("organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"test"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ca::LoadHealth(srv_.ProviderHealthPath)->count("test"), 1u);
}

TEST(FriendlyProviderError, MarkersInOrderThenTheCutText) {
  const std::string long_text = std::string(239, 'x') + "\xc3\xa9" + std::string(59, 'y');
  const struct {
    std::string in, out;
  } rows[] = {
      {"HTTP 401 from token endpoint",
       "The certificate authority rejected the configured credentials."},
      {"  Invalid_Client  ", "The certificate authority rejected the configured credentials."},
      {"403 after timeout",
       "The configured credentials do not have permission to use this certificate authority "
       "operation."},
      {"generate key: failed",
       "The certificate authority is rate limiting requests. Try again later."},
      {"context deadline exceeded",
       "The certificate authority did not respond before the connection timed out."},
      {"dial: connection refused", "The certificate authority endpoint could not be reached."},
      {"GET \"https://127.0.0.1:1/\": Failed to connect to 127.0.0.1 port 1 after 0 ms: "
       "Couldn't connect to server",
       "The certificate authority endpoint could not be reached."},
      {"GET \"https://ca.example.invalid/\": Could not resolve host: ca.example.invalid",
       "The certificate authority endpoint could not be reached."},
      {"  something else  ", "something else"},
      {long_text, long_text.substr(0, 240) + "\u2026"},
  };
  for (const auto& r : rows) EXPECT_EQ(friendlyProviderError(r.in), r.out) << r.in;
}

// The markers are looked for in what an error says, not in the address it names: a host with
// "rate" in it, or a port with 401 or 403 in it, is no rate limiting nor refused credentials.
TEST(FriendlyProviderError, TheAddressIsNoMarker) {
  const std::string unreachable = "The certificate authority endpoint could not be reached.";
  auto client = [](std::string url, std::string failure, base::ErrorKind kind) {
    return base::wrap("Get " + base::GoQuote(url), base::Error(std::move(failure), kind));
  };
  const struct {
    std::string name;
    base::Error in;
    std::string out;
  } rows[] = {
      {"unresolvable host named rate",
       client("https://rate.ca.test/dir", "Could not resolve host: rate.ca.test",
              base::ErrorKind::kUnavailable),
       unreachable},
      {"refused port 4013 below a connector's phrase",
       base::wrap("acme: get directory",
                  client("https://ca.test:4013/dir",
                         "Failed to connect to ca.test port 4013 after 0 ms: Couldn't connect to "
                         "server",
                         base::ErrorKind::kUnavailable)),
       unreachable},
      {"time-out towards port 4031",
       client("https://ca.test:4031/", "context deadline exceeded", base::ErrorKind::kTimeout),
       "The certificate authority did not respond before the connection timed out."},
      {"a TLS failure naming the host is shown as it stands",
       client("https://rate.ca.test/",
              "SSL: no alternative certificate subject name matches target host name "
              "'rate.ca.test'",
              base::ErrorKind::kUnavailable),
       "Get \"https://rate.ca.test/\": SSL: no alternative certificate subject name matches "
       "target host name 'rate.ca.test'"},
      {"a URL in the connector's own text",
       base::Error("parse \"https://ca.test:4290/rate\": invalid URL", base::ErrorKind::kInvalid),
       "parse \"https://ca.test:4290/rate\": invalid URL"},
      {"the status still counts",
       base::Error("Sectigo returned HTTP 401: see https://rate.ca.test/4030"),
       "The certificate authority rejected the configured credentials."},
      {"a marker in the words still counts", base::Error("generate key: failed"),
       "The certificate authority is rate limiting requests. Try again later."},
  };
  for (const auto& r : rows) EXPECT_EQ(friendlyProviderError(r.in), r.out) << r.name;
}

// A connector whose endpoint refuses the connection, or whose host name does not resolve, is
// reported with the unreachable sentence: the texts are those the real HTTP client gives.
TEST_F(ConnectorsTest, UnreachableEndpointThroughTheRealClient) {
  // A closed loopback port; one whose digits hold no status marker ("401", "403", "429"), since
  // the client's text names the URL.
  std::string port;
  do {
    port = std::to_string(tarnwick::testing::FreePort());
  } while (port.find("401") != std::string::npos || port.find("403") != std::string::npos ||
           port.find("429") != std::string::npos);
  // A closed port whose digits hold "401": the client's texts name it, and it still reads as an
  // endpoint not reached, as does a host name holding "rate".
  std::string marked_port;
  for (int p = 40100; p < 40200 && marked_port.empty(); ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) marked_port = std::to_string(p);
    ::close(fd);
  }
  ASSERT_FALSE(marked_port.empty());
  const struct {
    std::string name, health_url;
  } rows[] = {
      {"refused", "https://127.0.0.1:" + port + "/health"},
      {"unresolvable", "https://ca.tarnwick-test.invalid/health"},
      {"refused-marked", "https://127.0.0.1:" + marked_port + "/health"},
      {"unresolvable-marked", "https://rate.tarnwick-test.invalid/health"},
  };
  for (const auto& row : rows) {
    ca::genericrest::Config g;
    g.Name = row.name;
    g.RequestURL = g.StatusURL = g.DownloadURL = row.health_url;
    g.HealthURL = row.health_url;
    g.RequestIDField = g.StatusField = "id";
    auto p = ca::genericrest::New(g, std::make_shared<base::HttpClient>(30s));
    ASSERT_TRUE(p) << p.error().text();
    srv_.Providers[row.name] = ca::Monitor(*p, srv_.ProviderHealthPath, clock_);
  }
  handler_ = nullptr;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Serve("organisation_admin", "POST", "/api/admin/connectors/test",
                   R"({"name":")" + row.name + R"("})");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(Member(r, "message"), "The certificate authority endpoint could not be reached.")
        << r.body;
  }
}

TEST_F(ConnectorsTest, CutErrorSplitsACharacterIntoReplacement) {
  AddConnector("long", ca::ProbeOutcome{{"failed", "x", ""},
                                        base::Error(std::string(239, 'x') + "\xc3\xa9" + "yy")});
  handler_ = nullptr;
  auto r = Serve("organisation_admin", "POST", "/api/admin/connectors/test", R"({"name":"long"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Member(r, "message"), std::string(239, 'x') + "\ufffd\u2026");
}

TEST_F(ConnectorsTest, SwitchRewritesDisabledProvidersAndRestarts) {
  const struct {
    std::string before;  // disabled_providers as it stands
    std::string body;
    std::string after;
  } rows[] = {
      {R"(["godaddy",7,""])", R"({"name":" x ","enabled":false})", R"(["godaddy","x"])"},
      {R"(["x"])", R"({"name":"x","enabled":false})", R"(["x"])"},
      {R"(["x","a","x"])", R"({"name":"x","enabled":true})", R"(["a"])"},
      {R"("godaddy")", R"({"name":"x","enabled":true})", "[]"},
      {"", R"({"name":"nobody","enabled":false})", R"(["nobody"])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before + " " + row.body);
    SetConfig(
        R"({"artifact_root":"/a","control_state_path":"/c","vendor_portal":{"state_path":"/v"},)"
        R"("ldap":{"b":1.50,"a":"<&>"})" +
        (row.before.empty() ? "" : ",\"disabled_providers\":" + row.before) + "}");
    auto r = Serve("organisation_admin", "POST", "/api/admin/connectors/enabled", row.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const bool enabled = row.body.find("true") != std::string::npos;
    EXPECT_EQ(r.body, std::string(R"({"saved":true,"restarting":true,"enabled":)") +
                          (enabled ? "true" : "false") + "}\n");
    auto doc = base::json::Parse(Config());
    ASSERT_TRUE(doc);
    EXPECT_EQ(boost::json::serialize(doc->at("disabled_providers")), row.after);
  }
  // Every other member is kept as it was written: keys in order, numbers as their text.
  EXPECT_EQ(Config(),
            "{\n  \"artifact_root\": \"/a\",\n  \"control_state_path\": \"/c\",\n"
            "  \"disabled_providers\": [\n    \"nobody\"\n  ],\n"
            "  \"ldap\": {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": 1.50\n  },\n"
            "  \"vendor_portal\": {\n    \"state_path\": \"/v\"\n  }\n}\n");
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu_);
      if (exits_.size() == std::size(rows)) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(exits_, std::vector<int>(std::size(rows), 1));
}

TEST_F(ConnectorsTest, SwitchWithUnreadableConfiguration) {
  SetConfig("[1]");
  RunTable({{"organisation_admin", "POST", "/api/admin/connectors/enabled",
             R"({"name":"x","enabled":true})", 500, "configuration_invalid"}});
  ASSERT_EQ(::unlink(srv_.ConfigPath.c_str()), 0);
  RunTable({{"organisation_admin", "POST", "/api/admin/connectors/enabled",
             R"({"name":"x","enabled":true})", 500, "configuration_unavailable"}});
}

// A TCP peer that accepts connections and never sends a byte.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
  }
  int port() const { return port_; }
  bool WaitForConnection() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return !accepted_.empty(); });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> accepted_;
};

// Passes the probe on and keeps the error that ended it.
class ProbeSpy final : public ca::Provider, public ca::HealthProber {
 public:
  explicit ProbeSpy(std::shared_ptr<ca::Provider> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Download(const base::Context& c, const std::string& id) override {
    return inner_->Download(c, id);
  }
  std::string Name() const override { return inner_->Name(); }
  base::Result<std::string> Request(const base::Context& c, const ca::Request& r) override {
    return inner_->Request(c, r);
  }
  base::Result<std::string> Status(const base::Context& c, const std::string& id) override {
    return inner_->Status(c, id);
  }
  ca::ProbeOutcome Probe(const base::Context& ctx) override {
    auto out = ca::AsHealthProber(inner_)->Probe(ctx);
    ended.set_value(out.ok() ? base::ErrorKind{} : out.error.error().kind());
    return out;
  }
  std::promise<base::ErrorKind> ended;

 private:
  std::shared_ptr<ca::Provider> inner_;
};

// The probe runs on the request's context: when the client goes away while the certificate
// authority never answers, the probe ends by cancellation, not at its 20-second deadline.
TEST_F(ConnectorsTest, ProbeEndsWhenTheClientDisconnects) {
  SilentPeer peer;
  ca::genericrest::Config g;
  g.Name = "silent";
  g.RequestURL = g.StatusURL = g.DownloadURL = "https://127.0.0.1:1/x";
  g.HealthURL = "https://127.0.0.1:" + std::to_string(peer.port()) + "/health";
  g.RequestIDField = g.StatusField = "id";
  auto inner = ca::genericrest::New(g, std::make_shared<base::HttpClient>(60s));
  ASSERT_TRUE(inner) << inner.error().text();
  auto spy = std::make_shared<ProbeSpy>(*inner);
  srv_.Providers["silent"] = ca::Monitor(spy, srv_.ProviderHealthPath, clock_);

  base::http::Server server(srv_.Handler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] {
    base::Discard(server.Serve(), "the server is stopped by the test; its end is not under test");
  });
  {
    const std::string body = R"({"name":"silent"})";
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port());
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string raw =
        "POST /api/admin/connectors/test HTTP/1.1\r\nHost: t\r\n"
        "Authorization: Bearer organisation_admin-1.secret-organisation_admin-1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(c, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    ASSERT_TRUE(peer.WaitForConnection());  // the probe is waiting on the silent peer
    ::close(c);                             // and the client goes away
  }
  auto ended = spy->ended.get_future();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::ErrorKind::kCancelled);
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
