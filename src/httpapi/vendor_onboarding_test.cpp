// Vendor onboarding, the vendor list, enable, disable and access reset, and activation with the
// one-time token; the approved networks file follows every change of vendors.
#include "src/httpapi/vendor_admin.h"
#include "src/httpapi/vendor_fixture_test.h"
#include "src/identity/password.h"

namespace tarnwick::httpapi {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCreate =
    R"({"name":" Gamma Ltd ","email":" Ops@Gamma.test ","allowed_cidrs":["127.0.0.1","10.9.8.7/16"],)"
    R"("allowed_domains":["Portal.Example.com."],"provider":"test","require_approval":true})";

std::string With(std::string body, std::string_view from, std::string_view to) {
  size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

class VendorOnboardingTest : public VendorAPITest {
 protected:
  std::string ACL() {
    auto data = base::ReadFile(srv_.VendorACLPath);
    return data ? *data : "<missing>";
  }
  const identity::Identity* ByEmail(std::string_view email) {
    snap_ = srv_.Store->Snapshot();
    for (const auto& i : snap_->identities)
      if (i.email == email) return &i;
    return nullptr;
  }
  // Creates the vendor of kCreate; returns the creation answer.
  boost::json::value Create() {
    auto r = Call("admin", "POST", "/api/admin/vendors", kCreate);
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r);
  }
};

TEST_F(VendorOnboardingTest, CreationRefusals) {
  const size_t admin2 = IdentityIndex("admin2");
  struct {
    const char* name;
    std::string as, body;
    int status;
    std::string code, message = "";
    std::function<void(identity::State&)> change = nullptr;
  } rows[] = {
      {"operator", "op", kCreate, 403, "admin_required"},
      {"read-only", "ro", kCreate, 403, "admin_required"},
      {"vendor", "ven", kCreate, 403, "admin_required"},
      {"undeclared member", "admin", With(kCreate, R"("name")", R"("role":"x","name")"), 400,
       "invalid_request"},
      {"generated keys refused in the body are still allowed: accepted", "admin",
       With(kCreate, R"("provider")", R"("allow_generated_private_key":false,"provider")"), 201,
       ""},
      {"no name", "admin", With(kCreate, " Gamma Ltd ", " "), 400, "vendor_invalid",
       "vendor name is required"},
      {"no connector", "admin", With(kCreate, R"("provider":"test")", R"("provider":" ")"), 400,
       "vendor_invalid", "a configured CA adapter is required"},
      {"display name", "admin", With(kCreate, " Ops@Gamma.test ", "Ops <ops@gamma.test>"), 400,
       "vendor_invalid", "a valid plain vendor email is required"},
      {"no networks", "admin", With(kCreate, R"("127.0.0.1","10.9.8.7/16")", ""), 400,
       "vendor_invalid", "at least one source CIDR is required"},
      {"bad network", "admin", With(kCreate, "10.9.8.7/16", "10.9.8.7/33"), 400, "vendor_invalid",
       R"(invalid CIDR "10.9.8.7/33")"},
      {"same network twice", "admin", With(kCreate, "10.9.8.7/16", "127.0.0.1/32"), 400,
       "vendor_invalid", R"(duplicate CIDR "127.0.0.1/32")"},
      {"no domains", "admin", With(kCreate, R"("Portal.Example.com.")", ""), 400, "vendor_invalid",
       "at least one allowed domain is required"},
      {"wildcard", "admin", With(kCreate, "Portal.Example.com.", "*.example.com"), 400,
       "vendor_invalid", R"(invalid allowed domain "*.example.com")"},
      {"no dot", "admin", With(kCreate, "Portal.Example.com.", "localhost"), 400, "vendor_invalid",
       R"(invalid allowed domain "localhost")"},
      {"window 3651", "admin",
       With(kCreate, R"("provider")", R"("renewal_before_days":3651,"provider")"), 400,
       "vendor_invalid", "renewal window must be between 1 and 3650 days"},
      {"negative limit", "admin",
       With(kCreate, R"("provider")", R"("maximum_requests":-1,"provider")"), 400, "vendor_invalid",
       "request limit and rate window must be positive"},
      {"no master domain", "admin", kCreate, 409, "organisation_profile_required", "",
       [](identity::State& s) { s.organisations[0].master_domains.clear(); }},
      {"outside the master domain", "admin",
       With(kCreate, "Portal.Example.com.", "portal.example.org"), 400, "domain_not_approved"},
      {"e-mail of an enabled staff member elsewhere", "admin",
       With(kCreate, " Ops@Gamma.test ", "ADMIN2@other.test"), 409, "email_exists"},
      {"e-mail of a disabled identity: accepted", "admin",
       With(kCreate, " Ops@Gamma.test ", "admin2@other.test"), 201, "", "",
       [&](identity::State& s) { s.identities[admin2].enabled = false; }},
  };
  const identity::State original = *srv_.Store->Snapshot();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChangeFrom(original, row.change);
    auto r = Call(row.as, "POST", "/api/admin/vendors", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status != 201) {
      EXPECT_EQ(Code(r), row.code);
      if (!row.message.empty()) {
        EXPECT_EQ(Member(r, "message"), row.message);
      }
      EXPECT_EQ(srv_.Store->Snapshot()->vendors.size(), 2u);
    }
    clock_->Advance(1s);
  }
}

TEST_F(VendorOnboardingTest, CreationWritesTheFiveRecordsAndTheNetworkFile) {
  boost::json::value answer = Create();
  const std::string stamp = "20251009T085320000000000";
  EXPECT_EQ(answer.at("vendor_id").as_string(), "vendor-" + stamp);
  EXPECT_EQ(answer.at("assignment_id").as_string(), "assignment-" + stamp);
  EXPECT_EQ(answer.at("email").as_string(), "ops@gamma.test");
  EXPECT_EQ(answer.at("expires_at").as_string(), "2025-10-12T08:53:20Z");
  EXPECT_EQ(answer.at("warning").as_string(),
            "The activation token is shown once and expires in 72 hours");
  const std::string token(answer.at("activation_token").as_string());
  EXPECT_EQ(token.size(), 43u);

  auto snap = srv_.Store->Snapshot();
  const identity::Assignment& a = snap->assignments.back();
  EXPECT_EQ(a.allowed_cidrs, (std::vector<std::string>{"127.0.0.1/32", "10.9.0.0/16"}));
  EXPECT_EQ(a.organisation_id, "org-1");
  const identity::Policy& p = snap->policies.back();
  EXPECT_EQ(p.id, "policy-" + stamp);
  EXPECT_EQ(p.allowed_domains, std::vector<std::string>{"portal.example.com"});
  EXPECT_EQ(p.allowed_names, p.allowed_domains);
  EXPECT_EQ(p.approval_mode, "required");
  EXPECT_EQ(p.renewal_before_days, 30);
  EXPECT_EQ(p.maximum_requests, 3);
  EXPECT_EQ(p.rate_window_seconds, 600);
  EXPECT_TRUE(p.allow_generated_private_key);
  const identity::Identity* i = ByEmail("ops@gamma.test");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->id, "identity-vendor-" + stamp);
  EXPECT_EQ(i->activation_token_sha256, identity::HashAPIKey(token));
  EXPECT_TRUE(i->must_set_password);
  EXPECT_TRUE(i->password_hash.empty());
  bool audited = false;
  for (const auto& e : snap->audit_events) {
    if (e.type != "vendor.created") continue;
    audited = true;
    EXPECT_EQ(e.id, "audit-vendor-" + stamp);
    EXPECT_EQ(boost::json::serialize(e.data.at("allowed_cidrs")),
              R"(["127.0.0.1/32","10.9.0.0/16"])");
  }
  EXPECT_TRUE(audited);
  EXPECT_EQ(ACL(), "10.9.0.0/16\n127.0.0.0/8\n127.0.0.1/32\n");

  // A second vendor in the same second gets identifiers of its own.
  auto second = Call("admin", "POST", "/api/admin/vendors",
                     With(kCreate, " Ops@Gamma.test ", "ops2@gamma.test"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_NE(Member(second, "vendor_id"), "vendor-" + stamp);

  // The list shows it to staff of the organisation only.
  auto list = Call("ro", "GET", "/api/admin/vendors");
  ASSERT_EQ(list.status, 200);
  auto vendors = Body(list).at("vendors").as_array();
  ASSERT_EQ(vendors.size(), 4u);
  EXPECT_EQ(vendors[2].at("email").as_string(), "ops@gamma.test");
  EXPECT_EQ(vendors[2].at("require_approval").as_bool(), true);
  EXPECT_EQ(vendors[2].at("renewal_before_days").as_int64(), 30);
  EXPECT_EQ(Member(list, "acl_cidrs"), R"(["10.9.0.0/16","127.0.0.0/8","127.0.0.1/32"])");
  EXPECT_EQ(Body(Call("admin2", "GET", "/api/admin/vendors")).at("vendors").as_array().size(), 0u);
  EXPECT_EQ(Code(Call("ven", "GET", "/api/admin/vendors")), "staff_required");
}

TEST_F(VendorOnboardingTest, EnableAndDisableFollowedByTheNetworkFile) {
  Create();
  const std::string id = "vendor-20251009T085320000000000";
  struct {
    const char* name;
    std::string as, target;
    int status;
    std::string code, acl;
  } rows[] = {
      {"operator", "op", "/api/admin/vendors/" + id + "/disable", 403, "admin_required", ""},
      {"unknown vendor", "admin", "/api/admin/vendors/vendor-x/disable", 404, "not_found", ""},
      {"another organisation", "admin2", "/api/admin/vendors/" + id + "/disable", 404, "not_found",
       ""},
      {"third segment", "admin", "/api/admin/vendors/" + id + "/disable/now", 404, "not_found", ""},
      {"unknown action", "admin", "/api/admin/vendors/" + id + "/delete", 404, "not_found", ""},
      {"disable", "admin", "/api/admin/vendors/" + id + "/disable/", 200, "", "127.0.0.0/8\n"},
      {"enable", "admin", "/api/admin/vendors/" + id + "/enable", 200, "",
       "10.9.0.0/16\n127.0.0.0/8\n127.0.0.1/32\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Call(row.as, "POST", row.target);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(ACL(), row.acl);
      EXPECT_EQ(Member(r, "enabled"), row.target.find("enable") != std::string::npos &&
                                              row.target.find("disable") == std::string::npos
                                          ? "true"
                                          : "false");
    } else {
      EXPECT_EQ(Code(r), row.code);
    }
  }
  EXPECT_EQ(Member(Call("admin", "POST", "/api/admin/vendors/vendor-x/enable"), "message"),
            "vendor not found");
}

TEST_F(VendorOnboardingTest, ActivationWithTheTokenFromAnApprovedAddress) {
  Change([](identity::State& s) { s.assignments[0].allowed_cidrs = {"127.0.0.1/32"}; });
  Create();
  const std::string token(
      Body(Call("admin", "POST", "/api/admin/vendors/vendor-20251009T085320000000000/reset-access"))
          .at("activation_token")
          .as_string());
  const std::string password = "correct horse battery";
  auto body = [&](std::string email, std::string tok, std::string pw) {
    return boost::json::serialize(
        boost::json::object{{"email", email}, {"token", tok}, {"password", pw}});
  };
  struct {
    const char* name;
    std::string route, body, ip;
    int status;
    std::string code;
  } rows[] = {
      {"token with blanks", "/api/vendor/activation-identity",
       boost::json::serialize(boost::json::object{{"token", " " + token + " "}}), "127.0.0.1", 401,
       "activation_invalid"},
      {"no token", "/api/vendor/activation-identity", R"({"token":"  "})", "127.0.0.1", 400,
       "token_required"},
      {"identity from outside the networks", "/api/vendor/activation-identity",
       boost::json::serialize(boost::json::object{{"token", token}}), "127.0.0.5", 403,
       "source_ip_denied"},
      {"short password and a wrong token", "/api/vendor/activate",
       body("ops@gamma.test", "wrong", "13 characters"), "127.0.0.1", 400, "password_invalid"},
      {"another vendor's e-mail", "/api/vendor/activate", body("vendor@acme.test", token, password),
       "127.0.0.1", 401, "activation_invalid"},
      {"undeclared member", "/api/vendor/activate",
       With(body("ops@gamma.test", token, password), R"("email")", R"("x":1,"email")"), "127.0.0.1",
       400, "invalid_request"},
      {"from outside the networks", "/api/vendor/activate", body("ops@gamma.test", token, password),
       "127.0.0.5", 403, "source_ip_denied"},
      {"wrong token", "/api/vendor/activate", body("ops@gamma.test", "wrong", password),
       "127.0.0.1", 401, "activation_invalid"},
  };
  // None of the refusals derives a password key: an anonymous caller with a wrong token costs
  // a look-up, not a quarter of a second of CPU.
  const uint64_t derivations = identity::passwordDerivations();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Call("", "POST", row.route, row.body, row.ip);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Code(r), row.code);
    EXPECT_EQ(identity::passwordDerivations(), derivations);
  }
  EXPECT_TRUE(ByEmail("ops@gamma.test")->password_hash.empty());

  auto who = Call("", "POST", "/api/vendor/activation-identity",
                  boost::json::serialize(boost::json::object{{"token", token}}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(Member(who, "email"), "ops@gamma.test");
  auto done = Call("", "POST", "/api/vendor/activate", body(" OPS@gamma.test ", token, password));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(identity::passwordDerivations(), derivations + 1);  // the real token: one derivation
  EXPECT_EQ(done.body, R"({"activated":true,"email":"ops@gamma.test"})"
                       "\n");
  EXPECT_FALSE(ByEmail("ops@gamma.test")->must_set_password);
  EXPECT_EQ(Login("ops@gamma.test", password).status, 200);
  // The token works once.
  EXPECT_EQ(
      Call("", "POST", "/api/vendor/activate", body("ops@gamma.test", token, password)).status,
      401);
}

// Disabling a vendor revokes its sessions, as a reset does: enabling it again brings back its
// access but no cookie issued before the disable.
TEST_F(VendorOnboardingTest, DisableRevokesTheVendorsSessionsForGood) {
  auto session = Call("ven", "POST", "/api/vendor/session");
  ASSERT_EQ(session.status, 200);
  const std::string cookie = "Cookie: tarnwick_session=" + CookieValue(session, "tarnwick_session");
  auto other = Call("ven2", "POST", "/api/vendor/session");
  const std::string other_cookie =
      "Cookie: tarnwick_session=" + CookieValue(other, "tarnwick_session");
  auto whoami = [&](const std::string& c) {
    return Call("", "GET", "/api/vendor/whoami", "", "127.0.0.1", {c}).status;
  };
  ASSERT_EQ(whoami(cookie), 200);

  ASSERT_EQ(Call("admin", "POST", "/api/admin/vendors/vendor-1/disable").status, 200);
  EXPECT_EQ(whoami(cookie), 401);
  ASSERT_EQ(Call("admin", "POST", "/api/admin/vendors/vendor-1/enable").status, 200);
  EXPECT_EQ(whoami(cookie), 401);
  EXPECT_EQ(whoami(other_cookie), 200);
  const auto snapshot = srv_.Store->Snapshot();
  for (const auto& sess : snapshot->sessions)
    EXPECT_EQ(sess.revoked, sess.identity_id == "ven") << sess.identity_id;
  // A new session after the enable works.
  auto fresh = Call("ven", "POST", "/api/vendor/session");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(whoami("Cookie: tarnwick_session=" + CookieValue(fresh, "tarnwick_session")), 200);
}

// An access reset signs the vendor out everywhere: whoever holds a session made with the old
// credentials loses it, and only the new token opens the account again.
TEST_F(VendorOnboardingTest, AccessResetRevokesTheVendorsSessions) {
  auto session = Call("ven", "POST", "/api/vendor/session");
  ASSERT_EQ(session.status, 200);
  const std::string cookie = "Cookie: tarnwick_session=" + CookieValue(session, "tarnwick_session");
  ASSERT_EQ(Call("", "GET", "/api/vendor/whoami", "", "127.0.0.1", {cookie}).status, 200);
  auto other = Call("ven2", "POST", "/api/vendor/session");
  const std::string other_cookie =
      "Cookie: tarnwick_session=" + CookieValue(other, "tarnwick_session");

  // The vendor's API key works until the rotation.
  ASSERT_EQ(Call("ven", "GET", "/api/vendor/whoami").status, 200);

  auto r = Call("admin", "POST", "/api/admin/vendors/vendor-1/rotate-key");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "email"), "vendor@acme.test");
  EXPECT_EQ(Member(r, "warning"), "Send this replacement activation token securely to the vendor");
  EXPECT_EQ(Call("", "GET", "/api/vendor/whoami", "", "127.0.0.1", {cookie}).status, 401);
  EXPECT_EQ(Call("", "GET", "/api/vendor/whoami", "", "127.0.0.1", {other_cookie}).status, 200);
  // The old API key fails at once; another vendor's key is untouched.
  EXPECT_EQ(Call("ven", "GET", "/api/vendor/whoami").status, 401);
  EXPECT_EQ(Call("ven2", "GET", "/api/vendor/whoami").status, 200);
  EXPECT_TRUE(Find("ven")->key_sha256.empty());
  const identity::Identity* ven = Find("ven");
  EXPECT_TRUE(ven->must_set_password);
  EXPECT_EQ(ven->activation_token_sha256,
            identity::HashAPIKey(std::string(Body(r).at("activation_token").as_string())));

  // A disabled vendor cannot be reset.
  ASSERT_EQ(Call("admin", "POST", "/api/admin/vendors/vendor-1/disable").status, 200);
  r = Call("admin", "POST", "/api/admin/vendors/vendor-1/reset-access");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Code(r), "vendor_not_found");
}

}  // namespace
}  // namespace tarnwick::httpapi
