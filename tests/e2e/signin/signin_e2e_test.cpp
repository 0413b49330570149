// The real server on a private installation: the first-run setup link, the setup post that
// creates the first administrator and signs them in, sign-in with the new password, and an
// identity settings save that answers, ends the process with status 1 about 750 ms later and
// leaves every other configuration key in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/json.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

constexpr char kToken[] = "e2e-setup-token-0123456789abcdef";
constexpr char kPassword[] = "first administrator password";

// "name=value" of the first Set-Cookie for `name`, and the whole header line.
std::string cookieLine(const HTTPAnswer& a, const std::string& name) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind(name + "=", 0) == 0) return it->second;
  return "";
}
std::string cookiePair(const HTTPAnswer& a, const std::string& name) {
  std::string line = cookieLine(a, name);
  return line.substr(0, line.find(';'));
}

boost::json::value json(const HTTPAnswer& a) {
  auto v = base::json::Parse(a.body);
  EXPECT_TRUE(v) << a.body;
  return v ? *v : boost::json::value();
}

TEST(SignInEndToEnd, FirstRunSetupSignInAndSettingsRestart) {
  ServerFixture f({{"poll_seconds", 20}, {"external_requester", "Ops <ops@example.com>"}},
                  {{"TARNWICK_BOOTSTRAP_TOKEN", kToken}});
  { std::ofstream(f.Etc("bootstrap.env")) << "TARNWICK_BOOTSTRAP_TOKEN=" << kToken << "\n"; }
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  const int port = f.port();

  // Nothing works without the link.
  EXPECT_EQ(Fetch(port, "GET", "/setup/not-the-token").status, 410);
  auto anon = json(Fetch(port, "GET", "/api/setup/status"));
  EXPECT_EQ(
      boost::json::serialize(anon),
      R"({"configured":false,"ldap_enabled":false,"oidc_enabled":false,"setup_authorized":false})");

  // The link turns the token into the setup cookie.
  auto link = Fetch(port, "GET", std::string("/setup/") + kToken, {"X-Forwarded-Proto: https"});
  ASSERT_EQ(link.status, 303) << link.body;
  EXPECT_EQ(link.header("location"), "/admin/");
  EXPECT_EQ(cookieLine(link, "tarnwick_bootstrap"),
            std::string("tarnwick_bootstrap=") + kToken +
                "; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Strict");
  const std::string setup_cookie = "Cookie: " + cookiePair(link, "tarnwick_bootstrap");
  EXPECT_TRUE(json(Fetch(port, "GET", "/api/setup/status", {setup_cookie}))
                  .at("setup_authorized")
                  .as_bool());

  // The setup post creates the administrator and signs them in.
  const std::string body = std::string(R"({"organisation":"Example Ltd","name":"Ada",)") +
                           R"("email":" Ada@Example.com ","password":")" + kPassword +
                           R"(","accept_eula":true})";
  auto created = Fetch(port, "POST", "/api/setup/admin",
                       {setup_cookie, "Content-Type: application/json"}, body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body,
            "{\"created\":true,\"email\":\"ada@example.com\",\"role\":\"super_administrator\"}\n");
  EXPECT_EQ(cookieLine(created, "tarnwick_bootstrap"),
            "tarnwick_bootstrap=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  const std::string session = cookiePair(created, "tarnwick_session");
  ASSERT_EQ(session.size(), std::string("tarnwick_session=").size() + 64) << session;
  EXPECT_FALSE(std::filesystem::exists(f.Etc("bootstrap.env")));

  auto who = Fetch(port, "GET", "/api/session/whoami", {"Cookie: " + session});
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(json(who).at("email").as_string(), "ada@example.com");
  EXPECT_EQ(json(who).at("role").as_string(), "organisation_admin");

  // Configured now: the old link and a second post are refused.
  EXPECT_EQ(Fetch(port, "POST", "/api/setup/admin",
                  {setup_cookie, "Content-Type: application/json"}, body)
                .status,
            409);
  auto again = Fetch(port, "GET", std::string("/setup/") + kToken);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(cookieLine(again, "tarnwick_bootstrap"), "");

  // Sign-in with the new password.
  auto login = Fetch(port, "POST", "/api/session/login", {"Content-Type: application/json"},
                     std::string(R"({"email":"ADA@example.com","password":")") + kPassword + "\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(cookieLine(login, "tarnwick_session").find("Secure"), std::string::npos);
  const std::string admin = "Cookie: " + cookiePair(login, "tarnwick_session");

  // A settings save answers, then the process ends with status 1.
  const std::string settings =
      R"({"ldap":{"enabled":true,"url":"ldap://127.0.0.1:1","base_dn":"dc=example,dc=com",)"
      R"x("bind_dn":"cn=svc,dc=example,dc=com","user_filter":"(mail={email})",)x"
      R"("bind_password":"bind-secret"},"oidc":{}})";
  auto saved = Fetch(port, "POST", "/api/admin/identity-settings",
                     {admin, "Content-Type: application/json"}, settings);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"restarting\":true,\"saved\":true}\n");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(f.child()->Wait(std::chrono::seconds(20)), 1) << f.child()->Output();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - answered);
  std::cout << "exit observed " << waited.count() << " ms after the answer\n";

  auto cfg = base::json::Parse(*base::ReadFile(f.ConfigPath()));
  ASSERT_TRUE(cfg);
  const auto& root = cfg->as_object();
  EXPECT_EQ(root.at("poll_seconds").as_int64(), 20);
  EXPECT_EQ(root.at("external_requester").as_string(), "Ops <ops@example.com>");
  EXPECT_EQ(root.at("artifact_root").as_string(), "/var/lib/tarnwick/artifacts");
  EXPECT_EQ(root.at("vendor_portal").at("state_path").as_string(),
            "/var/lib/tarnwick/identity-state.json");
  EXPECT_EQ(root.at("ldap").at("bind_password_file").as_string(),
            "/etc/tarnwick/secrets/ldap-bind-password");
  EXPECT_TRUE(root.at("ldap").at("enabled").as_bool());
  EXPECT_EQ(*base::ReadFile(f.Etc("secrets/ldap-bind-password")), "bind-secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.Etc("secrets/ldap-bind-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The restarted server reads the rewritten file and still knows the administrator.
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_TRUE(json(Fetch(port, "GET", "/api/setup/status")).at("ldap_enabled").as_bool());
  EXPECT_EQ(Fetch(port, "GET", "/api/session/whoami", {admin}).status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
