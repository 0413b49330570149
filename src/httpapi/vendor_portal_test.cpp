// The vendor session and the server-side key and CSR generation.
#include "src/httpapi/vendor_portal.h"

#include "src/httpapi/vendor_fixture_test.h"
#include "src/keymaterial/keymaterial.h"

namespace tarnwick::httpapi {
namespace {

class VendorPortalTest : public VendorAPITest {};

TEST_F(VendorPortalTest, SessionOnlyForVendorsFromTheirNetworks) {
  struct {
    std::string as, ip;
    int status;
    std::string code;
  } rows[] = {
      {"", "127.0.0.1", 401, "unauthorized"},
      {"op", "127.0.0.1", 403, "vendor_required"},
      {"admin", "127.0.0.1", 403, "vendor_required"},
      {"ven", "10.1.2.3", 403, "source_ip_denied"},  // the middleware, before the handler
      {"ven", "127.0.0.1", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.as + " from " + row.ip);
    auto r = Call(row.as, "POST", "/api/vendor/session", "", row.ip);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(r.body, "");
      const std::string cookie = SetCookie(r, "tarnwick_session");
      EXPECT_NE(cookie.find("Max-Age=28800; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;
      auto who = Call("", "GET", "/api/vendor/whoami", "", row.ip,
                      {"Cookie: tarnwick_session=" + CookieValue(r, "tarnwick_session")});
      EXPECT_EQ(Member(who, "id"), "ven");
    } else {
      EXPECT_EQ(Code(r), row.code);
    }
  }
}

// Every vendor route against every kind of caller: the role checks come first.
TEST_F(VendorPortalTest, EveryRouteChecksItsCaller) {
  RunTable({
      {"", "POST", "/api/vendor/session", "", 401, "unauthorized"},
      {"operator", "POST", "/api/vendor/session", "", 403, "vendor_required"},
      {"vendor", "POST", "/api/vendor/session", "", 200, ""},
      {"organisation_admin", "POST", "/api/vendor/generate-csr", "{}", 403, "vendor_required"},
      {"vendor", "POST", "/api/vendor/generate-csr", "{}", 403, "assignment_denied"},
      {"vendor", "POST", "/api/vendor/generate-csr", "null", 403, "assignment_denied"},
      {"vendor", "POST", "/api/vendor/generate-csr", "[]", 400, "invalid_request"},
      {"read_only", "POST", "/api/vendor/requests", "{}", 403, "vendor_required"},
      {"vendor", "POST", "/api/vendor/requests", "{}", 400, "csr_required"},
      {"vendor", "POST", "/api/vendor/requests", std::string(70000, ' '), 400, "invalid_request"},
      {"", "GET", "/api/vendor/requests", "", 401, "unauthorized"},
      {"read_only", "GET", "/api/vendor/requests", "", 200, ""},
      {"vendor", "GET", "/api/vendor/requests", "", 200, ""},
      {"vendor", "GET", "/api/admin/vendor-requests", "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/vendor-requests", "", 200, ""},
      {"read_only", "POST", "/api/admin/vendor-requests/vreq-x/approve", "", 403,
       "operator_required"},
      {"operator", "POST", "/api/admin/vendor-requests/vreq-x/approve", "", 409, "decision_failed"},
      {"operator", "POST", "/api/admin/vendor-requests/vreq-x/remind", "", 404, "not_found"},
      {"operator", "POST", "/api/vendor/requests/vreq-x/installed", "", 403, "vendor_required"},
      {"vendor", "POST", "/api/vendor/requests/vreq-x/installed", "", 409, "handoff_failed"},
      {"read_only", "GET", "/api/vendor/requests/vreq-x/certificate", "", 404, "not_found"},
      {"vendor", "GET", "/api/admin/vendors", "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/vendors", "", 200, ""},
      {"operator", "POST", "/api/admin/vendors", "{}", 403, "admin_required"},
      {"organisation_admin", "POST", "/api/admin/vendors", "{}", 400, "vendor_invalid"},
      {"organisation_admin", "POST", "/api/admin/vendors", "{\"name\":", 400, "invalid_request"},
      {"read_only", "POST", "/api/admin/vendors/vendor-1/disable", "", 403, "admin_required"},
      {"organisation_admin", "POST", "/api/admin/vendors/vendor-x/disable", "", 404, "not_found"},
      {"organisation_admin", "POST", "/api/admin/vendors/vendor-x/reset-access", "", 404,
       "vendor_not_found"},
      {"", "POST", "/api/vendor/activation-identity", "{}", 400, "token_required"},
      {"", "POST", "/api/vendor/activation-identity", R"({"token":"x"})", 401,
       "activation_invalid"},
      {"", "POST", "/api/vendor/activate", "{}", 400, "password_invalid"},
      {"", "POST", "/api/vendor/activate", R"({"email":1})", 400, "invalid_request"},
  });
}

TEST_F(VendorPortalTest, SessionNeedsAnAssignmentThatAdmitsTheAddress) {
  // A second, narrower assignment in another organisation does not help; one that admits the
  // address does, whichever of the two it is.
  Change([](identity::State& s) {
    s.assignments[0].allowed_cidrs = {"192.0.2.0/24"};
    s.assignments.push_back({.id = "assignment-3",
                             .organisation_id = "org-1",
                             .vendor_id = "vendor-1",
                             .allowed_cidrs = {"127.0.0.1/32"},
                             .enabled = true});
  });
  EXPECT_EQ(Call("ven", "POST", "/api/vendor/session").status, 200);
  EXPECT_EQ(Call("ven", "POST", "/api/vendor/session", "", "127.0.0.2").status, 403);
}

TEST_F(VendorPortalTest, GenerationRefusals) {
  const std::string ok = R"({"assignment_id":"assignment-1","common_name":"www.example.com",)"
                         R"("sans":["www.example.com"],"organisation":"","organisational_unit":"",)"
                         R"("locality":"","province":"","country":""})";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string b = ok;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct {
    const char* name;
    std::string as, body;
    int status;
    std::string code;  // the error code, or the decision code of a 403 with a decision
    std::function<void(identity::State&)> change = nullptr;
  } rows[] = {
      {"staff caller", "op", ok, 403, "vendor_required"},
      {"undeclared member", "ven",
       with(R"("country":"")", R"("country":"","generate_private_key":true)"), 400,
       "invalid_request"},
      {"not JSON", "ven", "{", 400, "invalid_request"},
      {"another vendor's assignment", "ven", with("assignment-1", "assignment-2"), 403,
       "assignment_denied"},
      {"assignment without policy", "ven", ok, 403, "assignment_denied",
       [](identity::State& s) { s.policies.erase(s.policies.begin()); }},
      {"incomplete profile", "ven", ok, 409, "organisation_profile_required",
       [](identity::State& s) { s.organisations[0].master_domains.clear(); }},
      {"another organisation's certificate", "ven",
       with(R"("common_name")", R"("certificate_id":"cert-other","common_name")"), 403,
       "certificate_denied"},
      {"name outside the domains", "ven",
       with("www.example.com\",\"sans", "www.evil.test\",\"sans"), 403, "common_name_denied"},
      {"server keys refused", "ven", ok, 403, "private_key_generation_denied",
       [](identity::State& s) { s.policies[0].allow_generated_private_key = false; }},
      {"three-letter country", "ven", with(R"("country":"")", R"("country":"GBR")"), 400,
       "subject_invalid"},
      {"three-letter country but refused first", "ven",
       with(R"("country":"")", R"("country":"GBR")"), 403, "common_name_denied",
       [](identity::State& s) { s.policies[0].allowed_domains = {"example.org"}; }},
  };
  const identity::State original = *srv_.Store->Snapshot();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChangeFrom(original, row.change);
    auto r = Call(row.as, "POST", "/api/vendor/generate-csr", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 403 && Body(r).as_object().contains("decision")) {
      EXPECT_EQ(DecisionCode(r), row.code);
      EXPECT_EQ(Body(r).as_object().size(), 1u) << r.body;
    } else {
      EXPECT_EQ(Code(r), row.code) << r.body;
    }
  }
  EXPECT_TRUE(srv_.Store->Snapshot()->requests.empty());
}

TEST_F(VendorPortalTest, GeneratesAKeyAndCSRFromTheOrganisationProfile) {
  Change([](identity::State& s) { s.policies[0].approval_mode = "required"; });
  auto r = Call("ven", "POST", "/api/vendor/generate-csr",
                R"({"assignment_id":"assignment-1","common_name":"  WWW.Example.com ",)"
                R"("sans":["www.example.com","API.example.com"],"existing_common_name":"x",)"
                R"("organisation":"Evil Corp","organisational_unit":"","locality":"",)"
                R"("province":"","country":"US"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Body(r).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "private_key", "common_name", "sans",
                                            "certificate_id", "email", "warning"}));
  EXPECT_EQ(Member(r, "common_name"), "www.example.com");
  EXPECT_EQ(Member(r, "sans"), R"(["www.example.com","API.example.com"])");
  EXPECT_EQ(Member(r, "certificate_id"), "");
  EXPECT_EQ(Member(r, "email"), "vendor@acme.test");
  EXPECT_EQ(Member(r, "warning"),
            "The private key is returned once and is not stored by Tarnwick.");
  const std::string key_pem = Member(r, "private_key");
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  auto csr = keymaterial::ParseCSR(Member(r, "csr"));
  ASSERT_TRUE(csr.ok()) << csr.error().text();
  EXPECT_EQ(csr->CommonName, "www.example.com");
  EXPECT_EQ(csr->DNSNames, (std::vector<std::string>{"www.example.com", "api.example.com"}));
  EXPECT_EQ(csr->EmailAddresses, std::vector<std::string>{"vendor@acme.test"});
  EXPECT_EQ(EVP_PKEY_get_bits(csr->PublicKey.get()), 4096);
  // The subject comes from the profile, never from the body.
  char subject[512];
  X509_NAME_oneline(X509_REQ_get_subject_name(csr->Request.get()), subject, sizeof subject);
  EXPECT_NE(std::string(subject).find("O=Example Ltd"), std::string::npos) << subject;
  EXPECT_NE(std::string(subject).find("C=GB"), std::string::npos) << subject;
  EXPECT_EQ(std::string(subject).find("Evil"), std::string::npos) << subject;

  // Nothing is stored: no request, no rate entry, no key.
  auto snap = srv_.Store->Snapshot();
  EXPECT_TRUE(snap->requests.empty());
  EXPECT_TRUE(snap->rate_entries.empty());
  EXPECT_EQ(base::ReadFile(srv_.Store->path())->find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::httpapi
