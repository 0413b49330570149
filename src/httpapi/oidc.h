// Single sign-on through an OpenID Connect provider with the authorization code flow.
//
// Start: the browser gets a random state in the "tarnwick_oidc_state" cookie (10 minutes) and is
// sent to the provider's authorization endpoint. Callback: the state that comes back must equal
// the cookie; the code is exchanged at the token endpoint (the client's secret in the form body),
// the access token is used once at the userinfo endpoint, and the person is admitted when the
// provider vouches for the e-mail address, its domain is listed and, when required, the provider
// reports a second factor. Both outgoing requests share one deadline. The server keeps no state
// between the two steps.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/httpclient.h"
#include "src/base/httpserver.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

inline constexpr std::string_view kOIDCStateCookie = "tarnwick_oidc_state";
inline constexpr int64_t kOIDCStateSeconds = 600;
// The token and userinfo requests of one callback together.
inline constexpr std::chrono::seconds kOIDCDeadline{15};
// At most this much of each provider answer is read.
inline constexpr size_t kOIDCMaxAnswer = 65536;

// What single sign-on needs of the `oidc` settings.
struct OIDCProvider {
  bool enabled = false;
  std::string authorization_url{};
  std::string token_url{};
  std::string userinfo_url{};
  std::string client_id{};
  std::string client_secret_file{};
  std::string redirect_url{};
  std::vector<std::string> scopes{};         // empty: "openid", "email", "profile"
  std::vector<std::string> admin_domains{};  // lower-case; empty admits nobody
  bool require_mfa = false;
};

// The authorization redirect: the URL as configured, "?", and the form-encoded "client_id",
// "redirect_uri", "response_type" ("code"), "scope" (blank-separated) and "state".
std::string oidcAuthorizationURL(const OIDCProvider& provider, std::string_view state);

// 32 random bytes as unpadded base64url (43 characters).
std::string oidcNewState();

// The start step: 404 "sso_disabled" without usable settings, else the state cookie and a 302
// to the provider.
void oidcStart(const std::optional<OIDCProvider>& provider, const base::http::Request& req,
               base::http::Response& resp);

// What the callback needs beside the settings.
struct OIDCCallbackDeps {
  const base::HttpClient* http = nullptr;  // the process's client, no time limit of its own
  identity::Store* store = nullptr;
  base::Time now{};  // the current UTC time, for a new identity
  // Creates the session and sets its cookie; on failure it has answered itself.
  std::function<bool(const identity::Identity&)> establish{};
  // The context the deadline is started from (the request's cancellation, when it has one).
  base::Context parent{};
  std::chrono::nanoseconds deadline = kOIDCDeadline;
};

// The callback step: a 302 to "/admin/" with a session, or the JSON error of the failing step.
void oidcFinish(const std::optional<OIDCProvider>& provider, base::http::Request& req,
                base::http::Response& resp, const OIDCCallbackDeps& deps);

}  // namespace tarnwick::httpapi
