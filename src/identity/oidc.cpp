/*
 * Carries out the two halves of a single sign-on: it builds the redirect that starts one, and
 * later turns the browser's callback into a staff identity or a refusal. The callback runs its
 * checks in a fixed order, the local ones first, then the token request, then the userinfo
 * request, and stops at the first that fails, so the refusal names that step. The JSON helpers
 * reduce a provider answer to the few members used, or to nothing when it is unusable. The store
 * is touched only in the last step.
 */
#include "src/identity/oidc.h"

#include <boost/json.hpp>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/config/identity_change.h"
#include "src/identity/ldap.h"

namespace tarnwick::identity {

namespace {

// The URL alphabet without padding needs no escaping, so a state reads the same in the cookie and
// in the query.
std::string base64URL(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Form::kRawURL);
}

// The token endpoint's answer: only a non-empty "access_token" string is used.
std::optional<std::string> accessToken(std::string_view body) {
  boost::system::error_code ec;
  // With an error code passed in, malformed JSON is reported through ec instead of an exception,
  // so a bad answer can become a refusal.
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* token = v.as_object().if_contains("access_token");
  if (!token || token->is_null()) return std::nullopt;
  if (!token->is_string() || token->as_string().empty()) return std::nullopt;
  return std::string(token->as_string());
}

struct UserInfo {
  std::string email;
  std::string name;
  bool email_verified = false;
  std::vector<std::string> amr;
};

// The userinfo answer; a used member of the wrong JSON type makes it unusable (null counts as
// absent).
std::optional<UserInfo> userInfo(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  UserInfo info;
  // False means a wrong type only. An absent or null member returns true and leaves out empty, so
  // {"name":null} gives an empty name.
  auto text = [&](std::string_view key, std::string& out) {
    const auto* m = o.if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->as_string());
    return true;
  };
  if (!text("email", info.email) || !text("name", info.name)) return std::nullopt;
  // Absent or null keeps the default false, so an address counts as verified only on a JSON true;
  // the string "true" makes the whole answer unusable.
  if (const auto* m = o.if_contains("email_verified"); m && !m->is_null()) {
    if (!m->is_bool()) return std::nullopt;
    info.email_verified = m->as_bool();
  }
  if (const auto* m = o.if_contains("amr"); m && !m->is_null()) {
    if (!m->is_array()) return std::nullopt;
    for (const auto& e : m->as_array()) {
      if (e.is_null()) {
        // A null entry is kept as an empty string, which equals neither "mfa" nor "otp" and so
        // cannot count as a second factor.
        info.amr.emplace_back();
      } else if (e.is_string()) {
        info.amr.emplace_back(e.as_string());
      } else {
        return std::nullopt;
      }
    }
  }
  return info;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::optional<OIDCProvider> ConfiguredOIDCProvider(const std::string& config_path) {
  auto settings = config::identitySettings(config_path);
  if (!settings) return std::nullopt;
  const config::OIDC& o = settings->oidc;
  // The fields are copied, so the result stays valid after the settings read here are gone.
  return OIDCProvider{.enabled = o.enabled,
                      .authorization_url = o.authorization_url,
                      .token_url = o.token_url,
                      .userinfo_url = o.userinfo_url,
                      .client_id = o.client_id,
                      .client_secret_file = o.client_secret_file,
                      .redirect_url = o.redirect_url,
                      .scopes = o.scopes,
                      .admin_domains = o.admin_domains,
                      .require_mfa = o.require_mfa};
}

std::string oidcAuthorizationURL(const OIDCProvider& provider, std::string_view state) {
  std::vector<std::string> scopes = provider.scopes;
  if (scopes.empty()) scopes = {"openid", "email", "profile"};
  return provider.authorization_url + "?" +
         base::FormEncode({{"client_id", provider.client_id},
                           {"redirect_uri", provider.redirect_url},
                           {"response_type", "code"},
                           {"scope", base::Join(scopes, " ")},
                           {"state", std::string(state)}});
}

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, the last one only partly
// used.
std::string oidcNewState() { return base64URL(base::RandomBytes(32)); }

// The caller must set deps.http and deps.store: both default to null and are dereferenced here.
OIDCSignIn oidcSignIn(const std::optional<OIDCProvider>& provider, const OIDCCallback& callback,
                      const OIDCSignInDeps& deps) {
  auto refuse = [](OIDCRefusal why, std::string detail = {}) {
    return OIDCSignIn{.refusal = why, .detail = std::move(detail)};
  };
  // 1. The state must come back exactly as the cookie holds it.
  const auto& cookie = callback.cookie_state;
  const auto& state = callback.state;
  // An empty cookie is refused before the comparison, since an empty returned state would equal
  // it. The order also guards the dereferences: both values are known to be present when they are
  // compared.
  if (!provider || !provider->enabled || !cookie || cookie->empty() || !state || *state != *cookie)
    return refuse(OIDCRefusal::kStateInvalid);
  // 2. The code and the client secret.
  auto secret_file = base::ReadFile(provider->client_secret_file, 64 << 10);
  if (callback.code.empty() || provider->client_secret_file.empty() || !secret_file)
    return refuse(OIDCRefusal::kNoCode);
  // A newline at the end of the file would otherwise be encoded into the form; "client-secret\n"
  // is sent as client-secret.
  std::string secret(base::TrimSpace(*secret_file));

  // 3. One deadline for both requests.
  base::Context ctx = deps.parent.WithTimeout(deps.deadline);

  // 4. The code for an access token.
  base::HttpRequest token_req{.method = "POST",
                              .url = provider->token_url,
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                          {"Accept", "application/json"}},
                              .body = base::FormEncode({{"client_id", provider->client_id},
                                                        {"client_secret", secret},
                                                        {"code", callback.code},
                                                        {"grant_type", "authorization_code"},
                                                        {"redirect_uri", provider->redirect_url}}),
                              .max_body_bytes = kOIDCMaxAnswer,
                              .truncate_body = true};
  // No answer at all is kUnavailable, while an answer with status 400 leaves token empty and
  // becomes kTokenRejected. So does an answer cut off at kOIDCMaxAnswer bytes when the cut leaves
  // incomplete JSON.
  auto token_answer = deps.http->Do(ctx, token_req);
  if (!token_answer) return refuse(OIDCRefusal::kUnavailable);
  std::optional<std::string> token;
  if (is2xx(token_answer->status)) token = accessToken(token_answer->body);
  if (!token) return refuse(OIDCRefusal::kTokenRejected);

  // 5. Who the provider says this is.
  base::HttpRequest info_req{
      .method = "GET",
      .url = provider->userinfo_url,
      .headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}},
      .max_body_bytes = kOIDCMaxAnswer,
      .truncate_body = true};
  // This request has only what is left of the deadline: after a token exchange of 10 seconds, 5 of
  // the default 15 remain.
  auto info_answer = deps.http->Do(ctx, info_req);
  token.reset();
  if (!info_answer) return refuse(OIDCRefusal::kUnavailable);
  std::optional<UserInfo> info;
  if (is2xx(info_answer->status)) info = userInfo(info_answer->body);
  if (!info || info->email.empty() || !info->email_verified) return refuse(OIDCRefusal::kUserInfo);

  // 6. Only listed domains, exactly.
  size_t at = info->email.find('@');
  if (at == std::string::npos) return refuse(OIDCRefusal::kInvalidEmail);
  std::string domain = base::ToLower(std::string_view(info->email).substr(at + 1));
  bool listed = false;
  for (const auto& d : provider->admin_domains) listed = listed || d == domain;
  if (!listed) return refuse(OIDCRefusal::kDomainDenied);

  // 7. A second factor, when required.
  if (provider->require_mfa) {
    bool confirmed = false;
    // One matching entry is enough: ["pwd","otp"] passes, ["pwd"] or a missing list does not.
    for (const auto& m : info->amr) confirmed = confirmed || m == "mfa" || m == "otp";
    if (!confirmed) return refuse(OIDCRefusal::kMFARequired);
  }

  // 8. The staff identity.
  auto who = enterpriseIdentity(*deps.store, info->email, info->name, "oidc", deps.now);
  if (!who) return refuse(OIDCRefusal::kIdentity, who.error().text());
  return OIDCSignIn{.identity = std::move(*who)};
}

}  // namespace tarnwick::identity
