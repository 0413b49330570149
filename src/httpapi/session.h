// The session family: sign-in (API key, password, one-time code, directory, single sign-on),
// sign-out and the caller query, with the pieces other handlers share (the session cookie and its
// lifetime) and the directory step of the sign-in. The sign-in sequence itself is
// identity::SignIn; these handlers decode the request, call it and answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/base/time.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

inline constexpr std::string_view kSessionCookieName = "tarnwick_session";
inline constexpr std::chrono::hours kSessionLifetime{8};
inline constexpr int64_t kSessionMaxAge = 28800;

// Whether the client reached us over TLS: the first X-Forwarded-Proto header is "https" in any
// letter case (the server itself speaks plain HTTP only; the header only decides the Secure
// attribute of cookies).
bool requestIsTLS(const base::http::Request& req);

// The session cookie for `token`: Path "/", HttpOnly, SameSite Lax, Max-Age 28800, Secure over
// TLS.
base::http::Cookie sessionCookie(const base::http::Request& req, std::string token);

// Whether the session with that stored token hash would still admit its cookie at `now`: it
// exists, is not revoked and has not expired. A revocation that the store failed to write
// matters only for such a session (the store takes the change back, so it goes on working).
bool sessionStillLive(const identity::State& state, std::string_view token_sha256, base::Time now);

// The directory step of the sign-in: given the e-mail and password as sent, the staff identity
// the directory vouches for, or an error (whose text the sign-in never shows). By default it is
// `Server::authenticateLDAP`; tests install steps of their own, and none (an empty step) means
// the directory is not asked.
using DirectorySignIn = std::function<base::Result<identity::Identity>(
    const Server& server, const std::string& email, const std::string& password)>;
void setDirectorySignIn(DirectorySignIn step);

// ---- handlers ----------------------------------------------------------------------------------

// POST "/api/session/login": an API key in the Authorization header, else {"email", "password",
// "otp"} checked locally and then against the directory.
void login(const Server& s, base::http::Request& req, base::http::Response& resp);
// POST "/api/session/logout".
void logout(const Server& s, base::http::Request& req, base::http::Response& resp);
// GET "/api/session/whoami" and "/api/vendor/whoami".
void whoami(const Server& s, base::http::Request& req, base::http::Response& resp,
            const identity::Identity& who);
// GET "/api/session/oidc/login" and "/api/session/oidc/callback" (sso.cpp).
void oidcLogin(const Server& s, base::http::Request& req, base::http::Response& resp);
void oidcCallback(const Server& s, base::http::Request& req, base::http::Response& resp);

}  // namespace tarnwick::httpapi
