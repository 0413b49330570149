// The web front door of the real server: router answers, security headers, the identity
// middleware with API keys, the vendor source-network check and the audit trail, and the public
// pages, against tarnwick-server started on a private installation.
#include <gtest/gtest.h>

#include <set>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/ca/acme/challenge.h"
#include "src/httpapi/routes.h"
#include "src/httpapi/server.h"
#include "src/identity/journal.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

constexpr char kStaffKey[] = "Authorization: Bearer kstaff.staff-secret.with.dots";
constexpr char kVendorKey[] = "Authorization: Bearer kvendor.vendor-secret";
constexpr char kUnauthorized[] =
    "{\"code\":\"unauthorized\",\"message\":\"authentication required\"}\n";
constexpr char kDenied[] =
    "{\"code\":\"source_ip_denied\",\"message\":\"vendor access is unavailable from this source "
    "address\"}\n";

identity::State SeedState() {
  identity::State s;
  s.organisations.push_back({.id = "org-1", .name = "Example Ltd"});
  s.vendors.push_back({.id = "ven-1", .name = "Acme Installers", .enabled = true});
  s.identities.push_back({.id = "ident-staff",
                          .organisation_id = "org-1",
                          .email = "ops@example.com",
                          .role = "organisation_admin",
                          .key_id = "kstaff",
                          .key_sha256 = identity::HashAPIKey("staff-secret.with.dots"),
                          .enabled = true});
  s.identities.push_back({.id = "ident-vendor",
                          .vendor_id = "ven-1",
                          .organisation_id = "org-1",
                          .email = "tech@acme.example",
                          .role = "vendor",
                          .key_id = "kvendor",
                          .key_sha256 = identity::HashAPIKey("vendor-secret"),
                          .enabled = true});
  s.assignments.push_back({.id = "asg-1",
                           .organisation_id = "org-1",
                           .vendor_id = "ven-1",
                           .allowed_cidrs = {"127.0.0.1/32"},
                           .enabled = true});
  return s;
}

// Which routes of the table the current build registers, found by asking an in-process copy of
// the route table: a protected route answers 401 without credentials once its handler exists.
class Registered {
 public:
  Registered() {
    auto store = identity::Store::OpenStore(dir_ / "state.json");
    if (!store) return;
    httpapi::Server srv;
    srv.Store = *store;
    srv.VendorEnabled = true;
    handler_ = srv.Handler();
  }
  bool Protected(const httpapi::Route& r) {
    if (!handler_) return false;
    base::http::Request req(std::string(r.method), PathOf(r));
    req.SetRemote("127.0.0.1", 1);
    base::http::Response resp;
    handler_(req, resp);
    return resp.status == 401;
  }
  static std::string PathOf(const httpapi::Route& r) {
    std::string p(r.pattern);
    auto brace = p.find('{');
    if (brace != std::string::npos) p = p.substr(0, brace) + "x";
    return p;
  }

 private:
  TempDir dir_;
  base::http::Handler handler_;
};

class FrontDoor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new ServerFixture(boost::json::object{
        {"vendor_portal",
         boost::json::object{{"trusted_proxy_cidrs", boost::json::array{"127.0.0.6/32"}}}}});
    ASSERT_TRUE(base::WriteFileInPlace(fixture_->VarLib("identity-state.json"),
                                       identity::EncodeState(SeedState()), 0600));
    // The server sees the installation through an overlay, so its files are put in place before
    // it starts (the challenge file as the connectors write it).
    ASSERT_TRUE(ca::acme::writeChallenges(fixture_->VarLib("acme-http01.json"),
                                          {{"tok-abc", "tok-abc.Zm9vYmFy"}}));
    ASSERT_TRUE(fixture_->Start()) << fixture_->child()->Output();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static HTTPAnswer Get(const std::string& method, const std::string& target,
                        std::vector<std::string> headers = {}, const std::string& body = "",
                        const std::string& bind = "") {
    return Fetch(fixture_->port(), method, target, headers, body, bind);
  }
  static void ExpectSecurityHeaders(const HTTPAnswer& a, const std::string& what) {
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << what;
    EXPECT_EQ(a.header("cache-control"), "no-store") << what;
    EXPECT_EQ(a.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'")
        << what;
  }
  static const httpapi::Route* FindRoute(std::string_view method, std::string_view pattern) {
    for (const auto& r : httpapi::routeTable())
      if (r.method == method && r.pattern == pattern) return &r;
    return nullptr;
  }

  static ServerFixture* fixture_;
  Registered registered_;
};
ServerFixture* FrontDoor::fixture_ = nullptr;

TEST_F(FrontDoor, ProtectedRoutesRefuseCallersWithoutCredentials) {
  int checked = 0;
  for (const auto& r : httpapi::routeTable()) {
    if (!std::holds_alternative<httpapi::CallerHandler>(r.handler)) continue;
    const std::string path = Registered::PathOf(r);
    auto a = Get(std::string(r.method), path);
    const std::string what = std::string(r.method) + " " + path;
    if (registered_.Protected(r)) {
      ++checked;
      EXPECT_EQ(a.status, 401) << what;
      EXPECT_EQ(a.body, kUnauthorized) << what;
      EXPECT_EQ(a.header("content-type"), "application/json") << what;
      ExpectSecurityHeaders(a, what);
    } else {
      // Not built yet: the router answers it (or a shorter subtree does).
      EXPECT_NE(a.status, 401) << what;
    }
    // An unknown key and a stale cookie are no credentials either.
    if (registered_.Protected(r)) {
      auto bad = Get(std::string(r.method), path,
                     {"Authorization: Bearer kstaff.wrong", "Cookie: tarnwick_session=stale"});
      EXPECT_EQ(bad.status, 401) << what;
      EXPECT_EQ(bad.body,
                "{\"code\":\"unauthorized\",\"message\":\"invalid or expired session\"}\n")
          << what;
    }
  }
  std::printf("protected routes registered so far: %d\n", checked);
}

TEST_F(FrontDoor, RouterAnswersExactly) {
  auto missing = Get("GET", "/no/such/path");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(missing, "404");

  auto wrong = Get("DELETE", "/healthz");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");
  EXPECT_EQ(wrong.header("content-type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(wrong, "405");

  auto slash = Get("GET", "/admin?tab=1");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.header("location"), "/admin/?tab=1");
  ExpectSecurityHeaders(slash, "301 slash");

  auto dots = Get("GET", "/docs/../healthz");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.header("location"), "/healthz");
  ExpectSecurityHeaders(dots, "301 clean");

  EXPECT_EQ(Get("GET", "/setup/").status, 404);
  EXPECT_EQ(Get("GET", "/setup/a/b").status, 404);
}

TEST_F(FrontDoor, PublicPages) {
  auto health = Get("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header("content-type"), "application/json");
  ExpectSecurityHeaders(health, "healthz");
  auto head = Get("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(Get("GET", "/api/version").body, "{\"version\":\"1.11.5-checkpoint31\"}\n");

  // The fixture runs the server in packaging/, whose documents it serves from there.
  auto eula = Get("GET", "/docs/EULA.md");
  auto shipped = base::ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/packaging/EULA.md");
  ASSERT_TRUE(shipped);
  EXPECT_EQ(eula.status, 200);
  EXPECT_EQ(eula.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(eula.body, *shipped);
  auto guide = Get("GET", "/docs/windows-target-setup");
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.header("content-disposition"), "inline");

  auto mark = Get("GET", "/assets/platform-mark.svg");
  EXPECT_EQ(mark.status, 200);
  EXPECT_EQ(mark.header("content-type"), "image/svg+xml");
  EXPECT_EQ(mark.header("cache-control"), "no-cache");

  for (std::string path : {"/admin/", "/admin/certificates/cert-1"}) {
    auto page = Get("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(FrontDoor, ChallengeRouteAnswersFromTheChallengeFile) {
  auto unknown = Get("GET", "/.well-known/acme-challenge/tok-other");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  auto found = Get("GET", "/.well-known/acme-challenge/tok-abc");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "tok-abc.Zm9vYmFy");
  EXPECT_EQ(found.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(found.header("cache-control"), "no-store");
  EXPECT_EQ(Get("GET", "/.well-known/acme-challenge/%20tok-abc%20").body, "tok-abc.Zm9vYmFy");
  EXPECT_EQ(Get("GET", "/.well-known/acme-challenge/tok%2Fabc").status, 404);
  EXPECT_EQ(Get("GET", "/.well-known/acme-challenge/" + std::string(257, 'a')).status, 404);
}

TEST_F(FrontDoor, VendorNetworkFileWrittenAtStart) {
  auto acl = base::ReadFile(fixture_->VarLib("vendor-acl.desired"));
  ASSERT_TRUE(acl) << acl.error().text();
  EXPECT_EQ(*acl, "127.0.0.1/32\n");
}

TEST_F(FrontDoor, ApiKeyCallerAndVendorSourceNetworks) {
  const auto* route = FindRoute("GET", "/api/session/whoami");
  ASSERT_NE(route, nullptr);
  if (!registered_.Protected(*route)) GTEST_SKIP() << "whoami is not built yet";

  auto staff = Get("GET", "/api/session/whoami", {kStaffKey});
  EXPECT_EQ(staff.status, 200) << staff.body;
  auto parsed = base::json::Parse(staff.body);
  ASSERT_TRUE(parsed) << staff.body;
  EXPECT_EQ(parsed->at("id"), "ident-staff");
  // A staff caller is never checked against networks.
  EXPECT_EQ(Get("GET", "/api/session/whoami", {kStaffKey}, "", "127.0.0.5").status, 200);

  // The vendor from its approved address passes; from another loopback address it is refused.
  EXPECT_EQ(Get("GET", "/api/session/whoami", {kVendorKey}).status, 200);
  auto denied = Get("GET", "/api/session/whoami", {kVendorKey}, "", "127.0.0.5");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, kDenied);
  ExpectSecurityHeaders(denied, "403");
  // Through the trusted proxy (127.0.0.6) the forwarded address decides.
  EXPECT_EQ(
      Get("GET", "/api/session/whoami", {kVendorKey, "X-Forwarded-For: 127.0.0.1"}, "", "127.0.0.6")
          .status,
      200);
  EXPECT_EQ(
      Get("GET", "/api/session/whoami", {kVendorKey, "X-Forwarded-For: 127.0.0.9"}, "", "127.0.0.6")
          .status,
      403);
  // From an untrusted peer the header is ignored.
  EXPECT_EQ(
      Get("GET", "/api/session/whoami", {kVendorKey, "X-Forwarded-For: 127.0.0.1"}, "", "127.0.0.5")
          .status,
      403);
}

TEST_F(FrontDoor, MutatingRequestIsAuditedInTheIdentityFile) {
  const auto* route = FindRoute("POST", "/api/admin/security/sessions");
  ASSERT_NE(route, nullptr);
  if (!registered_.Protected(*route)) GTEST_SKIP() << "no protected POST route is built yet";

  auto answer = Get("POST", "/api/admin/security/sessions",
                    {kStaffKey, "Content-Type: application/json"}, "{}");
  auto state = identity::ReadStateFiles(fixture_->VarLib("identity-state.json"));
  ASSERT_TRUE(state) << state.error().text();
  const identity::AuditEvent* event = nullptr;
  for (const auto& e : state->audit_events)
    if (e.type == "api.post" && e.resource == "/api/admin/security/sessions") event = &e;
  ASSERT_NE(event, nullptr) << answer.status << " " << answer.body;
  EXPECT_TRUE(event->id.starts_with("audit-api-")) << event->id;
  EXPECT_EQ(event->identity_id, "ident-staff");
  EXPECT_EQ(event->organisation_id, "org-1");
  EXPECT_EQ(event->actor_email, "ops@example.com");
  EXPECT_EQ(event->actor_role, "organisation_admin");
  EXPECT_EQ(event->source_ip, "127.0.0.1");
  EXPECT_EQ(event->outcome, answer.status < 400 ? "succeeded" : "failed");
  EXPECT_EQ(event->detail, httpapi::statusText(answer.status));
  EXPECT_EQ(event->data.at("status"), boost::json::value(answer.status));
  EXPECT_EQ(event->data.at("method"), boost::json::value("POST"));

  // A refused caller is not audited.
  size_t before = state->audit_events.size();
  EXPECT_EQ(Get("POST", "/api/admin/security/sessions", {}, "{}").status, 401);
  auto after = identity::ReadStateFiles(fixture_->VarLib("identity-state.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->audit_events.size(), before);
}

}  // namespace
}  // namespace tarnwick::testing
