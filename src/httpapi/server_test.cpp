#include "src/httpapi/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/ca/acme/challenge.h"
#include "src/httpapi/routes.h"
#include "src/httpapi/session.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {
namespace {

using base::http::Headers;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = vendor::Store::OpenStore(dir_ / "identity-state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    srv_.Version = "1.11.5-checkpoint31";
    srv_.ACMEChallengeFile = dir_ / "acme-http01.json";
    srv_.VendorEnabled = false;
  }
  Response Serve(std::string method, std::string target, Headers h = {}) {
    if (!handler_) handler_ = srv_.Handler();
    Request req(std::move(method), std::move(target), std::move(h));
    req.SetRemote("127.0.0.1", 5000);
    Response resp;
    handler_(req, resp);
    return resp;
  }
  static std::string H(const Response& r, std::string_view name) {
    return std::string(r.headers.Get(name).value_or("<none>"));
  }
  static void ExpectSecurityHeaders(const Response& r, bool own_csp = false) {
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(H(r, "Referrer-Policy"), "no-referrer");
    if (!own_csp)
      EXPECT_EQ(H(r, "Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  }

  testing::TempDir dir_;
  Server srv_;
  base::http::Handler handler_;
};

TEST(RouteTable, HasEveryRouteOnce) {
  const auto& routes = routeTable();
  ASSERT_EQ(routes.size(), 74u);
  int vendor_only = 0;
  std::set<std::string> seen;
  for (const auto& r : routes) {
    EXPECT_TRUE(r.method == "GET" || r.method == "POST") << r.pattern;
    EXPECT_TRUE(seen.insert(std::string(r.method) + " " + std::string(r.pattern)).second)
        << r.pattern;
    vendor_only += r.vendor_only;
  }
  EXPECT_EQ(vendor_only, 10);
  // The last ten are the vendor routes.
  for (size_t i = 64; i < routes.size(); ++i) EXPECT_TRUE(routes[i].vendor_only) << i;
  EXPECT_EQ(routes[8].handler, RouteHandler(CallerHandler(whoami)));
  EXPECT_EQ(routes[67].handler, RouteHandler(CallerHandler(whoami)));
}

// The endpoints still to be built. A family that lands removes its rows here.
TEST(RouteTable, NotBuiltRowsAreExactlyTheKnownOnes) {
  const std::vector<std::string> expected = {};
  EXPECT_EQ(notBuiltRoutes(), expected);
}

TEST_F(ServerTest, HealthAndVersion) {
  for (std::string method : {"GET", "HEAD"}) {
    auto r = Serve(method, "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(H(r, "Content-Type"), "application/json");
    EXPECT_EQ(H(r, "Cache-Control"), "no-store");
    ExpectSecurityHeaders(r);
  }
  auto v = Serve("GET", "/api/version");
  EXPECT_EQ(v.body, "{\"version\":\"1.11.5-checkpoint31\"}\n");
}

TEST_F(ServerTest, RouterAnswersCarryTheSecurityHeaders) {
  auto missing = Serve("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  ExpectSecurityHeaders(missing);
  auto wrong = Serve("POST", "/healthz");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(H(wrong, "Allow"), "GET, HEAD");
  ExpectSecurityHeaders(wrong);
  auto redirect = Serve("GET", "/admin?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(H(redirect, "Location"), "/admin/?x=1");
  ExpectSecurityHeaders(redirect);
  // Vendor routes are absent while the portal is disabled.
  EXPECT_EQ(Serve("GET", "/vendor/").status, 404);
  EXPECT_EQ(Serve("POST", "/api/vendor/activate").status, 404);
  // Other setup paths than one segment match nothing.
  EXPECT_EQ(Serve("GET", "/setup/").status, 404);
}

TEST_F(ServerTest, ConsoleAndMark) {
  for (std::string path : {"/admin/", "/admin/certificates", "/admin/a/b/c"}) {
    auto r = Serve("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(H(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(H(r, "Content-Security-Policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_NE(r.body.find("<html"), std::string::npos);
    ExpectSecurityHeaders(r, true);
  }
  auto mark = Serve("GET", "/assets/platform-mark.svg");
  EXPECT_EQ(mark.status, 200);
  EXPECT_EQ(H(mark, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(H(mark, "Cache-Control"), "no-cache");
  EXPECT_NE(mark.body.find("viewBox=\"0 0 72 72\""), std::string::npos);
}

TEST_F(ServerTest, ChallengeAnswers) {
  ASSERT_TRUE(ca::acme::writeChallenges(srv_.ACMEChallengeFile,
                                        {{"tok-1", "tok-1.thumb"}, {"a b", "spaced"}}));
  auto r = Serve("GET", "/.well-known/acme-challenge/tok-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tok-1.thumb");
  EXPECT_EQ(H(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(H(r, "Cache-Control"), "no-store");
  EXPECT_EQ(Serve("GET", "/.well-known/acme-challenge/%20tok-1%09").body, "tok-1.thumb");
  for (std::string bad : std::vector<std::string>{
           "/.well-known/acme-challenge/unknown", "/.well-known/acme-challenge/a%2Fb",
           "/.well-known/acme-challenge/a%5Cb", "/.well-known/acme-challenge/%20",
           "/.well-known/acme-challenge/" + std::string(257, 'x')}) {
    auto miss = Serve("GET", bad);
    EXPECT_EQ(miss.status, 404) << bad;
    EXPECT_EQ(miss.body, "404 page not found\n") << bad;
  }
  std::filesystem::remove(srv_.ACMEChallengeFile);
  EXPECT_EQ(Serve("GET", "/.well-known/acme-challenge/tok-1").status, 404);
}

TEST_F(ServerTest, DocumentsFromTheWorkingDirectory) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto missing = Serve("GET", "/docs/EULA.md");
  auto guide_missing = Serve("GET", "/docs/windows-target-setup");
  dir_.Write("EULA.md", "# Agreement\n", 0644);
  dir_.Write("WINDOWS_TARGET_SETUP.md", "Guide\n", 0644);
  auto eula = Serve("GET", "/docs/EULA.md");
  auto guide = Serve("GET", "/docs/windows-target-setup");
  std::filesystem::current_path(old);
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

struct Ordered {
  std::string zeta;
  std::string alpha;
};
TW_JSON(Ordered, TW_M(zeta), TW_M(alpha));

TEST(Answers, WriteJSONAndError) {
  Response r;
  r.SetHeader("Content-Type", "text/html");
  writeError(r, 403, "admin_required", "administrator access required");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"code\":\"admin_required\",\"message\":\"administrator access required\"}\n");
  EXPECT_EQ(r.headers.Values("Content-Type").size(), 1u);
  EXPECT_EQ(*r.headers.Get("Content-Type"), "application/json");
  writeJSON(r, 200, Ordered{"<z>", "&"});
  EXPECT_EQ(r.body, "{\"zeta\":\"\\u003cz\\u003e\",\"alpha\":\"\\u0026\"}\n");
  writeJSON(r, 201, boost::json::object{{"zeta", 1}, {"alpha", "\u2028"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"alpha\":\"\\u2028\",\"zeta\":1}\n");
}

TEST(Answers, SessionNowUsesTheServerClock) {
  Server s;
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1700000000, 5));
  s.Now = clock;
  EXPECT_EQ(s.sessionNow(), base::Time::FromUnix(1700000000, 5));
  Server system;
  auto before = base::Time::Now();
  EXPECT_FALSE(system.sessionNow().Before(before));
}

}  // namespace
}  // namespace tarnwick::httpapi
