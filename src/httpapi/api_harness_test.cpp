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

}  // namespace
}  // namespace tarnwick::httpapi::testing
