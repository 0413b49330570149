// Single sign-on through a real OpenID Connect provider: the server's start route, the
// provider's own authorization redirect, login and consent forms (played by a small Node.js
// driver), and the server's callback with its token and userinfo requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/httpapi/server.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {
namespace {

using namespace std::chrono_literals;

// Both scripts run from the source tree, so the tests need the checkout at TARNWICK_SOURCE_DIR and
// not just the built binary.
const std::string kScripts = std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/oidc";
constexpr const char* kClientSecret = "e2e-client-secret-0815";

// Runs each sign-in against one server and one provider process that all the tests share, so SetUp
// puts the store and the configuration back before every test. A sign-in is Start, then Authorize,
// then Callback. The state cookie from Start travels separately from the callback target that
// Authorize returns, which lets a test pair a target with a wrong or missing state. SignIn chains
// the three for tests that only need the final answer.
class SingleSignOn : public ::testing::Test {
 protected:
  // A failed setup step does not stop here: the constructor records the reason, and SetUp then
  // fails each test with it.
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  // One provider and one server for every test; each test writes the settings it needs.
  struct Suite {
    // The order matters: the server must listen before its port is known, the port goes into the
    // callback URL, and the provider takes that URL as an argument. Each early return leaves `ok`
    // false with the reason in `failure`.
    Suite() {
      auto store = identity::Store::OpenStore(dir / "state.json");
      if (!store) {
        failure = store.error().text();
        return;
      }
      srv.Store = *store;
      srv.ConfigPath = dir / "config.json";
      srv.SecretsDir = dir / "secrets";
      http = std::make_unique<base::http::Server>(srv.Handler());
      // Port 0 lets the kernel pick a free port, which http->port() reports for the callback URL.
      if (auto st = http->Listen("127.0.0.1:0"); !st) {
        failure = st.error().text();
        return;
      }
      // Serve occupies its thread until the server is stopped, so it gets one of its own.
      serving = std::jthread([this] {
        base::Discard(http->Serve(),
                      "the server is stopped by the suite; its end is not under test");
      });
      callback = "http://127.0.0.1:" + std::to_string(http->port()) + "/api/session/oidc/callback";

      if (!std::filesystem::exists(std::string(TARNWICK_SOURCE_DIR) +
                                   "/tests/e2e/node_modules/oidc-provider")) {
        failure = "tests/e2e/node_modules/oidc-provider is missing: run scripts/deps";
        return;
      }
      // Chosen before the provider starts, because the port is both its argument and part of every
      // URL that issuer() leads to.
      provider_port = testing::FreePort();
      provider = std::make_unique<testing::Child>(
          std::vector<std::string>{"node", kScripts + "/provider.mjs",
                                   std::to_string(provider_port), callback, kClientSecret});
      if (!testing::WaitForPort(provider_port, 30s)) {
        failure = "oidc-provider did not listen: " + provider->Output();
        return;
      }
      ok = true;
    }
    // The server must be stopped here, before the members go: the destructor of `serving` joins
    // its thread, which would wait forever on a running Serve. `http` is null when the store could
    // not be opened.
    ~Suite() {
      provider.reset();
      if (http) http->Stop();
    }
    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(provider_port); }

    testing::TempDir dir;
    Server srv;
    std::unique_ptr<base::http::Server> http;
    // Declared after `srv` and `http`, so it is destroyed, and its thread joined, before the
    // objects that thread uses.
    std::jthread serving;
    std::string callback;
    int provider_port = 0;
    std::unique_ptr<testing::Child> provider;
    bool ok = false;
    std::string failure;
  };

  void SetUp() override {
    ASSERT_TRUE(suite_->ok) << suite_->failure;
    // Leaves one organisation and no identities, so the tests can count identities from zero.
    ASSERT_TRUE(suite_->srv.Store->Replace({.organisations = {{.id = "org-1", .name = "One"}}}));
    Configure({});
  }

  // Writes the `oidc` settings, with `change` applied to the defaults.
  void Configure(const boost::json::object& change) {
    // The file ends in a newline while the provider was given the bare secret, so a good sign-in
    // also shows that the server ignores the line ending.
    std::string secret = suite_->dir.Write("oidc-client-secret", std::string(kClientSecret) + "\n");
    boost::json::object oidc{{"enabled", true},
                             {"authorization_url", suite_->issuer() + "/auth"},
                             {"token_url", suite_->issuer() + "/token"},
                             {"userinfo_url", suite_->issuer() + "/me"},
                             {"client_id", "tarnwick"},
                             {"client_secret_file", secret},
                             {"redirect_url", suite_->callback},
                             {"admin_domains", boost::json::array{"Example.ORG"}},
                             {"require_mfa", false}};
    // Replaces whole values by key: {"require_mfa", true} changes that one setting and leaves the
    // other defaults alone.
    for (const auto& [k, v] : change) oidc[k] = v;
    boost::json::object config{{"artifact_root", "/a"}, {"oidc", oidc}};
    suite_->dir.Write("config.json", boost::json::serialize(config));
  }

  int port() const { return suite_->http->port(); }

  struct Started {
    std::string location;
    std::string state;
  };
  // The start route: the provider's URL and the state cookie's value.
  Started Start() {
    auto a = testing::Fetch(port(), "GET", "/api/session/oidc/login");
    EXPECT_EQ(a.status, 302) << a.body;
    Started s{a.header("location"), ""};
    std::string cookie = a.header("set-cookie");
    // The prefix is 20 characters long. In "tarnwick_oidc_state=abc; Path=/" the semicolon is at
    // 23, so 3 characters are taken. Without a semicolon the count is huge and substr stops at the
    // end of the string. Without the cookie, `state` stays empty.
    if (base::HasPrefix(cookie, "tarnwick_oidc_state="))
      s.state = cookie.substr(20, cookie.find(';') - 20);
    return s;
  }

  // Plays the browser at the provider as `login`; the callback target ("/api/...?code=..").
  std::string Authorize(const std::string& location, const std::string& login) {
    auto ctx = base::Context::Background().WithTimeout(60s);
    auto run = base::RunProcess(
        ctx, {.argv = {"node", kScripts + "/driver.mjs", location, login, suite_->callback}});
    // A function that returns a value cannot use ASSERT, so a failed driver is recorded here and
    // the caller goes on with an empty target.
    EXPECT_TRUE(run && run->success())
        << (run ? run->ExitText() + " " + run->stderr_text : run.error().text());
    if (!run || !run->success()) return "";
    std::string url(base::TrimSpace(run->stdout_text));
    std::string prefix = "http://127.0.0.1:" + std::to_string(port());
    EXPECT_TRUE(base::HasPrefix(url, prefix)) << url;
    return url.substr(prefix.size());
  }

  testing::HTTPAnswer Callback(const std::string& target, const std::string& state) {
    return testing::Fetch(port(), "GET", target, {"Cookie: tarnwick_oidc_state=" + state});
  }

  // The whole flow as `login`; the callback's answer.
  testing::HTTPAnswer SignIn(const std::string& login) {
    auto started = Start();
    return Callback(Authorize(started.location, login), started.state);
  }

  // Joins both members, as in "sso_disabled SSO is not configured", so one comparison covers them.
  // A body of another shape is returned whole, which shows it in the failure message.
  static std::string Code(const testing::HTTPAnswer& a) {
    auto v = base::json::Parse(a.body);
    if (!v || !v->is_object()) return a.body;
    const auto& o = v->as_object();
    if (!o.contains("code") || !o.contains("message")) return a.body;
    return std::string(o.at("code").as_string()) + " " + std::string(o.at("message").as_string());
  }

  static Suite* suite_;
};
SingleSignOn::Suite* SingleSignOn::suite_ = nullptr;

TEST_F(SingleSignOn, AGoodSignInCreatesTheIdentityAndASession) {
  auto started = Start();
  EXPECT_EQ(started.state.size(), 43u);
  EXPECT_TRUE(base::HasPrefix(started.location, suite_->issuer() + "/auth?client_id=tarnwick&"))
      << started.location;
  EXPECT_NE(started.location.find("&scope=openid+email+profile&"), std::string::npos);

  std::string target = Authorize(started.location, "pat");
  auto answer = Callback(target, started.state);
  ASSERT_EQ(answer.status, 302) << answer.body;
  EXPECT_EQ(answer.header("location"), "/admin/");
  std::string session = answer.header("set-cookie");
  ASSERT_TRUE(base::HasPrefix(session, "tarnwick_session=")) << session;
  // Drops the cookie's attributes, since a Cookie header carries only the name and value.
  session = session.substr(0, session.find(';'));

  auto snap = suite_->srv.Store->Snapshot();
  ASSERT_EQ(snap->identities.size(), 1u);
  const auto& who = snap->identities[0];
  EXPECT_TRUE(base::HasPrefix(who.id, "oidc-")) << who.id;
  EXPECT_EQ(who.email, "pat@example.org");
  EXPECT_EQ(who.display_name, "Pat Example");
  EXPECT_EQ(who.role, "operator");
  EXPECT_EQ(who.organisation_id, "org-1");
  EXPECT_FALSE(who.last_login_at.has_value());

  // The session works, and a second sign-in of the same person finds the same identity.
  auto me = testing::Fetch(port(), "GET", "/api/session/whoami", {"Cookie: " + session});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"email\":\"pat@example.org\""), std::string::npos) << me.body;
  EXPECT_EQ(SignIn("pat").status, 302);
  EXPECT_EQ(suite_->srv.Store->Snapshot()->identities.size(), 1u);

  // The state may be presented again, but the provider's code is good for one exchange only.
  auto reused = Callback(target, started.state);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(Code(reused), "sso_failed identity provider rejected the sign-in");
}

TEST_F(SingleSignOn, ABadStateIsRefusedBeforeTheProviderIsAsked) {
  auto started = Start();
  std::string target = Authorize(started.location, "pat");
  std::string other = started.state;
  // Changes only the last character, so the length stays right and the value is certain to differ:
  // a final 'A' becomes 'B', and anything else becomes 'A'.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  auto answer = Callback(target, other);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(Code(answer), "sso_state_invalid SSO state validation failed");
  auto none = testing::Fetch(port(), "GET", target);
  EXPECT_EQ(Code(none), "sso_state_invalid SSO state validation failed");
  // Switched off after the start: the callback is refused as well.
  Configure({{"enabled", false}});
  // Target and state belong together here, so only the switched-off setting can cause the refusal.
  EXPECT_EQ(Code(Callback(target, started.state)), "sso_state_invalid SSO state validation failed");
  EXPECT_EQ(Code(testing::Fetch(port(), "GET", "/api/session/oidc/login")),
            "sso_disabled SSO is not configured");
  EXPECT_TRUE(suite_->srv.Store->Snapshot()->identities.empty());
}

TEST_F(SingleSignOn, UnverifiedAddressesAndOtherDomainsAreRefused) {
  struct Case {
    std::string login;
    int status;
    std::string want;
  } cases[] = {
      {"unverified", 401, "sso_failed verified identity information was not accepted"},
      {"outsider", 403, "sso_domain_denied email domain is not authorised"},
      {"subdomain", 403, "sso_domain_denied email domain is not authorised"},
  };
  // Each case is a complete new sign-in, and the checks are non-fatal so that one failure does not
  // hide the rest.
  for (const auto& c : cases) {
    auto answer = SignIn(c.login);
    EXPECT_EQ(answer.status, c.status) << c.login << ": " << answer.body;
    EXPECT_EQ(Code(answer), c.want) << c.login;
  }
  EXPECT_TRUE(suite_->srv.Store->Snapshot()->identities.empty());
}

TEST_F(SingleSignOn, TheProviderMustConfirmASecondFactorWhenRequired) {
  Configure({{"require_mfa", true}});
  auto pwd = SignIn("pwdonly");
  EXPECT_EQ(pwd.status, 403) << pwd.body;
  EXPECT_EQ(Code(pwd), "mfa_required the identity provider did not confirm MFA");
  // The same setting admits a login with two factors, so the refusal above is not a blanket one.
  EXPECT_EQ(SignIn("pat").status, 302);  // "pwd" and "otp"
}

TEST_F(SingleSignOn, AWrongClientSecretIsRejectedByTheProvider) {
  // The wrong secret needs its own file name, because Configure rewrites "oidc-client-secret" with
  // the right one on every call.
  Configure({{"client_secret_file", suite_->dir.Write("wrong-secret", "not-the-secret\n")}});
  auto answer = SignIn("pat");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(Code(answer), "sso_failed identity provider rejected the sign-in");
}

TEST_F(SingleSignOn, AProviderThatDoesNotAnswer) {
  auto started = Start();
  // Must finish before the freeze, since the login forms need a provider that answers.
  std::string target = Authorize(started.location, "pat");
  // The provider's process is frozen: connections are accepted by the kernel, never answered.
  ASSERT_EQ(::kill(suite_->provider->pid(), SIGSTOP), 0);
  // The answer is checked only after the provider has been resumed, so a failed expectation cannot
  // leave it frozen for later tests.
  auto answer = Callback(target, started.state);
  ::kill(suite_->provider->pid(), SIGCONT);
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(Code(answer), "sso_failed identity provider unavailable");
  // Nothing listening at all.
  Configure({{"token_url", "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/token"}});
  // Only the token URL points at the dead port. The login still runs at the real provider, and the
  // failure comes when the server tries to exchange the code.
  started = Start();
  answer = Callback(Authorize(started.location, "pat"), started.state);
  EXPECT_EQ(Code(answer), "sso_failed identity provider unavailable");
}

}  // namespace
}  // namespace tarnwick::httpapi
