// The harness itself, tried on the account-security family: each role, no caller, and a body
// that the family refuses.
#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

class HarnessTest : public APIHarness {};

TEST_F(HarnessTest, RolesAndBodiesOfTheSecurityFamily) {
  RunTable({
      {"", "GET", "/api/admin/security", "", 401, "unauthorized"},
      {"vendor", "GET", "/api/admin/security", "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/security", "", 200, ""},
      {"operator", "POST", "/api/admin/security/sessions", "[1]", 400, "invalid_request"},
      {"operator", "POST", "/api/admin/security/sessions", "null", 404, "session_not_found"},
      {"organisation_admin", "POST", "/api/admin/security/sessions", R"({"all":true})", 200, ""},
  });
}

TEST_F(HarnessTest, CallersAreTheirRoles) {
  for (const char* role : {"organisation_admin", "operator", "read_only", "vendor"}) {
    auto r = Serve(role, "GET", "/api/session/whoami");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Member(r, "role"), role);
    EXPECT_EQ(Member(r, "organisation_id"), kOrg);
  }
}

// A change asked for with the session cookie must come from the server's own origin with a JSON
// body; API-key callers are not affected.
TEST_F(HarnessTest, CookieChangesRefuseOtherOriginsAndNonJSONBodies) {
  auto session = srv_.Store->CreateSession("operator-1", std::chrono::hours(1), clock_->Now());
  ASSERT_TRUE(session);
  const std::string cookie = "Cookie: tarnwick_session=" + session->token;
  const std::string path = "/api/admin/security/sessions";
  const std::string body = R"({"id":"none"})";
  struct Row {
    std::vector<std::string> headers;
    std::string code;
  };
  for (const Row& r : std::vector<Row>{
           {{cookie, "Host: tarnwick.test", "Origin: http://evil.test"}, "cross_site_request"},
           {{cookie, "Host: tarnwick.test", "Origin: http://tarnwick.test:8443"},
            "cross_site_request"},
           {{cookie, "Host: tarnwick.test", "Origin: https://tarnwick.test"}, "cross_site_request"},
           {{cookie, "Content-Length: 13", "Content-Type: text/plain"}, "content_type_invalid"},
           {{cookie, "Host: tarnwick.test", "Origin: http://tarnwick.test", "Content-Length: 13",
             "Content-Type: application/json; charset=utf-8"},
            "session_not_found"},
           {{cookie}, "session_not_found"},
       }) {
    auto resp = Serve("", "POST", path, body, r.headers);
    EXPECT_EQ(Member(resp, "code"), r.code) << r.headers.back();
  }
  auto keyed = Serve("operator", "POST", path, body, {"Origin: http://evil.test"});
  EXPECT_EQ(Member(keyed, "code"), "session_not_found");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
