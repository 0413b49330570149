#include "src/httpapi/policies.h"

#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

class PoliciesTest : public APIHarness {
 protected:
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

  auto created = Serve("organisation_admin", "POST", "/api/admin/policies",
                       R"({"id":"mine","owner_id":"org-2","name":" Web ","enabled":false})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(Member(created, "enabled"), "true");
  EXPECT_EQ(Member(created, "owner_id"), kOrg);
  EXPECT_EQ(Member(created, "name"), "Web");
  EXPECT_EQ(Member(created, "id").rfind("policy-", 0), 0u);
}

TEST_F(PoliciesTest, CountsTogglesAndDeletes) {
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

  RunTable({
      {"organisation_admin", "POST", "/api/admin/policies/" + id, "", 404, "not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/" + id + "/Toggle", "", 404, "not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/policy-other/toggle", "", 404,
       "policy_not_found"},
      {"organisation_admin", "POST", "/api/admin/policies/" + id + "/toggle", "", 200, ""},
  });
  auto off = Body(Serve("read_only", "GET", "/api/admin/policies")).at("policies").at(0);
  EXPECT_EQ(off.at("enabled"), false);
  EXPECT_EQ(off.at("matching"), 0);
  auto on = Serve("organisation_admin", "POST", "/api/admin/policies/" + id + "/toggle");
  EXPECT_EQ(Member(on, "enabled"), "true");

  auto gone = Serve("organisation_admin", "POST", "/api/admin/policies/" + id + "/delete");
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  EXPECT_EQ(Serve("read_only", "GET", "/api/admin/policies").body, "{\"policies\":[]}\n");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
