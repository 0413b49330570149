// The harness itself, tried on the account-security family: each role, no caller, and a body
// that the family refuses.
#include "src/httpapi/api_harness_test.h"

#include <cctype>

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

// A body is one JSON value: anything after it but white space is refused with the route's own
// refusal of a body it cannot read, on every route that reads one (a proxy or a log in front
// might take the body to end elsewhere). The JSON literal null still counts as an empty object.
// (The target routes, which need a target store, have their rows with the target tests.)
TEST_F(HarnessTest, TrailingBytesAfterTheBodyAreRefusedOnEveryRoute) {
  const std::string after = R"({"name":"x"}garbage)";
  struct Route {
    std::string role, path, code;
  };
  const std::vector<Route> routes = {
      {"operator", "/api/admin/security/mfa/confirm", "invalid_request"},
      {"operator", "/api/admin/security/sessions", "invalid_request"},
      {"organisation_admin", "/api/admin/vendors", "invalid_request"},
      {"operator", "/api/admin/certificates", "invalid_request"},
      {"operator", "/api/admin/certificates/cert-1/classification", "invalid_request"},
      {"operator", "/api/admin/certificates/cert-1/ownership", "invalid_request"},
      {"operator", "/api/admin/certificates/cert-1/policy", "invalid_request"},
      {"operator", "/api/admin/certificates/cert-1/revoke", "invalid_request"},
      {"operator", "/api/admin/bulk-certificates", "invalid_request"},
      {"organisation_admin", "/api/admin/policies", "invalid_request"},
      {"operator", "/api/admin/schedules", "invalid_request"},
      {"organisation_admin", "/api/admin/settings", "invalid_request"},
      {"organisation_admin", "/api/admin/connectors/test", "invalid_request"},
      {"organisation_admin", "/api/admin/connectors/enabled", "invalid_request"},
      {"organisation_admin", "/api/admin/notifications", "invalid_request"},
      {"organisation_admin", "/api/admin/identity-settings", "invalid_request"},
      {"organisation_admin", "/api/admin/reports", "invalid_request"},
      {"organisation_admin", "/api/admin/administrators", "invalid_request"},
      {"organisation_admin", "/api/admin/organisation-profile", "invalid_request"},
      {"organisation_admin", "/api/admin/deployment-plugins", "invalid_request"},
      {"organisation_admin", "/api/admin/deployment-plugins/test", "invalid_request"},
      {"", "/api/vendor/activate", "invalid_request"},
      {"", "/api/vendor/activation-identity", "token_required"},
      {"vendor", "/api/vendor/generate-csr", "invalid_request"},
      {"vendor", "/api/vendor/requests", "invalid_request"},
  };
  std::vector<APICase> rows;
  for (const auto& r : routes) {
    rows.push_back({r.role, "POST", r.path, after, 400, r.code});
    rows.push_back({r.role, "POST", r.path, "{}x", 400, r.code});
    rows.push_back({r.role, "POST", r.path, "{} {}", 400, r.code});
  }
  // White space after the value is no content; null is an empty object.
  rows.push_back(
      {"operator", "POST", "/api/admin/security/sessions", "{\"all\":true} \r\n\t", 200, ""});
  rows.push_back({"organisation_admin", "POST", "/api/admin/connectors/test", "null", 404,
                  "connector_not_found"});
  RunTable(rows);
  // Nothing was stored or rewritten on the way.
  EXPECT_EQ(srv_.Store->Snapshot()->vendors.size(), 1u);
  auto config = base::ReadFile(srv_.ConfigPath);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, kConfig);
}

// No body is read two ways: an object that names a member twice, which a proxy or a log in front
// may read as the first value where the decoder took the last, is refused on every route that
// reads one with the route's own refusal of a body it cannot read; so is a record member that two
// keys fill ("mode" and "Mode"). The twice-named member is one the route reads, so that each row
// would be read as a body of that route if the decoder let it through. Nothing is stored.
TEST_F(HarnessTest, AMemberNamedTwiceIsRefusedOnEveryRoute) {
  struct Route {
    std::string role, path, code, member, value;  // value: a JSON value the member takes
    std::string rest = "";                        // other members the body needs, if any
  };
  const std::vector<Route> routes = {
      {"operator", "/api/admin/security/mfa/confirm", "invalid_request", "code", R"("123456")"},
      {"operator", "/api/admin/security/sessions", "invalid_request", "all", "true"},
      {"organisation_admin", "/api/admin/vendors", "invalid_request", "name", R"("Vendor Two")"},
      {"operator", "/api/admin/certificates", "invalid_request", "common_name",
       R"("a.example.com")"},
      {"operator", "/api/admin/certificates/cert-1/classification", "invalid_request", "tags",
       R"(["x"])"},
      {"operator", "/api/admin/certificates/cert-1/ownership", "invalid_request",
       "deployment_owner", R"("tarnwick")"},
      {"operator", "/api/admin/certificates/cert-1/policy", "invalid_request", "renewal_mode",
       R"("automatic")"},
      {"operator", "/api/admin/certificates/cert-1/revoke", "invalid_request", "reason",
       R"("superseded")"},
      {"operator", "/api/admin/bulk-certificates", "invalid_request", "mode", R"("preview")"},
      {"organisation_admin", "/api/admin/policies", "invalid_request", "name", R"("P")"},
      {"operator", "/api/admin/schedules", "invalid_request", "frequency", R"("daily")"},
      {"organisation_admin", "/api/admin/settings", "invalid_request", "provider", R"("test")"},
      {"organisation_admin", "/api/admin/connectors/test", "invalid_request", "name", R"("test")"},
      {"organisation_admin", "/api/admin/connectors/enabled", "invalid_request", "name",
       R"("test")", R"("enabled":false)"},
      {"organisation_admin", "/api/admin/notifications", "invalid_request", "provider",
       R"("smtp")"},
      {"organisation_admin", "/api/admin/identity-settings", "invalid_request", "ldap", "{}"},
      {"organisation_admin", "/api/admin/reports", "invalid_request", "name", R"("Estate")"},
      {"organisation_admin", "/api/admin/administrators", "invalid_request", "email",
       R"("new@example.com")"},
      {"organisation_admin", "/api/admin/organisation-profile", "invalid_request", "name",
       R"("Example Org")"},
      {"organisation_admin", "/api/admin/deployment-plugins", "invalid_request", "name",
       R"("my-plugin")"},
      {"organisation_admin", "/api/admin/deployment-plugins/test", "invalid_request", "name",
       R"("my-plugin")"},
      {"", "/api/vendor/activate", "invalid_request", "token", R"("t")"},
      {"", "/api/vendor/activation-identity", "token_required", "token", R"("t")"},
      {"vendor", "/api/vendor/generate-csr", "invalid_request", "common_name",
       R"("www.example.com")"},
      {"vendor", "/api/vendor/requests", "invalid_request", "assignment_id", R"("assignment-1")"},
  };
  std::vector<APICase> rows;
  for (const auto& r : routes) {
    const std::string first = "{" + (r.rest.empty() ? "" : r.rest + ",");
    const std::string m = "\"" + r.member + "\":" + r.value;
    std::string upper = r.member;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    rows.push_back({r.role, "POST", r.path, first + m + "," + m + "}", 400, r.code});
    rows.push_back({r.role, "POST", r.path, first + "\"" + upper + "\":" + r.value + "," + m + "}",
                    400, r.code});
  }
  // Deeper down: an entry of a map, a member of a nested record.
  rows.push_back({"operator", "POST", "/api/admin/certificates/cert-1/classification",
                  R"({"metadata":{"env":"a","env":"b"}})", 400, "invalid_request"});
  rows.push_back({"operator", "POST", "/api/admin/bulk-certificates",
                  R"({"operation":"renew","selector":{"tags":["a"],"tags":[]}})", 400,
                  "invalid_request"});
  // Distinct members in letter case of a map, and the same name in two objects, are no
  // repetition.
  rows.push_back({"operator", "POST", "/api/admin/bulk-certificates",
                  R"({"operation":"renew","metadata":{"env":"a"},"selector":{"metadata":)"
                  R"({"env":"a","ENV":"b"}}})",
                  200, ""});
  RunTable(rows);
  EXPECT_EQ(srv_.Store->Snapshot()->vendors.size(), 1u);
  auto config = base::ReadFile(srv_.ConfigPath);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, kConfig);
  EXPECT_FALSE(base::FileExists(srv_.ReportsPath));
  EXPECT_TRUE(repo_->ListPolicies({}, kOrg)->empty());
}

// The sign-in reads its body by the same rule: a right password followed by more text is no
// sign-in.
TEST_F(HarnessTest, SignInRefusesTrailingBytes) {
  AddIdentity("signer", "operator", {.email = "signer@example.com", .password = true});
  const std::string body =
      R"({"email":"signer@example.com","password":")" + std::string(kPassword) + R"("})";
  auto r = Call("", "POST", "/api/session/login", body + "x", "127.0.0.1",
                {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 401) << r.body;
  r = Call("", "POST", "/api/session/login", body + "\n", "127.0.0.1",
           {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.body;
  // Nor is a body with a second e-mail address or password beside the right one.
  for (const std::string& twice :
       {R"({"email":"other@example.com","email":"signer@example.com","password":")" +
            std::string(kPassword) + R"("})",
        R"({"Email":"other@example.com","email":"signer@example.com","password":")" +
            std::string(kPassword) + R"("})",
        R"({"email":"signer@example.com","password":"wrong","password":")" +
            std::string(kPassword) + R"("})"}) {
    r = Call("", "POST", "/api/session/login", twice, "127.0.0.1",
             {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 401) << twice << ": " << r.body;
  }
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
