/*
 * Drives the start and callback steps directly, with a fake identity provider for the token and
 * user-info requests and an identity store in a temporary directory. A callback is built from a
 * query and a cookie value, session creation is replaced by a recorder, and an error answer is
 * compared as its status plus "code message". The failures cover the state, the code and secret,
 * the token, the user info, the email, its domain, MFA, slow or unreachable endpoints, the store
 * and the session.
 */
#include "src/httpapi/sso.h"

#include <gtest/gtest.h>

#include "src/base/strings.h"
#include "src/identity/oidc_fake_test.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {
namespace {

using namespace std::chrono_literals;
using base::http::Request;
using base::http::Response;
using identity::FakeProvider;
using identity::kOIDCDeadline;
using identity::kOIDCStateCookie;
using identity::oidcNewState;
using identity::OIDCProvider;

class OIDC : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = identity::Store::OpenStore(dir_ / "state.json");
    ASSERT_TRUE(store);
    store_ = *store;
    // A new identity needs an organisation; without one the sign-in fails, as the last test shows.
    ASSERT_TRUE(store_->Replace({.organisations = {{.id = "org-1"}}}));
    // Only the token and userinfo URLs are contacted, so only they point at the fake; the other
    // addresses are compared as text. The secret file ends in a newline, which must not reach the
    // token request.
    provider_ = OIDCProvider{.enabled = true,
                             .authorization_url = "https://idp.example/authorize",
                             .token_url = fake_.url("/token"),
                             .userinfo_url = fake_.url("/userinfo"),
                             .client_id = "tarnwick",
                             .client_secret_file = dir_.Write("secret", "client-secret\n"),
                             .redirect_url = "https://tw.example/api/session/oidc/callback",
                             .admin_domains = {"example.org"}};
  }

  // A callback with the given cookie and query; the answer.
  Response callback(const std::string& query, const std::string& cookie = "state-1",
                    std::optional<OIDCProvider> provider = std::nullopt) {
    base::http::Headers headers;
    // An empty string means no Cookie header at all; a case that wants an empty value sends a pair
    // of quotes.
    if (!cookie.empty()) headers.Add("Cookie", std::string(kOIDCStateCookie) + "=" + cookie);
    Request req("GET", "/api/session/oidc/callback?" + query, headers);
    Response resp;
    OIDCCallbackDeps deps{.http = &http_,
                          .store = store_.get(),
                          .now = base::Time::FromCivil(2025, 1, 2, 3, 4, 5),
                          .establish =
                              [&](const identity::Identity& who) {
                                established_ = who;
                                resp.AddHeader("Set-Cookie", "tarnwick_session=s");
                                return establish_ok_;
                              },
                          .deadline = deadline_};
    // No provider given means provider_, so this helper cannot pass missing settings; a test can
    // pass a disabled provider instead.
    oidcFinish(provider ? provider : provider_, req, resp, deps);
    return resp;
  }
  // Joins the error body's code and message, as in "sso_failed identity provider unavailable". A
  // body without these two strings throws, which fails the test.
  static std::string code(const Response& r) {
    auto v = boost::json::parse(r.body);
    return std::string(v.as_object().at("code").as_string()) + " " +
           std::string(v.as_object().at("message").as_string());
  }

  testing::TempDir dir_;
  FakeProvider fake_;
  base::HttpClient http_;
  std::shared_ptr<identity::Store> store_;
  OIDCProvider provider_;
  std::optional<identity::Identity> established_;
  bool establish_ok_ = true;
  std::chrono::nanoseconds deadline_ = kOIDCDeadline;
};

TEST_F(OIDC, StartRedirectsWithTheStateCookie) {
  Request req("GET", "/api/session/oidc/login");
  Response resp;
  oidcStart(provider_, req, resp);
  ASSERT_EQ(resp.status, 302);
  std::string cookie(resp.headers.Get("Set-Cookie").value_or(""));
  ASSERT_TRUE(base::HasPrefix(cookie, "tarnwick_oidc_state=")) << cookie;
  // The prefix "tarnwick_oidc_state=" is 20 characters and the state 43. Comparing the whole
  // cookie next also checks that length: a longer or shorter state would not line up with ";
  // Path=/".
  std::string state = cookie.substr(20, 43);
  EXPECT_EQ(cookie,
            "tarnwick_oidc_state=" + state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  // These characters need no escaping in a cookie or a query, which is why the URL can be compared
  // with the raw state.
  for (char c : state)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_EQ(resp.headers.Get("Location").value_or(""),
            "https://idp.example/authorize?client_id=tarnwick&redirect_uri=https%3A%2F%2Ftw.example"
            "%2Fapi%2Fsession%2Foidc%2Fcallback&response_type=code&scope=openid+email+profile"
            "&state=" +
                state);

  // Behind a TLS proxy the cookie is Secure; configured scopes are used; a query gets a second "?".
  base::http::Headers headers;
  headers.Add("X-Forwarded-Proto", "HTTPS");
  Request tls("GET", "/api/session/oidc/login", headers);
  Response again;
  auto p = provider_;
  p.scopes = {"openid", "email"};
  p.authorization_url = "https://idp.example/authorize?tenant=a";
  oidcStart(p, tls, again);
  EXPECT_NE(again.headers.Get("Set-Cookie")->find("; Secure"), std::string::npos);
  EXPECT_NE(again.headers.Get("Location")->find("authorize?tenant=a?client_id="),
            std::string::npos);
  EXPECT_NE(again.headers.Get("Location")->find("&scope=openid+email&"), std::string::npos);
  // Two states must differ, or one sign-in's cookie would fit another's callback.
  EXPECT_NE(oidcNewState(), oidcNewState());
}

TEST_F(OIDC, StartWithoutSettingsIsNotConfigured) {
  auto off = provider_;
  off.enabled = false;
  for (const auto& p : {std::optional<OIDCProvider>(), std::optional<OIDCProvider>(off)}) {
    Request req("GET", "/api/session/oidc/login");
    Response resp;
    oidcStart(p, req, resp);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(code(resp), "sso_disabled SSO is not configured");
    EXPECT_FALSE(resp.headers.Has("Set-Cookie"));
  }
}

TEST_F(OIDC, AGoodCallbackSignsInAndSendsTheRightRequests) {
  // The state occurs twice and the first must count, since the cookie holds state-1 and "other"
  // would be refused.
  auto resp = callback("state=state-1&code=c-1&state=other");
  ASSERT_EQ(resp.status, 302) << resp.body;
  EXPECT_EQ(resp.headers.Get("Location").value_or(""), "/admin/");
  ASSERT_TRUE(established_);
  EXPECT_EQ(established_->email, "pat@example.org");
  EXPECT_EQ(established_->display_name, "Pat");
  EXPECT_EQ(established_->role, "operator");
  EXPECT_TRUE(base::HasPrefix(established_->id, "oidc-"));
  EXPECT_EQ(fake_.token_type, "application/x-www-form-urlencoded");
  // The exact text is compared, members in alphabetical order, so a change of order or escaping
  // fails here.
  EXPECT_EQ(fake_.token_form,
            "client_id=tarnwick&client_secret=client-secret&code=c-1&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Ftw.example%2Fapi%2Fsession%2Foidc%2Fcallback");
  EXPECT_EQ(fake_.info_auth, "Bearer at-1");

  // An existing read-only identity keeps its role.
  ASSERT_TRUE(store_->Replace(
      {.organisations = {{.id = "org-1"}},
       .identities = {
           {.id = "ro", .email = "pat@example.org", .role = "read_only", .enabled = true}}}));
  // The email now belongs to a stored identity, so its id "ro" must come back instead of a new one
  // beginning with "oidc-".
  resp = callback("state=state-1&code=c-2");
  ASSERT_EQ(resp.status, 302);
  EXPECT_EQ(established_->id, "ro");
}

TEST_F(OIDC, StateMustMatchTheCookie) {
  auto off = provider_;
  off.enabled = false;
  struct Case {
    std::string name, query, cookie;
    std::optional<OIDCProvider> provider;
  } cases[] = {
      {"no cookie", "state=state-1&code=c", "", provider_},
      {"empty cookie", "state=&code=c", "\"\"", provider_},
      {"one character off", "state=state-2&code=c", "state-1", provider_},
      {"no state", "code=c", "state-1", provider_},
      {"switched off meanwhile", "state=state-1&code=c", "state-1", off},
  };
  // At the callback a disabled provider gives the same answer as a wrong state, not the 404 of the
  // start step.
  for (const auto& c : cases) {
    auto resp = callback(c.query, c.cookie, c.provider);
    EXPECT_EQ(resp.status, 401) << c.name;
    EXPECT_EQ(code(resp), "sso_state_invalid SSO state validation failed") << c.name;
  }
  // No token request was made in any of the cases: the code is not spent before the state has
  // matched.
  EXPECT_TRUE(fake_.token_form.empty());
}

TEST_F(OIDC, CallbackFailuresAnswerTheirStep) {
  struct Case {
    std::string name;
    std::function<void(FakeProvider&, OIDCProvider&)> setup;
    int status;
    std::string want;
  } cases[] = {
      {"no code", [](auto&, auto&) {}, 401, "sso_failed SSO authentication failed"},
      {"no secret file", [](auto&, auto& p) { p.client_secret_file = "/nonexistent/secret"; }, 401,
       "sso_failed SSO authentication failed"},
      {"token refused", [](auto& f, auto&) { f.token_status = 400; }, 401,
       "sso_failed identity provider rejected the sign-in"},
      {"token not JSON", [](auto& f, auto&) { f.token_body = "<html>"; }, 401,
       "sso_failed identity provider rejected the sign-in"},
      {"token empty", [](auto& f, auto&) { f.token_body = R"({"access_token":""})"; }, 401,
       "sso_failed identity provider rejected the sign-in"},
      {"token of the wrong type", [](auto& f, auto&) { f.token_body = R"({"access_token":7})"; },
       401, "sso_failed identity provider rejected the sign-in"},
      {"token answer too large",
       [](auto& f, auto&) {
         // Well-formed JSON with a usable token, so its size alone, a little over 70000 bytes,
         // must cause the refusal.
         f.token_body = R"({"access_token":"a","pad":")" + std::string(70000, 'x') + "\"}";
       },
       401, "sso_failed identity provider rejected the sign-in"},
      {"token endpoint unusable", [](auto&, auto& p) { p.token_url = "ftp://x y"; }, 502,
       "sso_failed identity provider unavailable"},
      {"userinfo refused", [](auto& f, auto&) { f.info_status = 401; }, 401,
       "sso_failed verified identity information was not accepted"},
      {"email_verified as a string",
       [](auto& f, auto&) { f.info_body = R"({"email":"a@example.org","email_verified":"true"})"; },
       401, "sso_failed verified identity information was not accepted"},
      {"unverified",
       [](auto& f, auto&) { f.info_body = R"({"email":"a@example.org","email_verified":false})"; },
       401, "sso_failed verified identity information was not accepted"},
      {"no email", [](auto& f, auto&) { f.info_body = R"({"email_verified":true})"; }, 401,
       "sso_failed verified identity information was not accepted"},
      {"amr of the wrong type",
       [](auto& f, auto&) {
         f.info_body = R"({"email":"a@example.org","email_verified":true,"amr":"mfa"})";
       },
       401, "sso_failed verified identity information was not accepted"},
      {"no @", [](auto& f, auto&) { f.info_body = R"({"email":"pat","email_verified":true})"; },
       401, "sso_failed identity provider returned an invalid email address"},
      {"subdomain",
       [](auto& f, auto&) {
         // The list holds example.org, and a domain must match as a whole; eu.example.org does not
         // count as part of it.
         f.info_body = R"({"email":"a@eu.example.org","email_verified":true})";
       },
       403, "sso_domain_denied email domain is not authorised"},
      {"no domains listed", [](auto&, auto& p) { p.admin_domains.clear(); }, 403,
       "sso_domain_denied email domain is not authorised"},
      {"mfa required, only pwd",
       [](auto& f, auto& p) {
         p.require_mfa = true;
         f.info_body = R"({"email":"a@example.org","email_verified":true,"amr":["pwd"]})";
       },
       403, "mfa_required the identity provider did not confirm MFA"},
      {"mfa in upper case does not count",
       [](auto& f, auto& p) {
         // The method names in amr are compared exactly, unlike email domains, whose case is
         // ignored.
         p.require_mfa = true;
         f.info_body = R"({"email":"a@example.org","email_verified":true,"amr":["MFA"]})";
       },
       403, "mfa_required the identity provider did not confirm MFA"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one case's broken answers out of the next.
    FakeProvider fresh;
    auto p = provider_;
    // Both URLs are set before setup runs, so that a case can replace one of them, as "token
    // endpoint unusable" does.
    p.token_url = fresh.url("/token");
    p.userinfo_url = fresh.url("/userinfo");
    c.setup(fresh, p);
    // The query is not part of a case, so "no code" is picked out by its name; renaming that case
    // changes what it tests.
    auto resp =
        callback(c.name == "no code" ? "state=state-1" : "state=state-1&code=c", "state-1", p);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    EXPECT_EQ(code(resp), c.want) << c.name;
  }
  // Checked once for all the cases: establish was never called.
  EXPECT_FALSE(established_);
}

TEST_F(OIDC, DomainsIgnoreCaseAndMFAPassesWithOTP) {
  auto p = provider_;
  p.require_mfa = true;
  // admin_domains lists example.org in lower case, and one accepted method among several, here
  // "otp" beside "pwd", is enough.
  fake_.info_body = R"({"email":"Pat@EXAMPLE.ORG","email_verified":true,"amr":["pwd","otp"]})";
  EXPECT_EQ(callback("state=state-1&code=c", "state-1", p).status, 302);
  fake_.info_body = R"({"email":"Pat@EXAMPLE.ORG","email_verified":true,"amr":["mfa"]})";
  EXPECT_EQ(callback("state=state-1&code=c", "state-1", p).status, 302);
}

TEST_F(OIDC, ProviderThatDoesNotAnswerInTime) {
  fake_.token_delay = 2s;
  // The token answer would come after 2 s, so the 300 ms deadline ends the request first.
  deadline_ = 300ms;
  auto resp = callback("state=state-1&code=c");
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(code(resp), "sso_failed identity provider unavailable");
  // Nobody listening at all.
  auto p = provider_;
  p.token_url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/token";
  // With the normal deadline back, the 502 comes from the failed connection, not from the short
  // time limit.
  deadline_ = kOIDCDeadline;
  EXPECT_EQ(callback("state=state-1&code=c", "state-1", p).status, 502);
}

TEST_F(OIDC, IdentityAndSessionFailures) {
  // An empty state has no organisation to put the new identity in; the error text behind the
  // refusal becomes the message.
  ASSERT_TRUE(store_->Replace({}));
  auto resp = callback("state=state-1&code=c");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(code(resp), "sso_failed organisation is not configured");

  ASSERT_TRUE(store_->Replace({.organisations = {{.id = "org-1"}}}));
  establish_ok_ = false;
  resp = callback("state=state-1&code=c");
  // A redirect here would mean that oidcFinish went on after establish had reported failure.
  EXPECT_FALSE(resp.headers.Has("Location"));
}

}  // namespace
}  // namespace tarnwick::httpapi
