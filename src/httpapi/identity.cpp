// The two layers between the listener and the handlers: the security headers on every answer,
// and the identity middleware with its audit event.
#include <boost/json.hpp>

#include "src/base/http_status.h"
#include "src/base/strings.h"
#include "src/httpapi/server.h"
#include "src/httpapi/session.h"
#include "src/identity/api_key.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kSessionCookie = "tarnwick_session";

// Whether the request says it carries a body.
bool declaresBody(const Request& req) {
  if (req.Header("Transfer-Encoding")) return true;
  auto length = req.Header("Content-Length");
  return length && base::TrimSpace(*length) != "0" && !base::TrimSpace(*length).empty();
}

// The media type of Content-Type, without parameters, lower-cased.
std::string mediaType(const Request& req) {
  std::string_view type = req.Header("Content-Type").value_or(std::string_view());
  type = type.substr(0, type.find(';'));
  return base::ToLower(base::TrimSpace(type));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Server::crossSiteRefusal(
    const Request& req) const {
  if (auto origin = req.Header("Origin")) {
    // The scheme the client used: https only when a trusted proxy says so.
    bool tls = false;
    if (auto peer = IPAddress::Parse(req.remote_ip()); peer && inCIDRs(*peer, TrustedProxyCIDRs))
      tls = requestIsTLS(req);
    const std::string own = std::string(tls ? "https://" : "http://") + std::string(req.host());
    if (!base::EqualFold(base::TrimSpace(*origin), own))
      return std::pair<std::string, std::string>{"cross_site_request",
                                                 "cross-site request refused"};
  }
  if (declaresBody(req) && mediaType(req) != "application/json")
    return std::pair<std::string, std::string>{"content_type_invalid",
                                               "request body must be sent as application/json"};
  return std::nullopt;
}

base::http::Handler securityHeaders(base::http::Handler next) {
  return [next = std::move(next)](Request& req, Response& resp) {
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.SetHeader("Referrer-Policy", "no-referrer");
    resp.SetHeader("Cache-Control", "no-store");
    resp.SetHeader("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    next(req, resp);
  };
}

std::string_view statusText(int status) { return base::http::StatusText(status); }

base::Result<identity::Identity> Server::identityFromRequest(const Request& req) const {
  // The snapshot for the API key is let go before the session check: a state that a snapshot
  // shares cannot take the session's time of use in place.
  if (auto authorization = req.Header("Authorization")) {
    if (auto who = identity::AuthenticateAPIKey(*authorization, Store->Snapshot()->identities))
      return std::move(*who);
  }
  auto cookie = req.Cookie(kSessionCookie);
  if (!cookie) return base::Error("authentication required", base::ErrorKind::kPermission);
  return Store->AuthenticateSession(*cookie, sessionNow());
}

base::http::Handler Server::withIdentity(IdentityHandler next) const {
  return [this, next = std::move(next)](Request& req, Response& resp) {
    auto who = identityFromRequest(req);
    if (!who) {
      writeError(resp, 401, "unauthorized", who.error().text());
      return;
    }
    if (who->role == identity::kRoleVendor) {
      auto ip = ClientIP(req, TrustedProxyCIDRs);
      if (!ip || !vendorSourceAllowed(*ip, *who)) {
        writeError(resp, 403, "source_ip_denied",
                   "vendor access is unavailable from this source address");
        return;
      }
    }
    const std::string& method = req.method();
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") {
      next(req, resp, *who);
      return;
    }
    // A change asked for with the session cookie must come from the server's own pages: a page
    // of another origin on the same site could otherwise post to a signed-in browser's session.
    // API-key callers send their key themselves and are not affected.
    if (!identity::AuthenticateAPIKey(req.Header("Authorization").value_or(std::string_view()),
                                      Store->Snapshot()->identities)) {
      if (auto refusal = crossSiteRefusal(req)) {
        writeError(resp, 403, refusal->first, refusal->second);
        return;
      }
    }
    // The answer is sent only after the handler returns, so the status it leaves is the one
    // the client receives.
    next(req, resp, *who);
    const int status = resp.status == 0 ? 200 : resp.status;
    identity::AuditEvent event;
    event.id = identity::newStoreID("audit-api", sessionNow());
    event.organisation_id = who->organisation_id;
    event.vendor_id = who->vendor_id;
    event.identity_id = who->id;
    event.actor_email = who->email;
    event.actor_role = who->role;
    event.type = "api." + base::ToLower(method);
    event.outcome = status < 400 ? "succeeded" : "failed";
    // The path as the handlers see it: percent-decoded (the raw form when it does not decode).
    auto decoded = base::http::PathUnescape(req.path());
    const std::string path = decoded ? *decoded : std::string(req.path());
    event.resource = path;
    event.detail = std::string(statusText(status));
    if (auto ip = ClientIP(req, TrustedProxyCIDRs)) event.source_ip = ip->String();
    event.at = sessionNow();
    event.data["method"] = boost::json::string(method);
    event.data["path"] = boost::json::string(path);
    event.data["status"] = status;
    // The request has been answered; an audit event that cannot be written is dropped.
    base::Discard(
        Store->RecordAudit(std::move(event)),
        "the request has been answered; an audit event that cannot be written is dropped");
  };
}

}  // namespace tarnwick::httpapi
