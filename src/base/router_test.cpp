#include "src/base/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base::http {
namespace {

// The server's route table, each handler answering its own name (and the wildcard's value).
struct RouteDef {
  const char* pattern;
  const char* name;
};
const RouteDef kAlways[] = {
    {"GET /admin/", "adminUI"},
    {"GET /setup/{token}", "bootstrapLink"},
    {"GET /admin/vendor-preview/", "vendorPreview"},
    {"GET /assets/platform-mark.svg", "platformMark"},
    {"GET /docs/EULA.md", "eulaDocument"},
    {"GET /docs/windows-target-setup", "windowsTargetGuide"},
    {"GET /.well-known/acme-challenge/{token}", "acmeHTTP01"},
    {"GET /healthz", "healthz"},
    {"GET /api/session/whoami", "whoami"},
    {"POST /api/session/login", "login"},
    {"GET /api/session/oidc/login", "oidcLogin"},
    {"GET /api/session/oidc/callback", "oidcCallback"},
    {"POST /api/session/logout", "logout"},
    {"GET /api/admin/security", "securityOverview"},
    {"POST /api/admin/security/mfa/setup", "securityMFASetup"},
    {"POST /api/admin/security/mfa/confirm", "securityMFAConfirm"},
    {"POST /api/admin/security/mfa/disable", "securityMFADisable"},
    {"POST /api/admin/security/sessions", "securitySessionAction"},
    {"GET /api/setup/status", "setupStatus"},
    {"POST /api/setup/admin", "setupAdmin"},
    {"GET /api/admin/vendor-requests", "listAdminRequests"},
    {"GET /api/admin/vendors", "listVendors"},
    {"POST /api/admin/vendors", "createVendor"},
    {"POST /api/admin/vendors/", "vendorAction"},
    {"POST /api/admin/vendor-requests/", "vendorAdminRequestAction"},
    {"GET /api/admin/certificates", "listCertificates"},
    {"POST /api/admin/certificates", "createCertificate"},
    {"POST /api/admin/certificates/", "certificateAction"},
    {"POST /api/admin/bulk-certificates", "bulkCertificates"},
    {"GET /api/admin/policies", "listPolicies"},
    {"POST /api/admin/policies", "createPolicy"},
    {"POST /api/admin/policies/", "policyAction"},
    {"GET /api/admin/jobs", "listJobs"},
    {"GET /api/admin/schedules", "listSchedules"},
    {"POST /api/admin/schedules", "createSchedule"},
    {"POST /api/admin/settings", "updateSettings"},
    {"GET /api/admin/connectors", "listConnectors"},
    {"POST /api/admin/connectors/test", "testConnector"},
    {"POST /api/admin/connectors/enabled", "setConnectorEnabled"},
    {"GET /api/admin/settings", "getSettings"},
    {"GET /api/admin/notifications", "getNotificationSettings"},
    {"POST /api/admin/notifications", "updateNotificationSettings"},
    {"POST /api/admin/notifications/test", "testNotification"},
    {"GET /api/admin/identity-settings", "getIdentitySettings"},
    {"POST /api/admin/identity-settings", "updateIdentitySettings"},
    {"GET /api/admin/overview", "adminOverview"},
    {"GET /api/admin/reports", "listReports"},
    {"POST /api/admin/reports", "createReport"},
    {"POST /api/admin/reports/", "reportAction"},
    {"GET /api/admin/reports/export", "exportReport"},
    {"GET /api/admin/administrators", "listAdministrators"},
    {"POST /api/admin/administrators", "createAdministrator"},
    {"GET /api/admin/activity", "listActivity"},
    {"GET /api/admin/activity/export.csv", "exportActivityCSV"},
    {"GET /api/admin/organisation-profile", "organisationProfile"},
    {"POST /api/admin/organisation-profile", "organisationProfile"},
    {"GET /api/admin/deployment-plugins", "deploymentPlugins"},
    {"POST /api/admin/deployment-plugins", "deploymentPlugins"},
    {"POST /api/admin/deployment-plugins/test", "testDeploymentPlugin"},
    {"GET /api/admin/deployment-targets", "deploymentTargets"},
    {"POST /api/admin/deployment-targets", "deploymentTargets"},
    {"POST /api/admin/deployment-targets/test", "testDeploymentTarget"},
    {"GET /api/admin/deployment-targets/linux-bootstrap", "linuxTargetBootstrap"},
    {"GET /api/version", "versionInfo"},
};
const RouteDef kVendor[] = {
    {"GET /vendor/", "vendorUI"},
    {"POST /api/vendor/activate", "activateVendor"},
    {"POST /api/vendor/activation-identity", "vendorActivationIdentity"},
    {"GET /api/vendor/whoami", "whoami"},
    {"POST /api/vendor/session", "vendorSession"},
    {"GET /api/vendor/requests", "listRequests"},
    {"POST /api/vendor/generate-csr", "generateVendorCSR"},
    {"GET /api/vendor/requests/", "downloadCertificate"},
    {"POST /api/vendor/requests/", "vendorRequestAction"},
    {"POST /api/vendor/requests", "submit"},
};

Handler Named(std::string name) {
  return [name](Request& req, Response& resp) {
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = name;
    if (auto v = req.PathValue("token"); !v.empty()) resp.body += " token=" + std::string(v);
  };
}

Router Table(bool vendor) {
  Router r;
  for (const auto& d : kAlways) EXPECT_TRUE(r.Handle(d.pattern, Named(d.name)).ok()) << d.pattern;
  if (vendor) {
    for (const auto& d : kVendor) EXPECT_TRUE(r.Handle(d.pattern, Named(d.name)).ok()) << d.pattern;
  }
  return r;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  std::string body;            // the handler's name, or the router's own text
  std::string location = "";   // expected Location, when a redirect
  std::string allow = "";      // expected Allow, when 405
};

constexpr const char* k404 = "404 page not found\n";
constexpr const char* k405 = "Method Not Allowed\n";

void RunCases(const Router& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req(c.method, c.target);
    Response resp;
    r.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(resp.headers.Get("Location").value_or("<none>"), c.location);
    } else {
      EXPECT_EQ(resp.body, c.body);
      EXPECT_FALSE(resp.headers.Has("Location"));
    }
    if (c.status == 405) {
      EXPECT_EQ(resp.headers.Get("Allow").value_or("<none>"), c.allow);
    } else {
      EXPECT_FALSE(resp.headers.Has("Allow"));
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(resp.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, RouteTableWithVendorPortal) {
  Router r = Table(true);
  RunCases(r, {
      // Exact, subtree and wildcard matches; the most specific wins.
      {"GET", "/healthz", 200, "healthz"},
      {"HEAD", "/healthz", 200, "healthz"},
      {"GET", "/admin/", 200, "adminUI"},
      {"GET", "/admin/certificates", 200, "adminUI"},
      {"GET", "/admin/a/b/c", 200, "adminUI"},
      {"GET", "/admin/vendor-preview/", 200, "vendorPreview"},
      {"GET", "/admin/vendor-preview/x/y", 200, "vendorPreview"},
      {"GET", "/api/admin/reports/export", 200, "exportReport"},
      {"POST", "/api/admin/reports/r-1/run", 200, "reportAction"},
      {"POST", "/api/admin/reports/export", 200, "reportAction"},
      {"GET", "/api/vendor/requests", 200, "listRequests"},
      {"POST", "/api/vendor/requests", 200, "submit"},
      {"GET", "/api/vendor/requests/vr-1/certificate.pem", 200, "downloadCertificate"},
      {"POST", "/api/vendor/requests/vr-1/cancel", 200, "vendorRequestAction"},
      {"GET", "/vendor/", 200, "vendorUI"},
      {"GET", "/api/admin/deployment-targets/linux-bootstrap", 200, "linuxTargetBootstrap"},
      // Wildcard: one non-empty segment, percent-decoded; "%2F" stays inside the segment.
      {"GET", "/setup/abc", 200, "bootstrapLink token=abc"},
      {"GET", "/setup/a%20b", 200, "bootstrapLink token=a b"},
      {"GET", "/.well-known/acme-challenge/tok%2Fen", 200, "acmeHTTP01 token=tok/en"},
      {"GET", "/setup/", 404, k404},
      {"GET", "/setup/a/b", 404, k404},
      // Literal segments compare decoded.
      {"GET", "/docs/EULA%2Emd", 200, "eulaDocument"},
      {"GET", "/%68ealthz", 200, "healthz"},
      {"GET", "/api%2Fversion", 404, k404},
      // Query strings do not take part in matching.
      {"GET", "/healthz?x=1", 200, "healthz"},
      // Trailing-slash redirects, per method, query kept.
      {"GET", "/admin", 301, "", "/admin/"},
      {"HEAD", "/admin", 301, "", "/admin/"},
      {"GET", "/vendor", 301, "", "/vendor/"},
      {"GET", "/admin/vendor-preview", 301, "", "/admin/vendor-preview/"},
      {"POST", "/api/admin/vendor-requests", 301, "", "/api/admin/vendor-requests/"},
      {"GET", "/admin?next=%2Fx", 301, "", "/admin/?next=%2Fx"},
      // GET of that path has its own exact pattern: no redirect.
      {"GET", "/api/admin/vendor-requests", 200, "listAdminRequests"},
      // POST to the subtree's root itself.
      {"POST", "/api/admin/vendor-requests/", 200, "vendorAdminRequestAction"},
      // A subtree of another method gives no redirect but 405.
      {"GET", "/api/admin/vendor-requests/", 405, k405, "", "POST"},
      // Path cleaning.
      {"GET", "/admin/../healthz", 301, "", "/healthz"},
      {"GET", "//healthz", 301, "", "/healthz"},
      {"GET", "/./healthz?a=b", 301, "", "/healthz?a=b"},
      {"GET", "/admin//x/", 301, "", "/admin/x/"},
      {"GET", "/admin/x/.", 301, "", "/admin/x"},
      {"GET", "/a/%2e%2E/healthz", 301, "", "/healthz"},
      {"GET", "/../../healthz", 301, "", "/healthz"},
      {"GET", "/x/..", 301, "", "/"},
      {"GET", "/admin/./\\evil.example/", 301, "", "/admin/%5Cevil.example/"},
      // 405 with the sorted Allow header.
      {"DELETE", "/api/admin/certificates", 405, k405, "", "GET, HEAD, POST"},
      {"POST", "/api/admin/connectors", 405, k405, "", "GET, HEAD"},
      {"POST", "/healthz", 405, k405, "", "GET, HEAD"},
      {"PUT", "/api/admin/organisation-profile", 405, k405, "", "GET, HEAD, POST"},
      {"GET", "/api/session/login", 405, k405, "", "POST"},
      {"GET", "/api/admin/certificates/c-1/renew", 405, k405, "", "POST"},
      // 404.
      {"POST", "/api/admin/connectors/other", 404, k404},
      {"GET", "/", 404, k404},
      {"GET", "/nothing", 404, k404},
      {"GET", "/healthz/", 404, k404},
  });
}

TEST(Router, VendorRoutesAbsentWhenDisabled) {
  Router r = Table(false);
  RunCases(r, {
      {"GET", "/vendor/", 404, k404},
      {"GET", "/vendor", 404, k404},
      {"GET", "/vendor/app.js", 404, k404},
      {"GET", "/api/vendor/requests", 404, k404},
      {"POST", "/api/vendor/session", 404, k404},
      {"GET", "/admin/vendor-preview/", 200, "vendorPreview"},
  });
}

TEST(Router, PrecedenceBetweenOverlappingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("/", Named("root")).ok());
  ASSERT_TRUE(r.Handle("/a/", Named("a-tree")).ok());
  ASSERT_TRUE(r.Handle("/a/b/", Named("ab-tree")).ok());
  ASSERT_TRUE(r.Handle("/a/{token}/", Named("a-wild-tree")).ok());
  ASSERT_TRUE(r.Handle("/a/{token}", Named("a-wild")).ok());
  ASSERT_TRUE(r.Handle("/a/x", Named("a-x")).ok());
  ASSERT_TRUE(r.Handle("GET /a/x", Named("get-a-x")).ok());
  ASSERT_TRUE(r.Handle("HEAD /a/x", Named("head-a-x")).ok());
  ASSERT_TRUE(r.Handle("/p/{token}/q", Named("p-wild-q")).ok());
  ASSERT_TRUE(r.Handle("/p/r/{token}", Named("p-r-wild")).ok());
  RunCases(r, {
      {"GET", "/", 200, "root"},
      {"DELETE", "/zzz/y", 200, "root"},
      {"GET", "/a/", 200, "a-tree"},
      {"GET", "/a/b/c", 200, "ab-tree"},           // longer subtree beats the wildcard subtree
      {"GET", "/a/c/d", 200, "a-wild-tree token=c"},  // wildcard subtree beats the shorter one
      {"GET", "/a/c", 200, "a-wild token=c"},       // exact wildcard beats every subtree
      {"GET", "/a/x", 200, "get-a-x"},               // method-specific beats any-method
      {"HEAD", "/a/x", 200, "head-a-x"},             // HEAD beats GET for HEAD
      {"POST", "/a/x", 200, "a-x"},
      {"GET", "/a/b", 200, "a-wild token=b"},       // exact wildcard, no redirect to /a/b/
      {"GET", "/p/r/q", 200, "p-r-wild token=q"},   // the earlier literal wins
  });
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /x/{id}", Named("x")).ok());
  ASSERT_TRUE(r.Handle("POST /x/{id}", Named("x")).ok());
  for (const char* bad : {"", "GET", "GET x", "example.com/x", "/a//b", "/a/{}/b", "/a/{b",
                          "/a/b{c}", "/{a}/{b}", "/a/{b...}", "/a/../b", "G(T /x",
                          "GET /x/{other}"}) {
    EXPECT_FALSE(r.Handle(bad, Named("bad")).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::base::http
