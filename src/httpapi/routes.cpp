/*
 * Holds the server's routes as one table of rows and derives from it the list of rows that still
 * lack a handler. The included family headers supply the handler functions and the larger body
 * limits, and a row ties a handler to a method and a pattern. The handler member is a variant, so
 * the signature of the function put into it settles at compile time whether the caller's identity
 * is passed along. The table is built on the first call of routeTable and shared by later callers,
 * notBuiltRoutes among them, so both functions speak of the same rows.
 */
#include "src/httpapi/routes.h"

#include "src/httpapi/activity.h"
#include "src/httpapi/administrators.h"
#include "src/httpapi/bootstrap.h"
#include "src/httpapi/bulk.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/connectors.h"
#include "src/httpapi/identity_settings.h"
#include "src/httpapi/notifications.h"
#include "src/httpapi/organisation.h"
#include "src/httpapi/overview.h"
#include "src/httpapi/plugins.h"
#include "src/httpapi/policies.h"
#include "src/httpapi/provider_settings.h"
#include "src/httpapi/public_pages.h"
#include "src/httpapi/reports.h"
#include "src/httpapi/security_admin.h"
#include "src/httpapi/session.h"
#include "src/httpapi/targets.h"
#include "src/httpapi/ui.h"
#include "src/httpapi/vendor_admin.h"
#include "src/httpapi/vendor_portal.h"
#include "src/httpapi/vendor_requests.h"

namespace tarnwick::httpapi {

// Adding an endpoint family:
// 1. Write src/httpapi/<family>.h/.cpp: each handler a free function
//    `void name(const Server& s, Request& req, Response& resp, const identity::Identity& who)`
//    (or without `who` for a public route), written with the toolkit of request.h.
// 2. Include the family's header below and put each handler into its rows in place of notBuilt.
// 3. Remove those rows from the not-built list in server_test.cpp.
// 4. Test the family through the API harness (api_harness_test.h): a table of
//    {role, body, status, code} rows.
// 5. New fields of `Server` that the family needs are filled by the start-up.
// 6. A route whose handler reads a body larger than kDefaultBodyLimit says so in `body_limit`,
//    and which callers it admits in `large_body_role`.
// 7. A GET route whose handler waits (writes durably, calls out) says so in `waits`.
const std::vector<Route>& routeTable() {
  // Built once, on the first call, under the thread-safe initialisation of function statics. Short
  // rows are positional, so a fourth value, as in the vendorUI row, is vendor_only; rows that set
  // later members use designated initialisers, which must follow the order of declaration in
  // Route. Omitted members keep their defaults: a body of 65536 bytes, kCaller and no waiting. A
  // pattern with a closing slash and the same one without it are separate rows: a POST to
  // "/api/admin/vendors" reaches createVendor, one below "/api/admin/vendors/" reaches
  // vendorAction. Methods and patterns are views of string literals, which outlive the table.
  static const std::vector<Route> routes = {
      {"GET", "/admin/", adminUI},
      {"GET", "/setup/{token}", bootstrapLink},
      {"GET", "/admin/vendor-preview/", vendorPreview},
      {"GET", "/assets/platform-mark.svg", platformMark},
      {"GET", "/docs/EULA.md", eulaDocument},
      {"GET", "/docs/windows-target-setup", windowsTargetGuide},
      {"GET", "/.well-known/acme-challenge/{token}", acmeHTTP01},
      {"GET", "/healthz", healthz},
      {"GET", "/api/session/whoami", whoami},
      {"POST", "/api/session/login", login},
      {.method = "GET", .pattern = "/api/session/oidc/login", .handler = oidcLogin, .waits = true},
      {.method = "GET",
       .pattern = "/api/session/oidc/callback",
       .handler = oidcCallback,
       .waits = true},
      {"POST", "/api/session/logout", logout},
      {"GET", "/api/admin/security", securityOverview},
      {"POST", "/api/admin/security/mfa/setup", securityMFASetup},
      {"POST", "/api/admin/security/mfa/confirm", securityMFAConfirm},
      {"POST", "/api/admin/security/mfa/disable", securityMFADisable},
      {"POST", "/api/admin/security/sessions", securitySessionAction},
      {"GET", "/api/setup/status", setupStatus},
      {"POST", "/api/setup/admin", setupAdmin},
      {"GET", "/api/admin/vendor-requests", listAdminRequests},
      {"GET", "/api/admin/vendors", listVendors},
      {"POST", "/api/admin/vendors", createVendor},
      {"POST", "/api/admin/vendors/", vendorAction},
      {"POST", "/api/admin/vendor-requests/", vendorAdminRequestAction},
      {"GET", "/api/admin/certificates", listCertificates},
      {"POST", "/api/admin/certificates", createCertificate},
      {"POST", "/api/admin/certificates/", certificateAction},
      {.method = "POST",
       .pattern = "/api/admin/bulk-certificates",
       .handler = bulkCertificates,
       .body_limit = kBulkBodyLimit,
       .large_body_role = LargeBodyRole::kOperator},
      {"GET", "/api/admin/policies", listPolicies},
      {"POST", "/api/admin/policies", createPolicy},
      {"POST", "/api/admin/policies/", policyAction},
      {"GET", "/api/admin/jobs", listJobs},
      {"GET", "/api/admin/schedules", listSchedules},
      {"POST", "/api/admin/schedules", createSchedule},
      {.method = "POST",
       .pattern = "/api/admin/settings",
       .handler = updateSettings,
       .body_limit = kProviderSettingsBodyLimit,
       .large_body_role = LargeBodyRole::kAdministrator},
      {"GET", "/api/admin/connectors", listConnectors},
      {"POST", "/api/admin/connectors/test", testConnector},
      {"POST", "/api/admin/connectors/enabled", setConnectorEnabled},
      {"GET", "/api/admin/settings", getSettings},
      {"GET", "/api/admin/notifications", getNotificationSettings},
      {.method = "POST",
       .pattern = "/api/admin/notifications",
       .handler = updateNotificationSettings,
       .body_limit = kNotificationSettingsBodyLimit,
       .large_body_role = LargeBodyRole::kAdministrator},
      {"POST", "/api/admin/notifications/test", testNotification},
      {"GET", "/api/admin/identity-settings", getIdentitySettings},
      {.method = "POST",
       .pattern = "/api/admin/identity-settings",
       .handler = updateIdentitySettings,
       .body_limit = kIdentitySettingsBodyLimit,
       .large_body_role = LargeBodyRole::kAdministrator},
      {"GET", "/api/admin/overview", adminOverview},
      {"GET", "/api/admin/reports", listReports},
      {"POST", "/api/admin/reports", createReport},
      {"POST", "/api/admin/reports/", reportAction},
      {"GET", "/api/admin/reports/export", exportReport},
      {"GET", "/api/admin/administrators", listAdministrators},
      {"POST", "/api/admin/administrators", createAdministrator},
      {"GET", "/api/admin/activity", listActivity},
      {"GET", "/api/admin/activity/export.csv", exportActivityCSV},
      {"GET", "/api/admin/organisation-profile", organisationProfile},
      {"POST", "/api/admin/organisation-profile", organisationProfile},
      {"GET", "/api/admin/deployment-plugins", deploymentPlugins},
      {.method = "POST",
       .pattern = "/api/admin/deployment-plugins",
       .handler = deploymentPlugins,
       .body_limit = kPluginInstallBodyLimit,
       .large_body_role = LargeBodyRole::kAdministrator},
      {"POST", "/api/admin/deployment-plugins/test", testDeploymentPlugin},
      {"GET", "/api/admin/deployment-targets", deploymentTargets},
      {"POST", "/api/admin/deployment-targets", deploymentTargets},
      {"POST", "/api/admin/deployment-targets/test", testDeploymentTarget},
      {"GET", "/api/admin/deployment-targets/linux-bootstrap", linuxTargetBootstrap},
      {"GET", "/api/version", versionInfo},
      {"GET", "/vendor/", vendorUI, true},
      {"POST", "/api/vendor/activate", activateVendor, true},
      {"POST", "/api/vendor/activation-identity", vendorActivationIdentity, true},
      {"GET", "/api/vendor/whoami", whoami, true},
      {"POST", "/api/vendor/session", vendorSession, true},
      {"GET", "/api/vendor/requests", listVendorRequests, true},
      {"POST", "/api/vendor/generate-csr", generateVendorCSR, true},
      // A vendor's download records the retrieval.
      {.method = "GET",
       .pattern = "/api/vendor/requests/",
       .handler = downloadCertificate,
       .vendor_only = true,
       .waits = true},
      {"POST", "/api/vendor/requests/", vendorRequestAction, true},
      {"POST", "/api/vendor/requests", submitVendorRequest, true},
  };
  // Hands out the static itself and not a copy, so references and pointers to its rows stay valid
  // until statics are destroyed at exit.
  return routes;
}

// Works from the table alone, so a row leaves this list as soon as its notBuilt is replaced by a
// function, with no second list to keep in step here. The strings are built anew on each call and
// belong to the caller.
std::vector<std::string> notBuiltRoutes() {
  std::vector<std::string> out;
  // Asks which alternative the variant holds and does not look at a function pointer. A row
  // {"GET", "/x", notBuilt} would add "GET /x". The views are turned into strings first because
  // operator+ does not join a string_view to a string before C++26.
  for (const Route& r : routeTable())
    if (std::holds_alternative<NotBuilt>(r.handler))
      out.push_back(std::string(r.method) + " " + std::string(r.pattern));
  // Empty when no row holds notBuilt, which is the case for the table above.
  return out;
}

}  // namespace tarnwick::httpapi
