/*
 * Takes a browser through an OpenID Connect sign-in in two requests. The start step makes a new
 * state and puts it both in a cookie and in the provider's URL; the callback step gets both back
 * and passes them to the identity module, which reports either an identity or a refusal. A refusal
 * becomes a JSON error here, and an identity becomes a session through the caller's establish
 * function. The server entry points only supply settings, store, client and clock, so both steps
 * can also be driven without a server.
 */
#include "src/httpapi/sso.h"

#include "src/httpapi/server.h"
#include "src/httpapi/session.h"

namespace tarnwick::httpapi {

namespace {

using identity::OIDCProvider;
using identity::OIDCRefusal;

// The one outgoing client of single sign-on, shared by every request; without a time limit of
// its own, since each callback bounds its requests with its own deadline.
const base::HttpClient& ssoClient() {
  static const base::HttpClient client{base::HttpClientOptions{}};
  return client;
}

// The answer of each refused step.
struct RefusalAnswer {
  int status;
  std::string_view code;
  std::string_view message;
};
// kNone and kIdentity share the 500 at the end; for kIdentity, oidcFinish puts the outcome's
// detail in place of the empty message.
RefusalAnswer answerOf(OIDCRefusal why) {
  switch (why) {
    case OIDCRefusal::kStateInvalid:
      return {401, "sso_state_invalid", "SSO state validation failed"};
    case OIDCRefusal::kNoCode:
      return {401, "sso_failed", "SSO authentication failed"};
    case OIDCRefusal::kUnavailable:
      return {502, "sso_failed", "identity provider unavailable"};
    case OIDCRefusal::kTokenRejected:
      return {401, "sso_failed", "identity provider rejected the sign-in"};
    case OIDCRefusal::kUserInfo:
      return {401, "sso_failed", "verified identity information was not accepted"};
    case OIDCRefusal::kInvalidEmail:
      return {401, "sso_failed", "identity provider returned an invalid email address"};
    case OIDCRefusal::kDomainDenied:
      return {403, "sso_domain_denied", "email domain is not authorised"};
    case OIDCRefusal::kMFARequired:
      return {403, "mfa_required", "the identity provider did not confirm MFA"};
    case OIDCRefusal::kNone:
    case OIDCRefusal::kIdentity:
      break;
  }
  return {500, "sso_failed", ""};  // the message is the store's error text
}

}  // namespace

void oidcStart(const std::optional<OIDCProvider>& provider, const base::http::Request& req,
               base::http::Response& resp) {
  if (!provider || !provider->enabled) {
    writeError(resp, 404, "sso_disabled", "SSO is not configured");
    return;
  }
  std::string state = identity::oidcNewState();
  base::http::Cookie cookie;
  cookie.name = std::string(identity::kOIDCStateCookie);
  cookie.value = state;
  cookie.path = "/";
  cookie.max_age = identity::kOIDCStateSeconds;
  // Browsers drop a Secure cookie that arrives over plain HTTP, and without the cookie the
  // callback is refused.
  cookie.secure = requestIsTLS(req);
  cookie.http_only = true;
  // Lax lets the cookie come along when the provider's site sends the browser back; Strict would
  // withhold it and fail the state check.
  cookie.same_site = "Lax";
  resp.SetCookie(cookie);
  resp.SetHeader("Location", identity::oidcAuthorizationURL(*provider, state));
  resp.status = 302;
}

void oidcFinish(const std::optional<OIDCProvider>& provider, base::http::Request& req,
                base::http::Response& resp, const OIDCCallbackDeps& deps) {
  // A missing code and an empty one are treated alike.
  identity::OIDCCallback callback{.cookie_state = req.Cookie(identity::kOIDCStateCookie),
                                  .state = req.Query("state"),
                                  .code = req.Query("code").value_or("")};
  auto outcome = identity::oidcSignIn(provider, callback,
                                      {.http = deps.http,
                                       .store = deps.store,
                                       .now = deps.now,
                                       .parent = deps.parent,
                                       .deadline = deps.deadline});
  if (!outcome.identity) {
    RefusalAnswer a = answerOf(outcome.refusal);
    writeError(resp, a.status, a.code,
               outcome.refusal == OIDCRefusal::kIdentity ? outcome.detail : a.message);
    return;
  }
  // On false, establish has written its own answer; a redirect set here would spoil it.
  if (!deps.establish(*outcome.identity)) return;
  resp.SetHeader("Location", "/admin/");
  resp.status = 302;
}

void oidcLogin(const Server& s, Request& req, Response& resp) {
  oidcStart(identity::ConfiguredOIDCProvider(s.ConfigPath), req, resp);
}

void oidcCallback(const Server& s, Request& req, Response& resp) {
  // The establish lambda holds references to this request and answer, so it must not be kept
  // beyond the oidcFinish call below.
  OIDCCallbackDeps deps{
      .http = &ssoClient(),
      .store = s.Store.get(),
      .now = base::Time::Now(),
      .establish =
          [&](const identity::Identity& who) { return s.establishSession(req, resp, who); },
      .parent = req.context(),
      .deadline = identity::kOIDCDeadline};
  // The settings are looked up again here, so a switch-off since the start step is noticed.
  oidcFinish(identity::ConfiguredOIDCProvider(s.ConfigPath), req, resp, deps);
}

}  // namespace tarnwick::httpapi
