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
      // The subject fields go into the organisation's CSRs: no control character, a bounded
      // length.
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GB","master_domains":["corp.test"],"locality":")" +
           std::string(5000, 'l') + R"(\nOU=x"})",
       400, "profile_invalid"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GB","master_domains":["corp.test"],"locality":")" +
           std::string(201, 'l') + R"("})",
       400, "profile_invalid"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GB","master_domains":["corp.test"],)"
       R"("organisational_unit":"IT\u0085x"})",
       400, "profile_invalid"},
      {"organisation_admin", "POST", "/api/admin/organisation-profile",
       R"({"name":"X","country":"GB","master_domains":["corp.test"],"province":"a\u0000b"})", 400,
       "profile_invalid"},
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

// A master domain at, below or above one that another organisation holds is refused, and the
// stored profile stays as it was.
TEST_F(OrganisationProfileTest, AnotherOrganisationsMasterDomainIsRefused) {
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.organisations[1].master_domains = {"corp.test"};
    return {};
  }));
  const struct {
    std::string domain;
    int status;
  } rows[] = {
      {"corp.test", 409},     {" Corp.TEST. ", 409}, {"shop.corp.test", 409},
      {"a.b.corp.test", 409}, {"badcorp.test", 200}, {"corp.test.example", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.domain);
    auto r = Serve("organisation_admin", "POST", "/api/admin/organisation-profile",
                   R"({"name":"X","country":"GB","master_domains":[")" + row.domain + R"("]})");
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 409) {
      EXPECT_EQ(Member(r, "code"), "domain_taken");
      EXPECT_EQ(srv_.Store->Snapshot()->organisations[0].name, "Example Org");
    }
  }
  // The other way round: an organisation whose domain lies above a saved one's.
  auto r = Serve("organisation_admin", "POST", "/api/admin/organisation-profile",
                 R"({"name":"X","country":"GB","master_domains":["shop.other.test"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.organisations[1].master_domains = {};
    return {};
  }));
  AddIdentity("admin-2", "organisation_admin", {.organisation = "org-2"});
  r = Call("admin-2", "POST", "/api/admin/organisation-profile",
           R"({"name":"Other","country":"GB","master_domains":["other.test"]})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Member(r, "code"), "domain_taken");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
