/*
 * Drives the identity settings endpoint with signed-in requests and checks both the answers and
 * what is left on disk. The fixture writes a small configuration file and records restart exits
 * instead of letting them happen, so a test can tell whether a save asked for a restart. Refused
 * saves must leave the configuration as it was, while accepted ones rewrite it, store the secrets
 * and reach the recorder. The last test posts several times in a row, and its later steps rely on
 * the files the earlier ones left behind.
 */
#include "src/httpapi/identity_settings.h"

#include <sys/stat.h>

#include <condition_variable>

#include "src/config/rewrite.h"
#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi {
namespace {

using testing::SignInTest;

class IdentitySettingsTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com"});
    AddIdentity("op-1", "operator", {.email = "op@example.com"});
    // The ldap section carries a key the settings do not know, "legacy", and the file has members
    // outside both sections. The save test uses them to show that a save replaces the ldap section
    // whole but keeps the rest.
    ASSERT_TRUE(base::WriteFileInPlace(
        srv_.ConfigPath,
        R"({"artifact_root":"/var/lib/tarnwick/artifacts","poll_seconds":15,)"
        R"("control_state_path":"/var/lib/tarnwick/control-state.json",)"
        R"("ldap":{"enabled":false,"legacy":"x"},"vendor_portal":{"state_path":"/s","listen":"127.0.0.1:8080"}})",
        0644));
    // The recorder takes the lock and notifies because the test thread waits on the same list in
    // WaitForExit.
    config::setRestartExitForTesting([this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The recorder holds a pointer to this fixture. Swapping in an empty function keeps a restart
    // that fires after the test from writing into a destroyed object.
    config::setRestartExitForTesting([](int) {});
  }

  base::http::Response Post(const std::string& body, const std::string& who = "admin-1") {
    return Call(who, "POST", "/api/admin/identity-settings", body);
  }
  // Both builders take the members without the outer braces and send the other section as an empty
  // object, so a refusal can only come from the section under test.
  static std::string LDAP(const std::string& members) {
    return R"({"ldap":{)" + members + R"(},"oidc":{}})";
  }
  static std::string OIDC(const std::string& members) {
    return R"({"ldap":{},"oidc":{)" + members + "}}";
  }
  // The predicate is checked before waiting, so an exit recorded earlier is not missed. Returns
  // false if none arrives within 30 seconds.
  bool WaitForExit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !exits_.empty(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> exits_;
};

// Enough to enable LDAP except for the bind password, which each test adds or leaves out on
// purpose.
constexpr std::string_view kLDAPComplete =
    R"("enabled":true,"url":"ldaps://dir.example.com","base_dn":"dc=example,dc=com",)"
    R"x("bind_dn":"cn=svc,dc=example,dc=com","user_filter":"(mail={email})")x";
// Complete except for the client secret. The capital in the domain is deliberate: the save test
// expects it back in lower case.
constexpr std::string_view kOIDCComplete =
    R"("enabled":true,"authorization_url":"https://idp.example.com/auth",)"
    R"("token_url":"https://idp.example.com/token","userinfo_url":"https://idp.example.com/me",)"
    R"("client_id":"tarnwick","redirect_url":"https://tarnwick.example.com/cb","admin_domains":["Example.com"])";

TEST_F(IdentitySettingsTest, AdministratorsOnly) {
  // The empty object sent with POST would be a harmless body, so the refusal comes from the role
  // alone.
  for (std::string method : {"GET", "POST"}) {
    auto r = Call("op-1", method, "/api/admin/identity-settings", "{}");
    EXPECT_EQ(r.body, R"({"code":"admin_required","message":"administrator required"})"
                      "\n");
  }
}

TEST_F(IdentitySettingsTest, GetShowsEmptySettings) {
  auto r = Call("admin-1", "GET", "/api/admin/identity-settings");
  // The whole text is compared, which pins the member order, the null for empty lists and the
  // closing newline. The "legacy" key in the file does not appear.
  EXPECT_EQ(r.body,
            R"({"ldap":{"enabled":false,"url":"","base_dn":"","bind_dn":"","user_filter":"",)"
            R"("email_attribute":"","name_attribute":""},"oidc":{"enabled":false,)"
            R"("authorization_url":"","token_url":"","userinfo_url":"","client_id":"",)"
            R"("redirect_url":"","scopes":null,"admin_domains":null,"require_mfa":false}})"
            "\n");
  // A lone brace is not valid JSON, so reading the settings fails and the handler answers with its
  // own code instead of showing empty settings.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "{", 0600));
  handler_ = nullptr;
  EXPECT_EQ(Member(Call("admin-1", "GET", "/api/admin/identity-settings"), "code"),
            "configuration_unavailable");
}

TEST_F(IdentitySettingsTest, RefusalsInOrder) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"ldap":{},"oidc":{"extra":1}})", 400, "invalid_request"},
      {R"({"ldap":{"enabled":"yes"}})", 400, "invalid_request"},
      {R"({"other":{}})", 400, "invalid_request"},
      {"{", 400, "invalid_request"},
      {LDAP(R"("url":"http://dir.example.com")"), 400, "invalid_ldap_url"},
      {LDAP(R"("url":" ldap://dir.example.com")"), 400, "invalid_ldap_url"},
      {OIDC(R"("token_url":"http://idp.example.com/token")"), 400, "invalid_identity_url"},
      {OIDC(R"("redirect_url":"http://localhost.example.net/cb")"), 400, "invalid_identity_url"},
      {OIDC(R"("redirect_url":"http://localhost@evil.example.net/cb")"), 400,
       "invalid_identity_url"},
      {OIDC(R"("redirect_url":"http://127.0.0.1.evil.example.net/cb")"), 400,
       "invalid_identity_url"},
      {OIDC(R"("userinfo_url":"not a url")"), 400, "invalid_identity_url"},
      {LDAP(R"("enabled":true,"url":"ldap://x","base_dn":"dc=x","bind_dn":"")"), 400,
       "ldap_incomplete"},
      {OIDC(std::string(kOIDCComplete)
                .replace(std::string(kOIDCComplete).find("[\"Example.com\"]"), 15, "[]")),
       400, "oidc_incomplete"},
      {LDAP(std::string(kLDAPComplete)), 400, "ldap_secret_required"},
      {OIDC(std::string(kOIDCComplete)), 400, "oidc_secret_required"},
  };
  const std::string before = *base::ReadFile(srv_.ConfigPath);
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Member(r, "code"), c.code) << c.body;
  }
  // The indexes point into the table above: 4 is the LDAP URL with an http scheme and 6 the plain
  // HTTP token_url. Inserting a row before them shifts both.
  EXPECT_EQ(Member(Post(cases[4].body), "message"), "LDAP URL must use ldap:// or ldaps://");
  EXPECT_EQ(Member(Post(cases[6].body), "message"), "OIDC URLs must use HTTPS");
  EXPECT_EQ(*base::ReadFile(srv_.ConfigPath), before);
  // A restart is scheduled rather than immediate, so the test waits a little before concluding
  // that no refusal caused one.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(exits_.empty());
}

// A save refused for the missing LDAP bind password writes the SSO client secret it carries
// neither: secrets are written only once every check has passed.
TEST_F(IdentitySettingsTest, RefusedSaveWritesNoSecret) {
  auto r = Post(R"({"ldap":{)" + std::string(kLDAPComplete) + R"(},"oidc":{)" +
                std::string(kOIDCComplete) + R"(,"client_secret":"cs"}})");
  EXPECT_EQ(Member(r, "code"), "ldap_secret_required") << r.body;
  EXPECT_FALSE(base::FileExists(srv_.SecretsDir + "/oidc-client-secret"));
}

TEST_F(IdentitySettingsTest, SaveRewritesTheFileWritesSecretsAndRestarts) {
  const std::string ldap_secret = srv_.SecretsDir + "/ldap-bind-password";
  // Only the blanks around the URL get this post refused; the next one drops them and keeps the
  // rest.
  auto r = Post(
      R"({"ldap":{)" +
      WithMembers(kLDAPComplete, R"("user_filter":"   ","bind_password":"s3cret",)"
                                 R"("url":" ldaps://dir.example.com ")") +
      R"(},"oidc":{"redirect_url":"http://127.0.0.1:8080/cb","token_url":"http://LOCALHOST/t",)"
      R"("scopes":[" openid "],"client_id":" id "}})");
  // The URL with blanks around it fails the check made on the text as sent.
  EXPECT_EQ(Member(r, "code"), "invalid_ldap_url");
  r = Post(
      R"({"ldap":{)" +
      WithMembers(kLDAPComplete,
                  R"("user_filter":"   ","bind_password":"s3cret","email_attribute":" ")") +
      R"(},"oidc":{"redirect_url":"http://127.0.0.1:8080/cb","token_url":"http://LOCALHOST/t",)"
      R"("scopes":[" openid "],"client_id":" id "}})");
  // Plain HTTP passes here because both OIDC hosts are local, and LOCALHOST shows that case does
  // not matter.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"restarting\":true,\"saved\":true}\n");
  // The secret is stored with a newline added, and the file is readable and writable by its owner
  // only.
  EXPECT_EQ(*base::ReadFile(ldap_secret), "s3cret\n");
  struct stat st {};
  ASSERT_EQ(::stat(ldap_secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WaitForExit());
  EXPECT_EQ(exits_, std::vector<int>{1});

  // The rewritten file has its keys sorted. The blank email_attribute and the absent
  // name_attribute became "mail" and "displayName", the blank user_filter became empty, and
  // client_id lost its blanks while the scope kept them. The path of the client secret is written
  // even though OIDC is off and no secret was sent.
  EXPECT_EQ(*base::ReadFile(srv_.ConfigPath),
            "{\n"
            "  \"artifact_root\": \"/var/lib/tarnwick/artifacts\",\n"
            "  \"control_state_path\": \"/var/lib/tarnwick/control-state.json\",\n"
            "  \"ldap\": {\n"
            "    \"base_dn\": \"dc=example,dc=com\",\n"
            "    \"bind_dn\": \"cn=svc,dc=example,dc=com\",\n"
            "    \"bind_password_file\": \"" +
                ldap_secret +
                "\",\n"
                "    \"email_attribute\": \"mail\",\n"
                "    \"enabled\": true,\n"
                "    \"name_attribute\": \"displayName\",\n"
                "    \"url\": \"ldaps://dir.example.com\",\n"
                "    \"user_filter\": \"\"\n"
                "  },\n"
                "  \"oidc\": {\n"
                "    \"admin_domains\": null,\n"
                "    \"authorization_url\": \"\",\n"
                "    \"client_id\": \"id\",\n"
                "    \"client_secret_file\": \"" +
                srv_.SecretsDir +
                "/oidc-client-secret\",\n"
                "    \"enabled\": false,\n"
                "    \"redirect_url\": \"http://127.0.0.1:8080/cb\",\n"
                "    \"require_mfa\": false,\n"
                "    \"scopes\": [\n"
                "      \" openid \"\n"
                "    ],\n"
                "    \"token_url\": \"http://LOCALHOST/t\",\n"
                "    \"userinfo_url\": \"\"\n"
                "  },\n"
                "  \"poll_seconds\": 15,\n"
                "  \"vendor_portal\": {\n"
                "    \"listen\": \"127.0.0.1:8080\",\n"
                "    \"state_path\": \"/s\"\n"
                "  }\n"
                "}\n");

  // A second save enabling LDAP without a password keeps the stored one.
  r = Post(LDAP(std::string(kLDAPComplete)));
  // The same body is refused with ldap_secret_required in RefusalsInOrder; here the password file
  // from the first save makes it acceptable.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*base::ReadFile(ldap_secret), "s3cret\n");
  auto shown = Call("admin-1", "GET", "/api/admin/identity-settings");
  EXPECT_EQ(shown.body.find("s3cret"), std::string::npos);
  // This search also covers bind_password_file, so neither the password nor its path may be shown.
  EXPECT_EQ(shown.body.find("bind_password"), std::string::npos);
  EXPECT_NE(shown.body.find(R"x("user_filter":"(mail={email})")x"), std::string::npos);

  // OpenID Connect with its secret.
  r = Post(R"({"ldap":{},"oidc":{)" + std::string(kOIDCComplete) + R"(,"client_secret":"cs"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*base::ReadFile(srv_.SecretsDir + "/oidc-client-secret"), "cs\n");
  auto after = identitySettings(srv_.ConfigPath);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->oidc.admin_domains, std::vector<std::string>{"example.com"});
  // The last save sent an empty ldap object, which turned LDAP off: a section is replaced by what
  // is sent, not merged with the stored one.
  EXPECT_FALSE(after->ldap.enabled);
}

}  // namespace
}  // namespace tarnwick::httpapi
