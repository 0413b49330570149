/*
 * Drives the setup routes through the sign-in fixture and checks answers, cookies and stored
 * state. The setup link turns a token from the URL into the tarnwick_bootstrap cookie, and the
 * admin route needs that cookie before it creates the organisation, its administrator and the EULA
 * audit event together. The tests change fields of srv_ directly, so one that does this after a
 * request may have to drop the cached handler_ first.
 */
#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi {
namespace {

using testing::SignInTest;

class BootstrapTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    srv_.BootstrapToken = "setup-token-1234";
    // The token stands in both the server's field and a file, so that a test can see setup delete
    // the file.
    srv_.BootstrapFile = dir_.Write("bootstrap.env", "TARNWICK_BOOTSTRAP_TOKEN=setup-token-1234\n");
  }
  // An empty cookie argument sends no Cookie header at all, which is how the tests ask for a
  // request without setup authority; the default carries the valid token.
  base::http::Response Post(const std::string& body,
                            const std::string& cookie = "setup-token-1234") {
    std::vector<std::string> h{"Content-Type: application/json"};
    if (!cookie.empty()) h.push_back("Cookie: tarnwick_bootstrap=" + cookie);
    return Serve("", "POST", "/api/setup/admin", body, h);
  }
  static std::string GoodBody() {
    return R"({"organisation":" Example Ltd ","name":" Ada ","email":"  Ada@Example.COM ",)"
           R"("password":"a long enough password","accept_eula":true})";
  }
};

TEST_F(BootstrapTest, LinkSetsTheSetupCookie) {
  // The encoded spaces around the token are decoded and trimmed before it is compared, so the
  // cookie holds the bare token. The forwarded https scheme is what adds Secure; the creation test
  // sends no such header and gets cookies without it.
  auto r = Serve("", "GET", "/setup/%20setup-token-1234%20", "", {"X-Forwarded-Proto: https"});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(std::string(r.headers.Get("Location").value_or("")), "/admin/");
  EXPECT_EQ(SetCookie(r, "tarnwick_bootstrap"),
            "tarnwick_bootstrap=setup-token-1234; Path=/; Max-Age=1800; HttpOnly; Secure; "
            "SameSite=Strict");

  auto wrong = Serve("", "GET", "/setup/other");
  EXPECT_EQ(wrong.status, 410);
  EXPECT_EQ(wrong.body, "This Tarnwick setup link is invalid or has expired.\n");
  EXPECT_EQ(std::string(wrong.headers.Get("Content-Type").value_or("")),
            "text/plain; charset=utf-8");
}

TEST_F(BootstrapTest, ExpiryBoundsTheCookieAndTheToken) {
  // The token check reads the server clock, the cookie lifetime the system clock.
  srv_.Now = nullptr;
  // With no injected clock, a deadline counted from the system time means the same to the token
  // check and to the cookie lifetime.
  srv_.BootstrapExpires = base::Time::Now().Add(std::chrono::minutes(10));
  auto r = Serve("", "GET", "/setup/setup-token-1234");
  std::string c = SetCookie(r, "tarnwick_bootstrap");
  // Ten minutes are 600 seconds, but the time that passes before the request can round the rest
  // down to 599. The semicolon pins the whole number, so 6000 would not match.
  EXPECT_TRUE(c.find("Max-Age=599;") != std::string::npos ||
              c.find("Max-Age=600;") != std::string::npos)
      << c;

  srv_.BootstrapExpires = base::Time::Now().Add(-std::chrono::seconds(1));
  // Makes the next Serve use a handler built after the expiry was moved.
  handler_ = nullptr;
  EXPECT_EQ(Serve("", "GET", "/setup/setup-token-1234").status, 410);
  EXPECT_FALSE(srv_.bootstrapValid("setup-token-1234"));
}

TEST_F(BootstrapTest, NoTokenNoSetup) {
  srv_.BootstrapToken = "";
  // Without a usable token each route refuses in its own way: the link answers 410, the status
  // still answers but with setup_authorized false, and the creation answers 401.
  EXPECT_EQ(Serve("", "GET", "/setup/anything").status, 410);
  EXPECT_FALSE(srv_.bootstrapValid(""));
  auto status = Serve("", "GET", "/api/setup/status", "", {"Cookie: tarnwick_bootstrap=anything"});
  EXPECT_EQ(
      status.body,
      R"({"configured":false,"ldap_enabled":false,"oidc_enabled":false,"setup_authorized":false})"
      "\n");
  EXPECT_EQ(Post(GoodBody(), "anything").status, 401);
}

TEST_F(BootstrapTest, StatusReadsTheSignInSettingsAfresh) {
  // The file is rewritten without touching the handler, so the route has to read it on each
  // request. The string "yes" is not the boolean true and counts as not enabled.
  ASSERT_TRUE(base::WriteFileInPlace(
      srv_.ConfigPath, R"({"ldap":{"enabled":true},"oidc":{"enabled":"yes"}})", 0600));
  auto r =
      Serve("", "GET", "/api/setup/status", "", {"Cookie: tarnwick_bootstrap=setup-token-1234"});
  EXPECT_EQ(
      r.body,
      R"({"configured":false,"ldap_enabled":true,"oidc_enabled":false,"setup_authorized":true})"
      "\n");
  // A settings file that does not parse reads as disabled instead of failing the status request.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "{broken", 0600));
  EXPECT_EQ(Member(Serve("", "GET", "/api/setup/status"), "ldap_enabled"), "false");
}

// The body is decoded strictly first, then the EULA is checked, then the fields: the last case has
// an empty organisation as well, yet answers eula_required.
TEST_F(BootstrapTest, RefusalsInOrder) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"organisation":"x","extra":1})", "invalid_request", "invalid setup request"},
      {R"({"accept_eula":"true"})", "invalid_request", "invalid setup request"},
      {"{", "invalid_request", "invalid setup request"},
      {"[]", "invalid_request", "invalid setup request"},
      // The body is one JSON object: nothing after it, and not null.
      {R"({"accept_eula":true,"organisation":"x"}x)", "invalid_request", "invalid setup request"},
      {"null", "invalid_request", "invalid setup request"},
      {R"({"accept_eula":false,"organisation":""})", "eula_required",
       "the Tarnwick EULA must be accepted before creating the workspace"},
  };
  const std::string long_message =
      "organisation, name, valid email and a password of at least 14 characters are required";
  // Builds a valid body with one field replaced, so that a refusal can come from that field alone.
  auto with = [](std::string field, std::string value) {
    boost::json::object o{{"organisation", "Example"},
                          {"name", "Ada"},
                          {"email", "ada@example.com"},
                          {"password", "a long enough password"},
                          {"accept_eula", true}};
    o[field] = value;
    return boost::json::serialize(o);
  };
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Member(r, "code"), c.code) << c.body;
    EXPECT_EQ(Member(r, "message"), c.message) << c.body;
  }
  // The first password has 13 characters, one short of the minimum. The second has 17 with its
  // leading space, so its length is not what gets it refused.
  for (auto [field, value] :
       {std::pair{"organisation", "  "}, std::pair{"name", ""},
        std::pair{"email", "Ada <ada@example.com>"}, std::pair{"email", "ada@"},
        std::pair{"email", "a..b@example.com"}, std::pair{"email", "\"a b\"@example.com"},
        std::pair{"password", "1234567890123"}, std::pair{"password", " 1234567890123456"}}) {
    auto r = Post(with(field, value));
    EXPECT_EQ(r.status, 400) << value;
    EXPECT_EQ(Member(r, "message"), long_message) << value;
  }
  EXPECT_EQ(Post(GoodBody(), "").status, 401);
  EXPECT_EQ(Member(Post(GoodBody(), "wrong"), "message"), "setup link is invalid or has expired");
  // None of the refusals above may leave an identity behind.
  EXPECT_TRUE(srv_.Store->Snapshot()->identities.empty());
}

TEST_F(BootstrapTest, SetupCreatesTheFirstAdministrator) {
  auto r = Post(GoodBody());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"created":true,"email":"ada@example.com","role":"super_administrator"})"
                    "\n");
  const std::string token = CookieValue(r, "tarnwick_session");
  EXPECT_EQ(SetCookie(r, "tarnwick_session"),
            "tarnwick_session=" + token + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Lax");
  // Setup signs the administrator in with a session cookie and clears the setup cookie in the same
  // answer; Max-Age=0 makes the browser drop it at once.
  EXPECT_EQ(SetCookie(r, "tarnwick_bootstrap"),
            "tarnwick_bootstrap=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(base::FileExists(srv_.BootstrapFile));

  auto state = srv_.Store->Snapshot();
  ASSERT_EQ(state->organisations.size(), 1u);
  ASSERT_EQ(state->identities.size(), 1u);
  ASSERT_EQ(state->audit_events.size(), 1u);
  const auto& org = state->organisations[0];
  const auto& admin = state->identities[0];
  const auto& eula = state->audit_events[0];
  // The three records share one stamp: what follows the four-character prefix of the organisation
  // id recurs in the ids of the administrator and the audit event.
  const std::string stamp = org.id.substr(4);
  EXPECT_EQ(org.name, "Example Ltd");
  EXPECT_EQ(admin.id, "admin-" + stamp);
  EXPECT_EQ(eula.id, "audit-eula-" + stamp);
  EXPECT_EQ(admin.email, "ada@example.com");
  EXPECT_EQ(admin.display_name, "Ada");
  EXPECT_EQ(admin.role, "organisation_admin");
  EXPECT_EQ(admin.organisation_id, org.id);
  EXPECT_EQ(eula.type, "eula.accepted");
  EXPECT_EQ(eula.identity_id, admin.id);
  EXPECT_EQ(boost::json::serialize(eula.data.at("version")), "\"1.11.5-checkpoint31\"");
  // The session that setup opens is not counted as a sign-in: there is no access event and no last
  // login time.
  EXPECT_TRUE(state->access_events.empty());
  EXPECT_FALSE(admin.last_login_at.has_value());

  // Signed in with the password as sent, and now configured.
  EXPECT_EQ(Login("ada@example.com", "a long enough password").status, 200);
  auto again = Post(GoodBody());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"code":"already_configured","message":"the first administrator already exists"})"
            "\n");
  EXPECT_EQ(Post("not even json").status, 409);  // the body is not read
  // The cookie is checked before the configured state, so a missing one still answers 401 here,
  // while a valid one gets 409 whatever the body holds.
  EXPECT_EQ(Post(GoodBody(), "").status, 401);
  // Once an administrator exists, the link redirects even with a wrong token, but sets no cookie.
  auto link = Serve("", "GET", "/setup/wrong");
  EXPECT_EQ(link.status, 303);
  EXPECT_EQ(SetCookie(link, "tarnwick_bootstrap"), "<none>");
  auto status =
      Serve("", "GET", "/api/setup/status", "", {"Cookie: tarnwick_bootstrap=setup-token-1234"});
  EXPECT_EQ(Member(status, "configured"), "true");
  EXPECT_EQ(Member(status, "setup_authorized"), "true");
}

TEST_F(BootstrapTest, ConcurrentSetupsCreateOneAdministrator) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, conflicts{0};
  // Built before the threads start, so that they share one handler and none of them has to create
  // it during the race.
  handler_ = srv_.Handler();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = Post(GoodBody());
      if (r.status == 201) ++created;
      if (r.status == 409) ++conflicts;
    });
  }
  for (auto& t : threads) t.join();
  // Checking for an administrator and storing one must act as a single step: one of the four
  // requests wins and the other three see the conflict.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflicts, 3);
  EXPECT_EQ(srv_.Store->Snapshot()->identities.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::httpapi
