/*
 * Tests the policy endpoints through the API harness, from the role checks to the stored result.
 * One test covers refusals, the fields the server sets itself and the journal entry; the other
 * follows a policy through counting, switching off and on, and deletion. Times and ids can be
 * compared exactly because the first test sets the clock.
 */
#include "src/httpapi/policies.h"

#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

class PoliciesTest : public APIHarness {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with whatever id the reply holds.
  std::string CreatePolicy(const std::string& body) {
    auto r = Serve("organisation_admin", "POST", "/api/admin/policies", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return Member(r, "id");
  }
};

TEST_F(PoliciesTest, RolesBodiesAndNormalisation) {
  RunTable({
      {"vendor", "GET", "/api/admin/policies", "", 403, "staff_required"},
      {"operator", "GET", "/api/admin/policies", "", 200, ""},
      {"operator", "POST", "/api/admin/policies", R"({"name":"x"})", 403, "administrator_required"},
      {"operator", "POST", "/api/admin/policies/p/toggle", "", 403, "administrator_required"},
      {"organisation_admin", "POST", "/api/admin/policies", R"({"nom":"x"})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/policies", R"({"name":"  "})", 400,
       "policy_invalid"},
      {"organisation_admin", "POST", "/api/admin/policies",
       R"({"name":"x","min_renewal_before_days":3651})", 400, "policy_invalid"},
      {"organisation_admin", "POST", "/api/admin/policies",
       R"({"name":"x","allowed_deployment_owners":["vendor"]})", 400, "policy_invalid"},
  });
  auto r = Serve("organisation_admin", "POST", "/api/admin/policies",
                 R"({"name":"x","allowed_deployment_owners":["vendor"]})");
  EXPECT_EQ(Member(r, "message"), R"(invalid deployment owner "vendor")");

  EXPECT_TRUE(Journal().empty());  // refusals are not journalled

  // 1760000000 seconds and 5 nanoseconds give 2025-10-09T08:53:20.000000005Z, and the same moment
  // appears in the policy's id.
  clock_->Set(base::Time::FromUnix(1760000000, 5));
  // The body tries to choose the id, the owner and a disabled state. All three must be ignored,
  // and the name must lose its spaces.
  auto created = Serve("organisation_admin", "POST", "/api/admin/policies",
                       R"({"id":"mine","owner_id":"org-2","name":" Web ","enabled":false})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(Member(created, "enabled"), "true");
  EXPECT_EQ(Member(created, "owner_id"), kOrg);
  EXPECT_EQ(Member(created, "name"), "Web");
  EXPECT_EQ(Member(created, "id"), "policy-20251009T085320.000000005");
  EXPECT_EQ(Member(created, "created_at"), "2025-10-09T08:53:20.000000005Z");
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  // "policy" appears twice in the event id because "event-policy-" is put before an id that
  // already starts with "policy-".
  EXPECT_EQ(boost::json::serialize(journal[0]),
            R"({"id":"event-policy-policy-20251009T085320.000000005","owner_id":"org-1",)"
            R"("type":"policy.created","at":"2025-10-09T08:53:20.000000005Z",)"
            R"("data":{"actor":"organisation_admin-1@example.com","policy":"Web"}})");
}

TEST_F(PoliciesTest, CountsTogglesAndDeletes) {
  // Both certificates carry the tag "web", so the policy selects both. Only b renews
  // automatically, so a fails the policy: 2 matching, 1 non-compliant.
  model::Certificate a, b;
  a.id = "cert-a";
  a.owner_id = kOrg;
  a.common_name = "a.corp.test";
  a.tags = {"web"};
  a.renewal_mode = "approval";
  b = a;
  b.id = "cert-b";
  b.common_name = "b.corp.test";
  b.renewal_mode = "automatic";
  ASSERT_TRUE(repo_->CreateCertificate({}, a));
  ASSERT_TRUE(repo_->CreateCertificate({}, b));
  const std::string id =
      CreatePolicy(R"({"name":"Auto","match_tags":["web"],"require_automatic_renewal":true})");

  auto listed = Body(Serve("read_only", "GET", "/api/admin/policies"));
  const auto& row = listed.at("policies").at(0).as_object();
  EXPECT_EQ(row.at("matching"), 2);
  EXPECT_EQ(row.at("non_compliant"), 1);

  // The first three rows must leave the policy unchanged: no action, wrong letter case, unknown
  // id. The last one switches it off for the checks that follow.
  RunTable({
      {"organisation_admin", "POST", "/api/admin/policies/" + id, "", 404, "not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/" + id + "/Toggle", "", 404, "not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/policy-other/toggle", "", 404,
       "policy_not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/" + id + "/toggle", "", 200, ""},
  });
  auto off = Body(Serve("read_only", "GET", "/api/admin/policies")).at("policies").at(0);
  EXPECT_EQ(off.at("enabled"), false);
  // A disabled policy matches no certificate, so the count falls from 2 to 0 although the
  // certificates have not changed.
  EXPECT_EQ(off.at("matching"), 0);
  auto on = Serve("organisation_admin", "POST", "/api/admin/policies/" + id + "/toggle");
  EXPECT_EQ(Member(on, "enabled"), "true");

  auto gone = Serve("organisation_admin", "POST", "/api/admin/policies/" + id + "/delete");
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  EXPECT_EQ(Serve("read_only", "GET", "/api/admin/policies").body, "{\"policies\":[]}\n");
  // Only the creation is journalled: switching and deleting write no event.
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].at("type"), "policy.created");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
