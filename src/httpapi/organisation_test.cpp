#include "src/httpapi/organisation.h"

#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

TEST(MasterDomain, NamesWithinTheDomain) {
  struct Row {
    std::string name;
    std::vector<std::string> domains;
    bool within;
  };
  for (const Row& r : std::vector<Row>{
           {"shop.Corp.test.", {"corp.test"}, true},
           {"corp.test", {" CORP.test. "}, true},
           {"*.corp.test", {"corp.test"}, true},
           {"badcorp.test", {"corp.test"}, false},
           {"corp.test", {"shop.corp.test"}, false},
           {"corp.test.evil", {"corp.test"}, false},
           {"corp.test", {}, false},
       })
    EXPECT_EQ(withinMasterDomain(r.name, r.domains), r.within) << r.name;
}

class OrganisationProfileTest : public APIHarness {};

TEST_F(OrganisationProfileTest, RolesBodiesAndRules) {
  const std::string good =
      R"({"name":" Example Ltd ","country":" gb ","master_domains":[" Corp.TEST. "]})";
  RunTable({
      {"", "GET", "/api/admin/organisation-profile", "", 401, "unauthorized"},
      {"vendor", "GET", "/api/admin/organisation-profile", "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/organisation-profile", "", 200, ""},
      {"operator", "POST", "/api/admin/organisation-profile", good, 403, "admin_required"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile", R"({"nope":1})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile", std::string(65537, ' '),
       400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GBR","master_domains":["corp.test"]})", 400, "profile_incomplete"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GB","master_domains":["a.test","b.test"]})", 400,
       "profile_incomplete"},
      // Country: two capital letters A to Z, or every CSR of the organisation fails.
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"1@","master_domains":["corp.test"]})", 400, "profile_incomplete"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile", good, 200, ""},
  });
  for (const char* bad : {"localhost", "*.corp.test", "corp.test/x", " ", "bad_name.test"}) {
    auto r = Serve("organisation_admin", "POST", "/api/admin/organisation-profile",
                   std::string(R"({"name":"X","country":"GB","master_domains":[")") + bad + "\"]}");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Member(r, "code"), "domain_invalid") << bad;
  }
  auto saved = Serve("read_only", "GET", "/api/admin/organisation-profile");
  EXPECT_EQ(saved.body,
            R"({"id":"org-1","name":"Example Ltd","country":"GB","master_domains":["corp.test"]})"
            "\n");
}

// HEAD is served by the GET route and must never take the replacing path.
TEST_F(OrganisationProfileTest, HeadDoesNotReplaceTheProfile) {
  auto r = Serve("organisation_admin", "HEAD", "/api/admin/organisation-profile",
                 R"({"name":"Evil","country":"GB","master_domains":["evil.test"]})");
  EXPECT_EQ(r.status, 200);
  auto snapshot = srv_.Store->Snapshot();
  EXPECT_EQ(snapshot->organisations[0].name, "Example Org");
}

TEST_F(OrganisationProfileTest, MissingOrganisationIsNotFoundEvenWithABadBody) {
  AddIdentity("admin-x", "organisation_admin", {.organisation = "org-missing"});
  base::http::Headers h;
  h.Add("Authorization", "Bearer admin-x.secret-admin-x");
  handler_ = srv_.Handler();
  base::http::Request req("POST", "/api/admin/organisation-profile", h, "not json");
  req.SetRemote("127.0.0.1", 1);
  base::http::Response resp;
  handler_(req, resp);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(Member(resp, "code"), "organisation_missing");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
