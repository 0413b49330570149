/*
 * Checks the HTTP surface from the inside out: first the route table as data, then the table's
 * patterns on a real router with stub handlers, then whole requests through the server, and last
 * the answer writers and the clock. The tests that send whole requests use a fixture and share its
 * server value, temporary directory and `Serve` call, while the others build what they need
 * themselves. Several expectations depend on row positions and exact body bytes, trailing newline
 * included, so a change to the table or to an answer's text has to be matched here.
 */
#include "src/httpapi/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/router.h"
#include "src/ca/acme/challenge.h"
#include "src/httpapi/api_harness_test.h"
#include "src/httpapi/routes.h"
#include "src/httpapi/session.h"

namespace tarnwick::httpapi {
namespace {

// Runs the harness server with the vendor portal off, so the vendor paths requested below have to
// answer 404.
class ServerTest : public testing::APIHarness {
 protected:
  // The base set-up goes first, so that nothing it assigns to `srv_` can undo the flag. A handler
  // keeps its own copy of the server value, so the flag must also be in place before one is built.
  void SetUp() override {
    APIHarness::SetUp();
    srv_.VendorEnabled = false;
  }
  static std::string H(const Response& r, std::string_view name) {
    return std::string(r.headers.Get(name).value_or("<none>"));
  }
  // `own_csp` skips only the policy comparison, for pages that replace the default policy; their
  // tests compare it themselves. Cache-Control is left to the tests because it differs by route.
  static void ExpectSecurityHeaders(const Response& r, bool own_csp = false) {
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(H(r, "Referrer-Policy"), "no-referrer");
    if (!own_csp) {
      EXPECT_EQ(H(r, "Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    }
  }
};

// Pins the size, uniqueness and order of the table. Adding, removing or moving a row means
// adjusting the counts and the fixed indexes below.
TEST(RouteTable, HasEveryRouteOnce) {
  const auto& routes = routeTable();
  // An assertion that stops the test, because rows 8 and 67 are read by index further down.
  ASSERT_EQ(routes.size(), 74u);
  int vendor_only = 0;
  std::set<std::string> seen;
  for (const auto& r : routes) {
    EXPECT_TRUE(r.method == "GET" || r.method == "POST") << r.pattern;
    // The key is method plus pattern, so one path may appear once under GET and once under POST,
    // as "/api/vendor/requests" does.
    EXPECT_TRUE(seen.insert(std::string(r.method) + " " + std::string(r.pattern)).second)
        << r.pattern;
    vendor_only += r.vendor_only;
  }
  // Ten in total, together with rows 64 to 73 all being vendor rows, proves that no earlier row is
  // one.
  EXPECT_EQ(vendor_only, 10);
  // The last ten are the vendor routes.
  for (size_t i = 64; i < routes.size(); ++i) EXPECT_TRUE(routes[i].vendor_only) << i;
  // The staff and the vendor caller query share one handler.
  EXPECT_EQ(routes[8].handler, RouteHandler(CallerHandler(whoami)));
  EXPECT_EQ(routes[67].handler, RouteHandler(CallerHandler(whoami)));
}

// The real table on the router, every row (built or not) answering "METHOD pattern": each
// request reaches the row meant for it, with or without the vendor routes.
TEST(RouteTable, RequestsReachTheirRows) {
  // Builds a router from the table, leaving out the vendor rows when asked. Each stub answers with
  // its own pattern, so the body tells which row matched.
  auto router = [](bool vendor) {
    base::http::Router r;
    for (const auto& row : routeTable()) {
      if (row.vendor_only && !vendor) continue;
      const std::string pattern = std::string(row.method) + " " + std::string(row.pattern);
      // The pattern is captured by copy, since the stub outlives this loop turn. A failed `Handle`
      // means that the router did not accept the row beside those before it.
      EXPECT_TRUE(
          r.Handle(pattern, [pattern](Request&, Response& resp) { resp.body = pattern; }).ok())
          << pattern;
    }
    return r;
  };
  struct Case {
    bool vendor;
    std::string method, target;
    int status;
    std::string row;  // the row answering, the Location of a redirect or the Allow of a 405
  };
  // The more specific pattern wins: "/admin/vendor-preview/x/y" reaches the preview row, not
  // "/admin/". Matching also depends on the method: GET on reports/export has an exact row, while
  // POST falls to the "/api/admin/reports/" subtree. An encoded slash, as in "tok%2Fen", stays
  // inside one segment. A path lacking only the final slash of a subtree gets a 301, and a known
  // path with another method gets a 405.
  const std::vector<Case> cases = {
      {true, "GET", "/admin/a/b/c", 200, "GET /admin/"},
      {true, "GET", "/admin/vendor-preview/x/y", 200, "GET /admin/vendor-preview/"},
      {true, "GET", "/setup/a%20b", 200, "GET /setup/{token}"},
      {true, "GET", "/.well-known/acme-challenge/tok%2Fen", 200,
       "GET /.well-known/acme-challenge/{token}"},
      {true, "GET", "/api/admin/reports/export", 200, "GET /api/admin/reports/export"},
      {true, "POST", "/api/admin/reports/export", 200, "POST /api/admin/reports/"},
      {true, "POST", "/api/admin/reports/r-1/run", 200, "POST /api/admin/reports/"},
      {true, "GET", "/api/admin/deployment-targets/linux-bootstrap", 200,
       "GET /api/admin/deployment-targets/linux-bootstrap"},
      {true, "GET", "/vendor/", 200, "GET /vendor/"},
      {true, "GET", "/api/vendor/requests", 200, "GET /api/vendor/requests"},
      {true, "POST", "/api/vendor/requests", 200, "POST /api/vendor/requests"},
      {true, "GET", "/api/vendor/requests/vr-1/certificate.pem", 200, "GET /api/vendor/requests/"},
      {true, "POST", "/api/vendor/requests/vr-1/cancel", 200, "POST /api/vendor/requests/"},
      {true, "GET", "/api/admin/vendor-requests", 200, "GET /api/admin/vendor-requests"},
      {true, "POST", "/api/admin/vendor-requests/", 200, "POST /api/admin/vendor-requests/"},
      {true, "GET", "/vendor", 301, "/vendor/"},
      {true, "GET", "/admin/vendor-preview", 301, "/admin/vendor-preview/"},
      {true, "POST", "/api/admin/vendor-requests", 301, "/api/admin/vendor-requests/"},
      {true, "GET", "/api/admin/vendor-requests/", 405, "POST"},
      {true, "DELETE", "/api/admin/certificates", 405, "GET, HEAD, POST"},
      {true, "POST", "/api/admin/connectors", 405, "GET, HEAD"},
      {true, "PUT", "/api/admin/organisation-profile", 405, "GET, HEAD, POST"},
      {true, "GET", "/api/session/login", 405, "POST"},
      {true, "GET", "/api/admin/certificates/c-1/renew", 405, "POST"},
      {true, "POST", "/api/admin/connectors/other", 404, ""},
      {true, "GET", "/", 404, ""},
      // Without the vendor portal its routes match nothing, and the staff preview stays.
      {false, "GET", "/vendor/", 404, ""},
      {false, "GET", "/vendor", 404, ""},
      {false, "GET", "/vendor/app.js", 404, ""},
      {false, "GET", "/api/vendor/requests", 404, ""},
      {false, "POST", "/api/vendor/session", 404, ""},
      {false, "GET", "/admin/vendor-preview/", 200, "GET /admin/vendor-preview/"},
  };
  const base::http::Router with = router(true), without = router(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.vendor ? "" : " (no vendor portal)"));
    Request req(c.method, c.target);
    Response resp;
    (c.vendor ? with : without).Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    // Stays empty for a 404, which matches the empty `row` of those cases.
    std::string got;
    if (c.status == 200) got = resp.body;
    if (c.status == 301) got = resp.headers.Get("Location").value_or("<none>");
    if (c.status == 405) got = resp.headers.Get("Allow").value_or("<none>");
    EXPECT_EQ(got, c.row);
  }
}

// The endpoints still to be built. A family that lands removes its rows here.
TEST(RouteTable, NotBuiltRowsAreExactlyTheKnownOnes) {
  // With an empty list, any row reported as not built fails the test.
  const std::vector<std::string> expected = {};
  EXPECT_EQ(notBuiltRoutes(), expected);
}

// HEAD is expected to give the same body as GET at this level.
TEST_F(ServerTest, HealthAndVersion) {
  for (std::string method : {"GET", "HEAD"}) {
    auto r = Serve("", method, "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(H(r, "Content-Type"), "application/json");
    EXPECT_EQ(H(r, "Cache-Control"), "no-store");
    ExpectSecurityHeaders(r);
  }
  auto v = Serve("", "GET", "/api/version");
  EXPECT_EQ(v.body, "{\"version\":\"1.11.5-checkpoint31\"}\n");
}

// These answers come from the router and not from a handler, so they show that the header layer
// wraps the router itself.
TEST_F(ServerTest, RouterAnswersCarryTheSecurityHeaders) {
  auto missing = Serve("", "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  ExpectSecurityHeaders(missing);
  auto wrong = Serve("", "POST", "/healthz");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(H(wrong, "Allow"), "GET, HEAD");
  ExpectSecurityHeaders(wrong);
  // The query string has to survive the redirect that adds the slash.
  auto redirect = Serve("", "GET", "/admin?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(H(redirect, "Location"), "/admin/?x=1");
  ExpectSecurityHeaders(redirect);
  // Vendor routes are absent while the portal is disabled.
  EXPECT_EQ(Serve("", "GET", "/vendor/").status, 404);
  EXPECT_EQ(Serve("", "POST", "/api/vendor/activate").status, 404);
  // Other setup paths than one segment match nothing.
  EXPECT_EQ(Serve("", "GET", "/setup/").status, 404);
}

TEST_F(ServerTest, ConsoleAndMark) {
  // The console row is a subtree, so deeper paths get the same kind of HTML page instead of a 404.
  for (std::string path : {"/admin/", "/admin/certificates", "/admin/a/b/c"}) {
    auto r = Serve("", "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(H(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(H(r, "Content-Security-Policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_NE(r.body.find("<html"), std::string::npos);
    ExpectSecurityHeaders(r, true);
  }
  auto mark = Serve("", "GET", "/assets/platform-mark.svg");
  EXPECT_EQ(mark.status, 200);
  EXPECT_EQ(H(mark, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(H(mark, "Cache-Control"), "no-cache");
  EXPECT_NE(mark.body.find("viewBox=\"0 0 72 72\""), std::string::npos);
}

TEST_F(ServerTest, ChallengeAnswers) {
  ASSERT_TRUE(ca::acme::writeChallenges(srv_.ACMEChallengeFile,
                                        {{"tok-1", "tok-1.thumb"}, {"a b", "spaced"}}));
  auto r = Serve("", "GET", "/.well-known/acme-challenge/tok-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tok-1.thumb");
  EXPECT_EQ(H(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(H(r, "Cache-Control"), "no-store");
  // The token is percent-decoded and then trimmed: "%20tok-1%09" becomes space, "tok-1", tab, and
  // finds the entry "tok-1".
  EXPECT_EQ(Serve("", "GET", "/.well-known/acme-challenge/%20tok-1%09").body, "tok-1.thumb");
  // An unknown token, a decoded slash or backslash, a token that is blank after trimming and one
  // of 257 characters all get the router's own 404 text.
  for (std::string bad : std::vector<std::string>{
           "/.well-known/acme-challenge/unknown", "/.well-known/acme-challenge/a%2Fb",
           "/.well-known/acme-challenge/a%5Cb", "/.well-known/acme-challenge/%20",
           "/.well-known/acme-challenge/" + std::string(257, 'x')}) {
    auto miss = Serve("", "GET", bad);
    EXPECT_EQ(miss.status, 404) << bad;
    EXPECT_EQ(miss.body, "404 page not found\n") << bad;
  }
  // Once the file is gone the same token is no longer found, so answers must not be kept in memory
  // between requests.
  std::filesystem::remove(srv_.ACMEChallengeFile);
  EXPECT_EQ(Serve("", "GET", "/.well-known/acme-challenge/tok-1").status, 404);
}

TEST_F(ServerTest, DocumentsFromTheWorkingDirectory) {
  auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back as soon as the four
  // responses are held and before they are compared.
  std::filesystem::current_path(dir_.path());
  // Asked before the files exist, then again after they are written, so a missing document must
  // not be remembered.
  auto missing = Serve("", "GET", "/docs/EULA.md");
  auto guide_missing = Serve("", "GET", "/docs/windows-target-setup");
  dir_.Write("EULA.md", "# Agreement\n", 0644);
  dir_.Write("WINDOWS_TARGET_SETUP.md", "Guide\n", 0644);
  auto eula = Serve("", "GET", "/docs/EULA.md");
  auto guide = Serve("", "GET", "/docs/windows-target-setup");
  std::filesystem::current_path(old);
  // An installed copy could answer in place of the temporary one, so the checks are skipped on a
  // machine that has it.
  if (!base::FileExists("/usr/share/doc/tarnwick/EULA.md")) {
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "EULA unavailable\n");
    EXPECT_EQ(H(missing, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(eula.body, "# Agreement\n");
    EXPECT_EQ(H(eula, "Content-Type"), "text/markdown; charset=utf-8");
  }
  if (!base::FileExists("/usr/share/doc/tarnwick/WINDOWS_TARGET_SETUP.md")) {
    EXPECT_EQ(guide_missing.body, "Windows target guide unavailable\n");
    EXPECT_EQ(guide.body, "Guide\n");
    EXPECT_EQ(H(guide, "Content-Disposition"), "inline");
    EXPECT_EQ(H(guide, "Content-Type"), "text/plain; charset=utf-8");
  }
}

// Declared in reverse alphabetical order, so that the output shows whether declaration order or
// sorting decides.
struct Ordered {
  std::string zeta;
  std::string alpha;
};
TW_JSON(Ordered, TW_M(zeta), TW_M(alpha));

TEST(Answers, WriteJSONAndError) {
  Response r;
  // Set beforehand to prove that the writer replaces the header; a second value would make the
  // count below 2.
  r.SetHeader("Content-Type", "text/html");
  writeError(r, 403, "admin_required", "administrator access required");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"code\":\"admin_required\",\"message\":\"administrator access required\"}\n");
  EXPECT_EQ(r.headers.Values("Content-Type").size(), 1u);
  EXPECT_EQ(*r.headers.Get("Content-Type"), "application/json");
  writeJSON(r, 200, Ordered{"<z>", "&"});
  EXPECT_EQ(r.body, "{\"zeta\":\"\\u003cz\\u003e\",\"alpha\":\"\\u0026\"}\n");
  // A JSON object, unlike a struct, is written with its keys sorted: "zeta" is inserted first but
  // "alpha" comes out first.
  writeJSON(r, 201, boost::json::object{{"zeta", 1}, {"alpha", "\u2028"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"alpha\":\"\\u2028\",\"zeta\":1}\n");
}

TEST(Answers, SessionNowUsesTheServerClock) {
  Server s;
  // The second argument, 5, gives the instant a part below one second, which `sessionNow` must
  // return unchanged.
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1700000000, 5));
  s.Now = clock;
  EXPECT_EQ(s.sessionNow(), base::Time::FromUnix(1700000000, 5));
  Server system;
  auto before = base::Time::Now();
  // With no clock set the system clock is used. Testing for "not before" lets both readings fall
  // on the same instant.
  EXPECT_FALSE(system.sessionNow().Before(before));
}

}  // namespace
}  // namespace tarnwick::httpapi
