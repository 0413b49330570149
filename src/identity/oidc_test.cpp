/*
 * Checks the redirect URL, the reading of the settings and the callback, the last against a
 * provider on loopback and a store in a temporary directory. The fixture is set up so that a
 * sign-in succeeds; the refusal test then spoils one thing per case and expects the refusal of
 * that step. Both go through signIn, which supplies the client, the store and a fixed time.
 */
#include "src/identity/oidc.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/base/strings.h"
#include "src/identity/oidc_fake_test.h"
#include "tests/support/testsupport.h"

namespace tarnwick::identity {
namespace {

TEST(OIDCAuthorization, URLCarriesClientScopesAndState) {
  OIDCProvider p{.authorization_url = "https://idp.example/authorize",
                 .client_id = "tarnwick",
                 .redirect_url = "https://tw.example/cb"};
  // p has no scopes yet, so the three defaults appear, with the blanks between them encoded as
  // plus signs.
  EXPECT_EQ(oidcAuthorizationURL(p, "s-1"),
            "https://idp.example/authorize?client_id=tarnwick&redirect_uri=https%3A%2F%2Ftw.example"
            "%2Fcb&response_type=code&scope=openid+email+profile&state=s-1");
  p.scopes = {"openid", "email"};
  // The ampersands on both sides show that the configured list replaces the defaults: a remaining
  // profile would follow email and break the match.
  EXPECT_NE(oidcAuthorizationURL(p, "s-1").find("&scope=openid+email&"), std::string::npos);

  std::string state = oidcNewState();
  EXPECT_EQ(state.size(), 43u);
  for (char c : state)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << state;
  // Two draws of 256 random bits do not coincide in practice, so equal values would mean that the
  // state is not drawn anew for each call.
  EXPECT_NE(state, oidcNewState());
}

// The provider comes from the configuration file's `oidc` section as the settings read it, and
// there is none when the file cannot be read.
TEST(OIDCProviderSettings, ReadFromTheConfigurationFile) {
  testing::TempDir dir;
  // The directory is still empty, so a missing file must give no provider rather than one with
  // default values.
  EXPECT_FALSE(ConfiguredOIDCProvider(dir / "config.json"));
  // The authorization URL has blanks around it and the domain has capitals. The expectations below
  // want the first trimmed and the second lowered, which the exact domain comparison in oidcSignIn
  // relies on.
  dir.Write("config.json",
            R"({"oidc":{"enabled":true,"require_mfa":true,"authorization_url":" https://idp/a ",)"
            R"("token_url":"https://idp/t","userinfo_url":"https://idp/u","client_id":"tw",)"
            R"("client_secret_file":"/s","redirect_url":"https://tw/cb","scopes":["openid"],)"
            R"("admin_domains":["Example.ORG"]}})");
  auto p = ConfiguredOIDCProvider(dir / "config.json");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->enabled);
  EXPECT_TRUE(p->require_mfa);
  EXPECT_EQ(p->authorization_url, "https://idp/a");
  EXPECT_EQ(p->token_url, "https://idp/t");
  EXPECT_EQ(p->userinfo_url, "https://idp/u");
  EXPECT_EQ(p->client_id, "tw");
  EXPECT_EQ(p->client_secret_file, "/s");
  EXPECT_EQ(p->redirect_url, "https://tw/cb");
  EXPECT_EQ(p->scopes, (std::vector<std::string>{"openid"}));
  EXPECT_EQ(p->admin_domains, (std::vector<std::string>{"example.org"}));
}

// The mechanism without the HTTP layer: plain values in, the identity or the refused step out.
class OIDCSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::OpenStore(dir_ / "state.json");
    ASSERT_TRUE(store);
    store_ = *store;
    // The last step of a sign-in needs a configured organisation; without this one even a good
    // callback would end in kIdentity.
    ASSERT_TRUE(store_->Replace({.organisations = {{.id = "org-1"}}}));
    // The secret file ends in a newline, so the expected token form also covers the trimming.
    // require_mfa stays false, and the case about it switches it on.
    provider_ = OIDCProvider{.enabled = true,
                             .token_url = fake_.url("/token"),
                             .userinfo_url = fake_.url("/userinfo"),
                             .client_id = "tarnwick",
                             .client_secret_file = dir_.Write("secret", "client-secret\n"),
                             .redirect_url = "https://tw.example/cb",
                             .admin_domains = {"example.org"}};
  }

  // The parent context and the deadline keep their defaults. The pointers refer to fixture
  // members, which outlive the call.
  OIDCSignIn signIn(const std::optional<OIDCProvider>& p, const OIDCCallback& cb) {
    return oidcSignIn(
        p, cb,
        {.http = &http_, .store = store_.get(), .now = base::Time::FromCivil(2025, 1, 2, 3, 4, 5)});
  }

  // Declared first and so destroyed last: the directory object outlives the store whose file lies
  // in it.
  testing::TempDir dir_;
  FakeProvider fake_;
  base::HttpClient http_;
  std::shared_ptr<Store> store_;
  OIDCProvider provider_;
};

TEST_F(OIDCSignInTest, AdmitsTheVouchedIdentity) {
  // The three values are the cookie's state, the returned state and the code.
  auto out = signIn(provider_, {"s", "s", "c-1"});
  ASSERT_TRUE(out.identity) << static_cast<int>(out.refusal);
  EXPECT_EQ(out.refusal, OIDCRefusal::kNone);
  EXPECT_EQ(out.identity->email, "pat@example.org");
  EXPECT_EQ(out.identity->role, "operator");
  EXPECT_TRUE(base::HasPrefix(out.identity->id, "oidc-"));
  EXPECT_EQ(store_->Snapshot()->identities.size(), 1u);
  EXPECT_EQ(fake_.token_form,
            "client_id=tarnwick&client_secret=client-secret&code=c-1&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Ftw.example%2Fcb");
  EXPECT_EQ(fake_.info_auth, "Bearer at-1");
}

TEST_F(OIDCSignInTest, EachStepRefusesOnItsOwn) {
  auto off = provider_;
  off.enabled = false;
  struct Case {
    std::string name;
    std::optional<OIDCProvider> provider;
    OIDCCallback callback;
    // Runs after the case's URLs are set, so it can replace them. It is empty where the provider
    // or callback in the row already causes the refusal.
    std::function<void(FakeProvider&, OIDCProvider&, Store&)> setup;
    OIDCRefusal want;
  } cases[] = {
      {"no settings", std::nullopt, {"s", "s", "c"}, {}, OIDCRefusal::kStateInvalid},
      {"switched off", off, {"s", "s", "c"}, {}, OIDCRefusal::kStateInvalid},
      {"no cookie", provider_, {std::nullopt, "s", "c"}, {}, OIDCRefusal::kStateInvalid},
      {"empty cookie", provider_, {"", "", "c"}, {}, OIDCRefusal::kStateInvalid},
      {"state differs", provider_, {"s", "t", "c"}, {}, OIDCRefusal::kStateInvalid},
      {"no code", provider_, {"s", "s", ""}, {}, OIDCRefusal::kNoCode},
      {"no secret",
       provider_,
       {"s", "s", "c"},
       [](auto&, auto& p, auto&) { p.client_secret_file = "/nonexistent/secret"; },
       OIDCRefusal::kNoCode},
      {"token endpoint unusable",
       provider_,
       {"s", "s", "c"},
       [](auto&, auto& p, auto&) { p.token_url = "ftp://x y"; },
       OIDCRefusal::kUnavailable},
      {"token refused",
       provider_,
       {"s", "s", "c"},
       [](auto& f, auto&, auto&) { f.token_status = 400; },
       OIDCRefusal::kTokenRejected},
      {"unverified",
       provider_,
       {"s", "s", "c"},
       [](auto& f, auto&, auto&) { f.info_body = R"({"email":"a@example.org"})"; },
       OIDCRefusal::kUserInfo},
      {"no @",
       provider_,
       {"s", "s", "c"},
       [](auto& f, auto&, auto&) { f.info_body = R"({"email":"a","email_verified":true})"; },
       OIDCRefusal::kInvalidEmail},
      {"other domain",
       provider_,
       {"s", "s", "c"},
       [](auto& f, auto&, auto&) {
         // The address is verified, so the domain is the only thing left to refuse.
         f.info_body = R"({"email":"a@example.net","email_verified":true})";
       },
       OIDCRefusal::kDomainDenied},
      {"no second factor",
       provider_,
       {"s", "s", "c"},
       [](auto& f, auto& p, auto&) {
         // This changes the case's own copy of the settings, so the requirement does not carry
         // over to other cases.
         p.require_mfa = true;
         f.info_body = R"({"email":"a@example.org","email_verified":true,"amr":["pwd"]})";
       },
       OIDCRefusal::kMFARequired},
      {"no organisation",
       provider_,
       {"s", "s", "c"},
       [](auto&, auto&, auto& store) { ASSERT_TRUE(store.Replace({})); },
       OIDCRefusal::kIdentity},
  };
  for (auto& c : cases) {
    // A new provider per case keeps changed answers and recorded forms from reaching the next one,
    // so an empty token_form below means that this case sent nothing.
    FakeProvider fresh;
    if (c.provider) {
      c.provider->token_url = fresh.url("/token");
      c.provider->userinfo_url = fresh.url("/userinfo");
    }
    // The provider can be dereferenced here because the one case without settings has no setup.
    if (c.setup) c.setup(fresh, *c.provider, *store_);
    auto out = signIn(c.provider, c.callback);
    EXPECT_FALSE(out.identity) << c.name;
    EXPECT_EQ(out.refusal, c.want) << c.name;
    // Nothing is sent to the provider before the state and the code are in order.
    if (c.want == OIDCRefusal::kStateInvalid || c.want == OIDCRefusal::kNoCode)
      EXPECT_TRUE(fresh.token_form.empty()) << c.name;
    // Only kIdentity carries a text, taken from the error of enterpriseIdentity; the other
    // refusals leave detail empty.
    EXPECT_EQ(out.detail, c.want == OIDCRefusal::kIdentity ? "organisation is not configured" : "")
        << c.name;
    // Puts back the organisation that the "no organisation" case removes, so that a case added
    // after it starts from the same store.
    ASSERT_TRUE(store_->Replace({.organisations = {{.id = "org-1"}}}));
  }
}

}  // namespace
}  // namespace tarnwick::identity
