// Single sign-on through an OpenID Connect provider with the authorization code flow.
//
// Start: the browser gets a random state in the "tarnwick_oidc_state" cookie (10 minutes) and is
// sent to the provider's authorization endpoint. Callback: the state that comes back must equal
// the cookie; the code is exchanged at the token endpoint (the client's secret in the form body),
// the access token is used once at the userinfo endpoint, and the person is admitted when the
// provider vouches for the e-mail address, its domain is listed and, when required, the provider
// reports a second factor. Both outgoing requests share one deadline. The server keeps no state
// between the two steps.
//
// This file holds the mechanism on plain values; the endpoints that read the cookie and the query
// and answer the browser are in the HTTP layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/httpclient.h"
#include "src/base/time.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::identity {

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

// The provider of the `oidc` settings in the configuration file at `config_path`, read afresh;
// nothing when the configuration cannot be read.
std::optional<OIDCProvider> ConfiguredOIDCProvider(const std::string& config_path);

// The authorization redirect: the URL as configured, "?", and the form-encoded "client_id",
// "redirect_uri", "response_type" ("code"), "scope" (blank-separated) and "state".
std::string oidcAuthorizationURL(const OIDCProvider& provider, std::string_view state);

// 32 random bytes as unpadded base64url (43 characters).
std::string oidcNewState();

// What came back with the browser to the callback.
struct OIDCCallback {
  std::optional<std::string> cookie_state{};  // the state cookie, when sent
  std::optional<std::string> state{};         // the returned "state", when sent
  std::string code{};                         // the returned "code"; empty when absent
};

// What the callback needs beside the settings.
struct OIDCSignInDeps {
  const base::HttpClient* http = nullptr;  // the process's client, no time limit of its own
  Store* store = nullptr;
  base::Time now{};  // the current UTC time, for a new identity
  // The context the deadline is started from (the request's cancellation, when it has one).
  base::Context parent{};
  std::chrono::nanoseconds deadline = kOIDCDeadline;
};

// The step at which a callback was refused, in the order they are checked.
enum class OIDCRefusal {
  kNone,
  kStateInvalid,   // no usable settings, or the state differs from the cookie
  kNoCode,         // no code, or the client secret cannot be read
  kUnavailable,    // the token or userinfo request did not get an answer
  kTokenRejected,  // no usable access token
  kUserInfo,       // no usable, verified userinfo answer with an e-mail address
  kInvalidEmail,   // the e-mail address has no "@"
  kDomainDenied,   // the e-mail domain is not listed
  kMFARequired,    // a second factor is required and the provider did not report one
  kIdentity,       // the staff identity could not be found or made
};

// The outcome of a callback: the staff identity to sign in, or the refusal (with the store's
// error text for kIdentity).
struct OIDCSignIn {
  std::optional<Identity> identity{};
  OIDCRefusal refusal = OIDCRefusal::kNone;
  std::string detail{};
};

// The callback step: checks the state against the cookie, exchanges the code, reads the userinfo,
// checks e-mail, domain and second factor, and finds or creates the staff identity
// (`enterpriseIdentity`, source "oidc").
OIDCSignIn oidcSignIn(const std::optional<OIDCProvider>& provider, const OIDCCallback& callback,
                      const OIDCSignInDeps& deps);

}  // namespace tarnwick::identity
