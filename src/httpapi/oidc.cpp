/*
 * Runs single sign-on with the OAuth authorization code flow. oidcStart sends the browser to the
 * provider with a random state that is also kept in a cookie; oidcFinish checks that state,
 * exchanges the code for an access token, asks the provider who the user is, and opens a session
 * only if email, domain and any required second factor pass. The server keeps nothing between the
 * two steps: the cookie is the only link. Both public handlers read the settings again, so a
 * change of configuration applies even to a sign-in already under way.
 */
#include "src/httpapi/oidc.h"
#include "src/base/encoding.h"

#include <boost/json.hpp>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/httpapi/identity_settings.h"
#include "src/httpapi/ldap.h"
#include "src/httpapi/security_admin.h"
#include "src/httpapi/server.h"
#include "src/httpapi/session.h"

namespace tarnwick::httpapi {

namespace {

// The raw form has no padding and only characters that can stand in a URL or a cookie unescaped;
// 32 random bytes give 43 characters.
std::string base64URL(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Form::kRawURL);
}

// The token endpoint's answer: only a non-empty "access_token" string is used.
std::optional<std::string> accessToken(std::string_view body) {
  // With an error code the parser reports bad input here and does not throw, so an answer that is
  // no JSON simply gives no token.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* token = v.as_object().if_contains("access_token");
  if (!token || token->is_null()) return std::nullopt;
  if (!token->is_string() || token->as_string().empty()) return std::nullopt;
  return std::string(token->as_string());
}

// The defaults are the refusing ones: an email counts as verified only if the provider says so,
// and an empty `amr` confirms no second factor.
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
  // Returns false only for a value of the wrong type. An absent or null member returns true and
  // leaves the text empty, so the caller has to check for an empty email itself.
  auto text = [&](std::string_view key, std::string& out) {
    const auto* m = o.if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->as_string());
    return true;
  };
  if (!text("email", info.email) || !text("name", info.name)) return std::nullopt;
  if (const auto* m = o.if_contains("email_verified"); m && !m->is_null()) {
    // Only a real boolean is accepted; the string "true" makes the whole answer unusable.
    if (!m->is_bool()) return std::nullopt;
    info.email_verified = m->as_bool();
  }
  if (const auto* m = o.if_contains("amr"); m && !m->is_null()) {
    if (!m->is_array()) return std::nullopt;
    for (const auto& e : m->as_array()) {
      if (e.is_null()) {
        // A null entry becomes an empty string, which matches no accepted method, so it neither
        // confirms a second factor nor spoils the list.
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

// The one outgoing client of single sign-on, shared by every request; without a time limit of
// its own, since each callback bounds its requests with its own deadline.
const base::HttpClient& ssoClient() {
  // Created on first use and kept until the program ends, so the pointer handed to oidcFinish
  // stays valid.
  static const base::HttpClient client{base::HttpClientOptions{}};
  return client;
}

// The `oidc` settings read afresh; nothing when the configuration cannot be read.
std::optional<OIDCProvider> readProvider(const std::string& config_path) {
  auto settings = identitySettings(config_path);
  // An unreadable configuration is later treated like disabled sign-on: 404 when starting and 401
  // on the callback.
  if (!settings) return std::nullopt;
  const OIDCSettings& o = settings->oidc;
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

}  // namespace

// The "?" is added unconditionally, so the configured address must not contain a query of its own.
// Scopes are joined with spaces, and three usual ones stand in when none are configured.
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

std::string oidcNewState() { return base64URL(base::RandomBytes(32)); }

void oidcStart(const std::optional<OIDCProvider>& provider, const base::http::Request& req,
               base::http::Response& resp) {
  if (!provider || !provider->enabled) {
    writeError(resp, 404, "sso_disabled", "SSO is not configured");
    return;
  }
  // The same value goes into the cookie and the redirect address, and the callback later compares
  // the two.
  std::string state = oidcNewState();
  base::http::Cookie cookie;
  cookie.name = std::string(kOIDCStateCookie);
  cookie.value = state;
  cookie.path = "/";
  cookie.max_age = kOIDCStateSeconds;
  // Over plain HTTP the cookie is not marked secure, since a browser would then not return it on
  // that connection and the callback would fail.
  cookie.secure = requestIsTLS(req);
  cookie.http_only = true;
  // The provider sends the browser back by a navigation from another site. Lax lets the cookie
  // travel with such a GET; Strict would hold it back and the state check would fail.
  cookie.same_site = "Lax";
  resp.SetCookie(cookie);
  resp.SetHeader("Location", oidcAuthorizationURL(*provider, state));
  resp.status = 302;
}

// The checks run in a fixed order and each failure answers and returns, so establish is reached
// only when all have passed. Network failures give 502, refused sign-ins 401 or 403, and a failure
// in the identity store 500.
void oidcFinish(const std::optional<OIDCProvider>& provider, base::http::Request& req,
                base::http::Response& resp, const OIDCCallbackDeps& deps) {
  // 1. The state must come back exactly as the cookie holds it.
  auto cookie = req.Cookie(kOIDCStateCookie);
  auto state = req.Query("state");
  // The order protects the dereferences at the end. The test for an empty cookie is needed because
  // an empty cookie and an empty `state` would otherwise be equal and pass.
  if (!provider || !provider->enabled || !cookie || cookie->empty() || !state ||
      *state != *cookie) {
    writeError(resp, 401, "sso_state_invalid", "SSO state validation failed");
    return;
  }
  // 2. The code and the client secret.
  std::string code = req.Query("code").value_or("");
  // At most 64 KiB are read. A missing code, an unset path and an unreadable file share one
  // answer, so the browser does not learn which it was.
  auto secret_file = base::ReadFile(provider->client_secret_file, 64 << 10);
  if (code.empty() || provider->client_secret_file.empty() || !secret_file) {
    writeError(resp, 401, "sso_failed", "SSO authentication failed");
    return;
  }
  // Secret files usually end in a newline, which would otherwise be sent as part of the secret.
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
                                                        {"code", code},
                                                        {"grant_type", "authorization_code"},
                                                        {"redirect_uri", provider->redirect_url}}),
                              .max_body_bytes = kOIDCMaxAnswer,
                              .truncate_body = true};
  auto token_answer = deps.http->Do(ctx, token_req);
  // This is the case of no answer at all. An answer with an error status is handled below as a
  // rejected sign-in.
  if (!token_answer) {
    writeError(resp, 502, "sso_failed", "identity provider unavailable");
    return;
  }
  std::optional<std::string> token;
  // An answer beyond the size limit is cut, not reported as an error; a JSON object that loses its
  // end no longer parses and so yields no token.
  if (is2xx(token_answer->status)) token = accessToken(token_answer->body);
  if (!token) {
    writeError(resp, 401, "sso_failed", "identity provider rejected the sign-in");
    return;
  }

  // 5. Who the provider says this is.
  base::HttpRequest info_req{
      .method = "GET",
      .url = provider->userinfo_url,
      .headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}},
      .max_body_bytes = kOIDCMaxAnswer,
      .truncate_body = true};
  // The context is the one used for the token request, so this request gets only the time left.
  // With a deadline of 10 seconds, for example, and 4 already spent, 6 remain.
  auto info_answer = deps.http->Do(ctx, info_req);
  token.reset();
  if (!info_answer) {
    writeError(resp, 502, "sso_failed", "identity provider unavailable");
    return;
  }
  std::optional<UserInfo> info;
  if (is2xx(info_answer->status)) info = userInfo(info_answer->body);
  // An unverified address must not pass, because the domain check below relies on the user really
  // owning it.
  if (!info || info->email.empty() || !info->email_verified) {
    writeError(resp, 401, "sso_failed", "verified identity information was not accepted");
    return;
  }

  // 6. Only listed domains, exactly.
  size_t at = info->email.find('@');
  if (at == std::string::npos) {
    writeError(resp, 401, "sso_failed", "identity provider returned an invalid email address");
    return;
  }
  // Only the user's domain is put in lower case here, so listed domains must already be in lower
  // case to match. Subdomains do not match: "mail.example.org" is not "example.org".
  std::string domain = base::ToLower(std::string_view(info->email).substr(at + 1));
  bool listed = false;
  for (const auto& d : provider->admin_domains) listed = listed || d == domain;
  if (!listed) {
    writeError(resp, 403, "sso_domain_denied", "email domain is not authorised");
    return;
  }

  // 7. A second factor, when required.
  if (provider->require_mfa) {
    bool confirmed = false;
    // One matching method is enough: ["pwd","otp"] passes and ["pwd"] is refused, as is an empty
    // list.
    for (const auto& m : info->amr) confirmed = confirmed || m == "mfa" || m == "otp";
    if (!confirmed) {
      writeError(resp, 403, "mfa_required", "the identity provider did not confirm MFA");
      return;
    }
  }

  // 8. The staff identity, 9. the session.
  auto who = enterpriseIdentity(*deps.store, info->email, info->name, "oidc", deps.now);
  if (!who) {
    writeError(resp, 500, "sso_failed", who.error().text());
    return;
  }
  // On false nothing more is written here, so establish has to have filled in the error answer
  // itself. The redirect is set only afterwards and cannot overwrite that answer.
  if (!deps.establish(*who)) return;
  resp.SetHeader("Location", "/admin/");
  resp.status = 302;
}

void oidcLogin(const Server& s, Request& req, Response& resp) {
  oidcStart(readProvider(s.ConfigPath), req, resp);
}

void oidcCallback(const Server& s, Request& req, Response& resp) {
  // The callback holds references to this request and response and the store pointer is borrowed,
  // which works because oidcFinish finishes before this function returns. The request's context is
  // the parent, so its end also ends the calls to the provider.
  OIDCCallbackDeps deps{
      .http = &ssoClient(),
      .store = s.Store.get(),
      .now = base::Time::Now(),
      .establish =
          [&](const identity::Identity& who) { return s.establishSession(req, resp, who); },
      .parent = req.context(),
      .deadline = kOIDCDeadline};
  oidcFinish(readProvider(s.ConfigPath), req, resp, deps);
}

}  // namespace tarnwick::httpapi
