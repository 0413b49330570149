#include "src/httpapi/server.h"

#include "src/base/files.h"
#include "src/base/log.h"
#include "src/base/router.h"
#include "src/base/strings.h"
#include "src/ca/acme/challenge.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kDefaultChallengeFile = "/var/lib/tarnwick/acme-http01.json";
// The shipped documents are small; anything far larger is not one of them.
constexpr size_t kMaxDocumentBytes = 4u << 20;

struct ErrorBody {
  std::string code;
  std::string message;
};
TW_JSON(ErrorBody, TW_M(code), TW_M(message));

void plainText(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.SetHeader("Content-Type", std::string(kTextPlain));
  resp.body.assign(text);
}

// Answers the first of `paths` that can be read, or 404 with `missing`.
void serveDocument(Response& resp, std::initializer_list<const char*> paths,
                   std::string_view missing, std::string_view content_type) {
  for (const char* path : paths) {
    auto data = base::ReadFile(path, kMaxDocumentBytes);
    if (!data) continue;
    resp.status = 200;
    resp.SetHeader("Content-Type", std::string(content_type));
    resp.body = std::move(*data);
    return;
  }
  plainText(resp, 404, std::string(missing) + "\n");
}

}  // namespace

// ---- the route table -------------------------------------------------------------------------

const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes = {
      {"GET", "/admin/", "adminUI"},
      {"GET", "/setup/{token}", "bootstrapLink"},
      {"GET", "/admin/vendor-preview/", "vendorPreview", true},
      {"GET", "/assets/platform-mark.svg", "platformMark"},
      {"GET", "/docs/EULA.md", "eulaDocument"},
      {"GET", "/docs/windows-target-setup", "windowsTargetGuide"},
      {"GET", "/.well-known/acme-challenge/{token}", "acmeHTTP01"},
      {"GET", "/healthz", "healthz"},
      {"GET", "/api/session/whoami", "whoami", true},
      {"POST", "/api/session/login", "login"},
      {"GET", "/api/session/oidc/login", "oidcLogin"},
      {"GET", "/api/session/oidc/callback", "oidcCallback"},
      {"POST", "/api/session/logout", "logout"},
      {"GET", "/api/admin/security", "securityOverview", true},
      {"POST", "/api/admin/security/mfa/setup", "securityMFASetup", true},
      {"POST", "/api/admin/security/mfa/confirm", "securityMFAConfirm", true},
      {"POST", "/api/admin/security/mfa/disable", "securityMFADisable", true},
      {"POST", "/api/admin/security/sessions", "securitySessionAction", true},
      {"GET", "/api/setup/status", "setupStatus"},
      {"POST", "/api/setup/admin", "setupAdmin"},
      {"GET", "/api/admin/vendor-requests", "listAdminRequests", true},
      {"GET", "/api/admin/vendors", "listVendors", true},
      {"POST", "/api/admin/vendors", "createVendor", true},
      {"POST", "/api/admin/vendors/", "vendorAction", true},
      {"POST", "/api/admin/vendor-requests/", "vendorAdminRequestAction", true},
      {"GET", "/api/admin/certificates", "listCertificates", true},
      {"POST", "/api/admin/certificates", "createCertificate", true},
      {"POST", "/api/admin/certificates/", "certificateAction", true},
      {"POST", "/api/admin/bulk-certificates", "bulkCertificates", true},
      {"GET", "/api/admin/policies", "listPolicies", true},
      {"POST", "/api/admin/policies", "createPolicy", true},
      {"POST", "/api/admin/policies/", "policyAction", true},
      {"GET", "/api/admin/jobs", "listJobs", true},
      {"GET", "/api/admin/schedules", "listSchedules", true},
      {"POST", "/api/admin/schedules", "createSchedule", true},
      {"POST", "/api/admin/settings", "updateSettings", true},
      {"GET", "/api/admin/connectors", "listConnectors", true},
      {"POST", "/api/admin/connectors/test", "testConnector", true},
      {"POST", "/api/admin/connectors/enabled", "setConnectorEnabled", true},
      {"GET", "/api/admin/settings", "getSettings", true},
      {"GET", "/api/admin/notifications", "getNotificationSettings", true},
      {"POST", "/api/admin/notifications", "updateNotificationSettings", true},
      {"POST", "/api/admin/notifications/test", "testNotification", true},
      {"GET", "/api/admin/identity-settings", "getIdentitySettings", true},
      {"POST", "/api/admin/identity-settings", "updateIdentitySettings", true},
      {"GET", "/api/admin/overview", "adminOverview", true},
      {"GET", "/api/admin/reports", "listReports", true},
      {"POST", "/api/admin/reports", "createReport", true},
      {"POST", "/api/admin/reports/", "reportAction", true},
      {"GET", "/api/admin/reports/export", "exportReport", true},
      {"GET", "/api/admin/administrators", "listAdministrators", true},
      {"POST", "/api/admin/administrators", "createAdministrator", true},
      {"GET", "/api/admin/activity", "listActivity", true},
      {"GET", "/api/admin/activity/export.csv", "exportActivityCSV", true},
      {"GET", "/api/admin/organisation-profile", "organisationProfile", true},
      {"POST", "/api/admin/organisation-profile", "organisationProfile", true},
      {"GET", "/api/admin/deployment-plugins", "deploymentPlugins", true},
      {"POST", "/api/admin/deployment-plugins", "deploymentPlugins", true},
      {"POST", "/api/admin/deployment-plugins/test", "testDeploymentPlugin", true},
      {"GET", "/api/admin/deployment-targets", "deploymentTargets", true},
      {"POST", "/api/admin/deployment-targets", "deploymentTargets", true},
      {"POST", "/api/admin/deployment-targets/test", "testDeploymentTarget", true},
      {"GET", "/api/admin/deployment-targets/linux-bootstrap", "linuxTargetBootstrap", true},
      {"GET", "/api/version", "versionInfo"},
      {"GET", "/vendor/", "vendorUI", false, true},
      {"POST", "/api/vendor/activate", "activateVendor", false, true},
      {"POST", "/api/vendor/activation-identity", "vendorActivationIdentity", false, true},
      {"GET", "/api/vendor/whoami", "whoami", true, true},
      {"POST", "/api/vendor/session", "vendorSession", true, true},
      {"GET", "/api/vendor/requests", "listRequests", true, true},
      {"POST", "/api/vendor/generate-csr", "generateVendorCSR", true, true},
      {"GET", "/api/vendor/requests/", "downloadCertificate", true, true},
      {"POST", "/api/vendor/requests/", "vendorRequestAction", true, true},
      {"POST", "/api/vendor/requests", "submit", true, true},
  };
  return routes;
}

base::http::Handler Server::Handler() const {
  // The handler owns a copy of this value, so it never depends on the caller's copy.
  auto self = std::make_shared<const Server>(*this);
  HandlerSet set;
  self->addPublicHandlers(set);
  self->addSessionHandlers(set);
  self->addBootstrapHandlers(set);
  self->addIdentitySettingsHandlers(set);
  self->addSSOHandlers(set);
  // Further registration operations join here, one per source file of handlers.

  auto router = std::make_shared<base::http::Router>();
  for (const Route& r : routeTable()) {
    if (r.vendor_only && !self->VendorEnabled) continue;
    std::string pattern = std::string(r.method) + " " + std::string(r.pattern);
    base::http::Handler h;
    if (r.identity) {
      auto it = set.caller.find(r.handler);
      if (it == set.caller.end()) continue;
      h = self->withIdentity(it->second);
    } else {
      auto it = set.plain.find(r.handler);
      if (it == set.plain.end()) continue;
      h = it->second;
    }
    if (auto st = router->Handle(pattern, std::move(h)); !st)
      base::LogLine("route " + pattern + ": " + st.error().text());
  }
  return securityHeaders(
      [self, router](Request& req, Response& resp) { router->Serve(req, resp); });
}

base::Time Server::sessionNow() const { return Now ? Now->Now() : base::Time::Now(); }

void Server::addPublicHandlers(HandlerSet& set) const {
  auto bind = [this](void (Server::*fn)(Request&, Response&) const) -> base::http::Handler {
    return [this, fn](Request& req, Response& resp) { (this->*fn)(req, resp); };
  };
  set.plain["healthz"] = bind(&Server::healthz);
  set.plain["versionInfo"] = bind(&Server::versionInfo);
  set.plain["eulaDocument"] = bind(&Server::eulaDocument);
  set.plain["windowsTargetGuide"] = bind(&Server::windowsTargetGuide);
  set.plain["acmeHTTP01"] = bind(&Server::acmeHTTP01);
  set.plain["platformMark"] = bind(&Server::platformMark);
  set.plain["adminUI"] = bind(&Server::adminUI);
}

// ---- answers ---------------------------------------------------------------------------------

void writeJSONText(Response& resp, int status, std::string json) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(json);
  resp.body.push_back('\n');
}

void writeError(Response& resp, int status, std::string_view code, std::string_view message) {
  writeJSON(resp, status, ErrorBody{std::string(code), std::string(message)});
}

// ---- public handlers -------------------------------------------------------------------------

void Server::healthz(Request&, Response& resp) const {
  writeJSONText(resp, 200, R"({"status":"ok"})");
}

void Server::versionInfo(Request&, Response& resp) const {
  writeJSONText(resp, 200, "{\"version\":" + base::json::Quoted(Version) + "}");
}

void Server::eulaDocument(Request&, Response& resp) const {
  serveDocument(resp, {"/usr/share/doc/tarnwick/EULA.md", "EULA.md"}, "EULA unavailable",
                "text/markdown; charset=utf-8");
}

void Server::windowsTargetGuide(Request&, Response& resp) const {
  serveDocument(resp,
                {"/usr/share/doc/tarnwick/WINDOWS_TARGET_SETUP.md", "WINDOWS_TARGET_SETUP.md"},
                "Windows target guide unavailable", kTextPlain);
  if (resp.status == 200) resp.SetHeader("Content-Disposition", "inline");
}

void Server::acmeHTTP01(Request& req, Response& resp) const {
  std::string token(base::TrimSpace(req.PathValue("token")));
  if (!token.empty() && token.size() <= 256 && token.find('/') == std::string::npos &&
      token.find('\\') == std::string::npos) {
    const std::string file =
        ACMEChallengeFile.empty() ? std::string(kDefaultChallengeFile) : ACMEChallengeFile;
    if (auto value = ca::acme::ChallengeValue(file, token)) {
      plainText(resp, 200, *value);
      resp.SetHeader("Cache-Control", "no-store");
      return;
    }
  }
  plainText(resp, 404, "404 page not found\n");
}

}  // namespace tarnwick::httpapi
