/*
 * These tests drive the identity middleware directly, without a network, against a real identity
 * store in a temporary directory and a fake clock. Run pushes one request through withIdentity and
 * keeps the caller that the inner handler saw in caller_, so an empty caller_ means the request
 * was stopped before the handler. The tests then compare the response, caller_ and the audit
 * events in the store's snapshot. The fixture's three identities stand for the three ways in:
 * staff-1 by key, admin-1 by session cookie, and vend-1 by key plus an approved source address.
 */
#include <gtest/gtest.h>

#include "src/base/strings.h"
#include "src/httpapi/server.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {
namespace {

using base::http::Headers;

// The nanoseconds matter, because the expected audit id carries all nine digits:
// 10:15:02.123456789 becomes "20250301T101502.123456789".
const base::Time kNow = base::Time::FromCivil(2025, 3, 1, 10, 15, 2, 123456789);

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = identity::Store::OpenStore(dir_ / "identity-state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    // The server shares this clock object with the fixture, so moving clock_ in a test moves the
    // server's time as well.
    srv_.Now = clock_;
    srv_.TrustedProxyCIDRs = {"10.0.0.0/8"};
    ASSERT_TRUE(srv_.Store->Update([](identity::State& s) {
      s.vendors.push_back({.id = "ven-1", .name = "Acme", .enabled = true});
      s.identities.push_back({.id = "staff-1",
                              .organisation_id = "org-1",
                              .email = "ops@example.com",
                              .role = "operator",
                              .key_id = "kops",
                              .key_sha256 = identity::HashAPIKey("secret-ops"),
                              .enabled = true});
      // This identity has no key, so it can sign in only with the session created below.
      s.identities.push_back({.id = "admin-1",
                              .organisation_id = "org-1",
                              .email = "admin@example.com",
                              .role = "organisation_admin",
                              .enabled = true});
      s.identities.push_back({.id = "vend-1",
                              .vendor_id = "ven-1",
                              .organisation_id = "org-1",
                              .email = "v@acme.example",
                              .role = "vendor",
                              .key_id = "kven",
                              .key_sha256 = identity::HashAPIKey("secret-ven"),
                              .enabled = true});
      // The list holds an entry that is no network and one padded with spaces. The vendor tests
      // pass only if the first is skipped without spoiling the rest and the second is trimmed
      // before it is parsed.
      s.assignments.push_back({.id = "asg-1",
                               .organisation_id = "org-1",
                               .vendor_id = "ven-1",
                               .allowed_cidrs = {"junk", " 198.51.100.0/24 "},
                               .enabled = true});
      return base::Status{};
    }));
    // The session starts at kNow and lasts eight hours, far longer than the two minutes by which a
    // test moves the clock, so it never expires here.
    auto session = srv_.Store->CreateSession("admin-1", std::chrono::hours(8), kNow);
    ASSERT_TRUE(session);
    admin_cookie_ = "tarnwick_session=" + session->token;
  }

  // Runs one request through withIdentity around a handler that records its caller and answers
  // `status` (0: writes a body without setting a status).
  Response Run(std::string method, std::vector<std::string> headers, std::string peer = "127.0.0.1",
               int status = 200) {
    Headers h;
    for (auto& line : headers) {
      // The split is at the first colon, so a value may contain further colons, but each line
      // passed in needs at least one.
      auto colon = line.find(':');
      h.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    // The path is percent-encoded on purpose: the audit test expects the decoded form,
    // "/api/admin/things/x y".
    Request req(std::move(method), "/api/admin/things/x%20y", h);
    req.SetRemote(std::move(peer), 4000);
    Response resp;
    // Clearing the caller first keeps one from an earlier Run from passing for this request's
    // caller.
    caller_.reset();
    auto handler = srv_.withIdentity([&](Request&, Response& w, const identity::Identity& who) {
      caller_ = who;
      // With status 0 the response keeps its default status, which the audit test expects to be
      // recorded as 200.
      if (status != 0) w.status = status;
      w.Write("{}");
    });
    handler(req, resp);
    return resp;
  }
  size_t AuditCount() const { return srv_.Store->Snapshot()->audit_events.size(); }

  testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  Server srv_;
  std::string admin_cookie_;
  std::optional<identity::Identity> caller_;
};

TEST_F(MiddlewareTest, WithoutCallerAnswers401AndAuditsNothing) {
  auto r = Run("POST", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"code\":\"unauthorized\",\"message\":\"authentication required\"}\n");
  EXPECT_FALSE(caller_);
  // A cookie that matches no session gets its own message, while the wrong key further down is
  // answered just like a request without credentials.
  r = Run("POST", {"Cookie: tarnwick_session=bogus"});
  EXPECT_EQ(r.body, "{\"code\":\"unauthorized\",\"message\":\"invalid or expired session\"}\n");
  r = Run("POST", {"Authorization: Bearer kops.wrong"});
  EXPECT_EQ(r.body, "{\"code\":\"unauthorized\",\"message\":\"authentication required\"}\n");
  // The refused requests were POSTs, a method that is audited once a caller is known, so the zero
  // shows that a refusal leaves no event.
  EXPECT_EQ(AuditCount(), 0u);
}

TEST_F(MiddlewareTest, KeyWinsOverCookieAndBadKeyFallsBack) {
  // The cookie alone would be refused, so reaching the handler as staff-1 proves that the valid
  // key was used and the cookie did not matter.
  Run("GET", {"Authorization: Bearer kops.secret-ops", "Cookie: tarnwick_session=bogus"});
  ASSERT_TRUE(caller_);
  EXPECT_EQ(caller_->id, "staff-1");
  // A wrong key does not end the request: the cookie is tried next and admin-1 is the caller.
  Run("GET", {"Authorization: Bearer kops.nope", "Cookie: " + admin_cookie_});
  ASSERT_TRUE(caller_);
  EXPECT_EQ(caller_->id, "admin-1");
  EXPECT_EQ(AuditCount(), 0u);  // GET is never audited
  Run("HEAD", {"Cookie: " + admin_cookie_});
  Run("OPTIONS", {"Cookie: " + admin_cookie_});
  EXPECT_EQ(AuditCount(), 0u);
}

// A signed-in request records the session's time of use in the identity state itself, without
// copying it: the middleware holds no snapshot of the state while the session is checked.
TEST_F(MiddlewareTest, SessionCheckRecordsItsUseInPlace) {
  for (std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The clock moves before each request, so the time of use must be written anew to equal Now()
    // and cannot be left from the round before.
    clock_->Advance(std::chrono::minutes(1));
    // Only the address is kept and the temporary snapshot is released at once. Holding the
    // snapshot here would make the test itself a reader of the state during the request.
    const identity::State* before = srv_.Store->Snapshot().get();
    Run(method, {"Cookie: " + admin_cookie_, "Authorization: Basic eDp5"});
    ASSERT_TRUE(caller_);
    EXPECT_EQ(caller_->id, "admin-1");
    auto after = srv_.Store->Snapshot();
    // The address is compared for GET only, because a POST also appends an audit event, which is a
    // separate change to the state.
    if (method == "GET") EXPECT_EQ(after.get(), before);
    EXPECT_EQ(after->sessions[0].last_used_at, clock_->Now());
  }
}

TEST_F(MiddlewareTest, AuditsMutatingRequests) {
  // `status` is what the handler sets and `audited` what the event must record. They differ only
  // for 0, which is recorded as 200.
  struct Case {
    int status;
    int audited;
    std::string outcome, detail;
  } cases[] = {
      {202, 202, "succeeded", "Accepted"},
      {403, 403, "failed", "Forbidden"},
      {0, 200, "succeeded", "OK"},
      {599, 599, "failed", ""},
  };
  // Each row reads the newest event. 202 gives "succeeded" and "Accepted", 403 gives "failed" and
  // "Forbidden", and 599, which has no standard reason phrase, leaves the detail empty.
  for (const auto& c : cases) {
    Run("POST", {"Authorization: Bearer kops.secret-ops"}, "127.0.0.1", c.status);
    auto snap = srv_.Store->Snapshot();
    ASSERT_FALSE(snap->audit_events.empty());
    const auto& e = snap->audit_events.back();
    // The clock stands still, so all four events carry this same id. The final count of four shows
    // that events with equal ids are all kept.
    EXPECT_EQ(e.id, "audit-api-20250301T101502.123456789");
    EXPECT_EQ(e.organisation_id, "org-1");
    EXPECT_EQ(e.identity_id, "staff-1");
    EXPECT_EQ(e.actor_email, "ops@example.com");
    EXPECT_EQ(e.actor_role, "operator");
    EXPECT_EQ(e.type, "api.post");
    EXPECT_EQ(e.outcome, c.outcome) << c.status;
    EXPECT_EQ(e.detail, c.detail) << c.status;
    EXPECT_EQ(e.resource, "/api/admin/things/x y");
    EXPECT_EQ(e.source_ip, "127.0.0.1");
    EXPECT_EQ(e.at, kNow);
    EXPECT_EQ(e.data.at("method"), boost::json::value("POST"));
    EXPECT_EQ(e.data.at("path"), boost::json::value("/api/admin/things/x y"));
    EXPECT_EQ(e.data.at("status"), boost::json::value(c.audited));
  }
  EXPECT_EQ(AuditCount(), 4u);
}

TEST_F(MiddlewareTest, VendorMustComeFromAnApprovedNetwork) {
  const std::string key = "Authorization: Bearer kven.secret-ven";
  // Direct from an approved address.
  auto r = Run("GET", {key}, "198.51.100.20");
  EXPECT_EQ(r.status, 200);
  // Behind the trusted proxy, the forwarded address decides.
  r = Run("GET", {key, "X-Forwarded-For: 203.0.113.1, 198.51.100.20"}, "10.0.0.5");
  EXPECT_EQ(r.status, 200);
  // Not approved, or unknown.
  const std::string denied =
      "{\"code\":\"source_ip_denied\",\"message\":\"vendor access is unavailable from this "
      "source address\"}\n";
  // The first row has no forwarded header, so the proxy's own address is judged and is not in the
  // approved network. The third row's address would be approved without its port, but with ":80"
  // it does not count as an address. The last row has no peer address at all.
  for (auto [peer, xff] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.5", ""},
           {"203.0.113.9", "198.51.100.20"},  // untrusted peer: header ignored
           {"10.0.0.5", "198.51.100.20:80"},
           {"", ""}}) {
    std::vector<std::string> headers = {key};
    if (!xff.empty()) headers.push_back("X-Forwarded-For: " + xff);
    caller_.reset();
    r = Run("POST", headers, peer);
    EXPECT_EQ(r.status, 403) << peer << " " << xff;
    EXPECT_EQ(r.body, denied);
    EXPECT_FALSE(caller_);
  }
  // A vendor refused for its address leaves no audit event, although the requests were POSTs with
  // a valid key.
  EXPECT_EQ(AuditCount(), 0u);
  // Staff are never checked.
  EXPECT_EQ(Run("GET", {"Authorization: Bearer kops.secret-ops"}, "203.0.113.9").status, 200);
}

TEST_F(MiddlewareTest, VendorAssignmentRules) {
  // Index 2 is vend-1, the third identity added in SetUp, so the order there matters.
  identity::Identity who = srv_.Store->Snapshot()->identities[2];
  auto ip = IPAddress::Parse("198.51.100.1");
  EXPECT_TRUE(srv_.vendorSourceAllowed(ip, who));
  // An address that could not be determined is refused and does not skip the check.
  EXPECT_FALSE(srv_.vendorSourceAllowed(std::nullopt, who));
  identity::Identity elsewhere = who;
  // The assignment belongs to org-1, so the same vendor from the same address gets nothing in
  // org-2.
  elsewhere.organisation_id = "org-2";
  EXPECT_FALSE(srv_.vendorSourceAllowed(ip, elsewhere));
  // Expiry: strictly later than now; the zero time never expires.
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) {
    // Expiry equal to the current time already counts as expired; one second later, further down,
    // is valid again.
    s.assignments[0].expires_at = kNow;
    return base::Status{};
  }));
  EXPECT_FALSE(srv_.vendorSourceAllowed(ip, who));
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) {
    s.assignments[0].expires_at = kNow.Add(std::chrono::seconds(1));
    return base::Status{};
  }));
  EXPECT_TRUE(srv_.vendorSourceAllowed(ip, who));
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) {
    // The expiry set just before is still in the future, so only the disabled flag can cause this
    // refusal.
    s.assignments[0].enabled = false;
    return base::Status{};
  }));
  EXPECT_FALSE(srv_.vendorSourceAllowed(ip, who));
}

}  // namespace
}  // namespace tarnwick::httpapi
