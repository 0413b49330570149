// The single sign-on endpoints: the start step sets the state cookie and sends the browser to the
// provider; the callback step reads the cookie and the query, hands them to the mechanism of
// src/identity/oidc.h and answers with a session or the JSON error of the failing step.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "src/base/context.h"
#include "src/base/httpclient.h"
#include "src/base/httpserver.h"
#include "src/identity/oidc.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

// The start step: 404 "sso_disabled" without usable settings, else the state cookie and a 302
// to the provider.
void oidcStart(const std::optional<identity::OIDCProvider>& provider,
               const base::http::Request& req, base::http::Response& resp);

// What the callback needs beside the settings.
struct OIDCCallbackDeps {
  const base::HttpClient* http = nullptr;  // the process's client, no time limit of its own
  identity::Store* store = nullptr;
  base::Time now{};  // the current UTC time, for a new identity
  // Creates the session and sets its cookie; on failure it has answered itself.
  std::function<bool(const identity::Identity&)> establish{};
  // The context the deadline is started from (the request's cancellation, when it has one).
  base::Context parent{};
  std::chrono::nanoseconds deadline = identity::kOIDCDeadline;
};

// The callback step: a 302 to "/admin/" with a session, or the JSON error of the failing step.
void oidcFinish(const std::optional<identity::OIDCProvider>& provider, base::http::Request& req,
                base::http::Response& resp, const OIDCCallbackDeps& deps);

}  // namespace tarnwick::httpapi
