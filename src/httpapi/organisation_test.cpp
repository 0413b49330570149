#include "src/httpapi/organisation.h"

#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

constexpr const char* kProfile = "/api/admin/organisation-profile";
constexpr const char* kGood =
    R"({"name":" Example Ltd ","organisational_unit":" IT ","locality":"Leeds","province":"West Yorkshire","country":" gb ","master_domains":[" Corp.TEST. "]})";

class OrganisationAPI : public APIHarness {
 protected:
  vendor::Organisation Stored(const std::string& id = kOrg) {
    for (const auto& o : srv_.Store->Snapshot()->organisations)
      if (o.id == id) return o;
    return {};
  }
  std::string WithDomains(const std::string& domains, const std::string& country = "GB") {
    return R"({"name":"Example","country":")" + country + R"(","master_domains":)" + domains + "}";
  }
};

TEST_F(OrganisationAPI, SaveNormalisesAndReplacesWhole) {
  auto r = Serve("organisation_admin", "POST", kProfile, kGood);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"id\":\"org-1\",\"name\":\"Example Ltd\",\"organisational_unit\":\"IT\","
            "\"locality\":\"Leeds\",\"province\":\"West Yorkshire\",\"country\":\"GB\","
            "\"master_domains\":[\"corp.test\"]}\n");
  EXPECT_EQ(Stored().master_domains, std::vector<std::string>{"corp.test"});
  EXPECT_EQ(Serve("read_only", "GET", kProfile).body, r.body);

  // A body without the unit clears it; a body id of another organisation is ignored.
  auto again =
      Serve("organisation_admin", "POST", kProfile,
            R"({"id":"org-2","name":"Example","country":"GB","master_domains":["corp.test"]})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Stored().organisational_unit, "");
  EXPECT_EQ(Stored().name, "Example");
  EXPECT_EQ(Stored("org-2").name, "Other Org");
  EXPECT_EQ(Stored("org-2").country, "");
}

TEST_F(OrganisationAPI, RolesAndRefusals) {
  ASSERT_EQ(Serve("organisation_admin", "POST", kProfile, kGood).status, 200);
  const vendor::Organisation before = Stored();
  RunTable({
      {"vendor", "GET", kProfile, "", 403, "staff_required"},
      {"operator", "GET", kProfile, "", 200, ""},
      {"read_only", "GET", kProfile, "", 200, ""},
      {"operator", "POST", kProfile, kGood, 403, "admin_required"},
      {"read_only", "POST", kProfile, kGood, 403, "admin_required"},
      {"organisation_admin", "POST", kProfile, "not json", 400, "invalid_request"},
      {"organisation_admin", "POST", kProfile, R"({"name":"x","extra":1})", 400, "invalid_request"},
      {"organisation_admin", "POST", kProfile, R"({"name":1})", 400, "invalid_request"},
      {"organisation_admin", "POST", kProfile, R"({"name":")" + std::string(65536, 'x') + R"("})",
       400, "invalid_request"},
      {"organisation_admin", "POST", kProfile, R"({"country":"GB","master_domains":["corp.test"]})",
       400, "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test"])", "GBR"), 400,
       "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test"])", ""), 400,
       "profile_incomplete"},
      // Two bytes that no CSR subject can carry as a country.
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test"])", "1@"), 400,
       "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test"])", "\u00e9"), 400,
       "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains("[]"), 400, "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["a.test","b.test"])"), 400,
       "profile_incomplete"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["localhost"])"), 400,
       "domain_invalid"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["*.corp.test"])"), 400,
       "domain_invalid"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test/x"])"), 400,
       "domain_invalid"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"([" "])"), 400, "domain_invalid"},
      // Not DNS names, though free of blanks, "/" and "*".
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp..test"])"), 400,
       "domain_invalid"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["-corp.test"])"), 400,
       "domain_invalid"},
      {"organisation_admin", "POST", kProfile, WithDomains(R"(["corp.test;x"])"), 400,
       "domain_invalid"},
  });
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Member(Serve("organisation_admin", "POST", kProfile, "x"), "message"),
            "invalid organisation profile");
  EXPECT_EQ(
      Member(Serve("organisation_admin", "POST", kProfile, WithDomains(R"(["x"])")), "message"),
      "master domains must be valid DNS names");
}

TEST_F(OrganisationAPI, HeadReadsLikeGet) {
  ASSERT_EQ(Serve("organisation_admin", "POST", kProfile, kGood).status, 200);
  const vendor::Organisation before = Stored();
  size_t audit = srv_.Store->Snapshot()->audit_events.size();
  for (std::string role : {"organisation_admin", "read_only"}) {
    auto r = Serve(role, "HEAD", kProfile,
                   R"({"name":"Replaced","country":"US","master_domains":["evil.test"]})");
    EXPECT_EQ(r.status, 200) << role << " " << r.body;
  }
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(srv_.Store->Snapshot()->audit_events.size(), audit);
}

TEST_F(OrganisationAPI, MissingOrganisation) {
  AddIdentity("stray-admin", "organisation_admin", "org-gone");
  const std::vector<std::string> auth = {"Authorization: Bearer stray-admin.secret-stray-admin"};
  auto get = Serve("", "GET", kProfile, "", auth);
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(Member(get, "code"), "organisation_missing");
  EXPECT_EQ(Member(get, "message"), "organisation was not found");
  auto post = Serve("", "POST", kProfile, "not json", auth);
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(Member(post, "code"), "organisation_missing");
}

TEST(WithinMasterDomain, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> domains;
    bool want;
  } cases[] = {
      {"shop.Corp.test.", {"corp.test"}, true},
      {"corp.test", {" CORP.test. "}, true},
      {"*.corp.test", {"corp.test"}, true},
      {"a.b.corp.test", {"other.test", "corp.test"}, true},
      {"badcorp.test", {"corp.test"}, false},
      {"corp.test", {"shop.corp.test"}, false},
      {"corp.test", {}, false},
      {"test", {"corp.test"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(withinMasterDomain(c.name, c.domains), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
