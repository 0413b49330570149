#include "src/base/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base::http {
namespace {

// A small table with each kind of pattern the router knows: exact paths, subtrees, nested
// subtrees, one-segment wildcards, one path under several methods, and a subtree beside an exact
// path of another method. Each handler answers its own name (and the wildcard's value). The
// server's own table is tried in src/httpapi/server_test.cpp.
struct RouteDef {
  const char* pattern;
  const char* name;
};
const RouteDef kTable[] = {
    {"GET /console/", "console"},
    {"GET /console/preview/", "preview"},
    {"GET /setup/{token}", "setup"},
    {"GET /challenge/{token}", "challenge"},
    {"GET /docs/guide.md", "guide"},
    {"GET /healthz", "healthz"},
    {"GET /api/version", "version"},
    {"POST /api/login", "login"},
    {"GET /api/items", "listItems"},
    {"POST /api/items", "createItem"},
    {"POST /api/items/", "itemAction"},
    {"GET /api/requests", "listRequests"},
    {"POST /api/requests/", "requestAction"},
    {"GET /api/reports/export", "exportReport"},
    {"POST /api/reports/", "reportAction"},
    {"GET /api/profile", "profile"},
    {"POST /api/profile", "profile"},
    {"GET /api/connectors", "listConnectors"},
    {"POST /api/connectors/test", "testConnector"},
    {"GET /portal/", "portal"},
    {"GET /api/portal/files/", "download"},
    {"POST /api/portal/files/", "fileAction"},
    {"GET /api/portal/files", "listFiles"},
    {"POST /api/portal/files", "submit"},
};

Handler Named(std::string name) {
  return [name](Request& req, Response& resp) {
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = name;
    if (auto v = req.PathValue("token"); !v.empty()) resp.body += " token=" + std::string(v);
  };
}

Router Table() {
  Router r;
  for (const auto& d : kTable) EXPECT_TRUE(r.Handle(d.pattern, Named(d.name)).ok()) << d.pattern;
  return r;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  std::string body;           // the handler's name, or the router's own text
  std::string location = "";  // expected Location, when a redirect
  std::string allow = "";     // expected Allow, when 405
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

TEST(Router, MatchesRedirectsAndRefuses) {
  Router r = Table();
  RunCases(r,
           {
               // Exact, subtree and wildcard matches; the most specific wins.
               {"GET", "/healthz", 200, "healthz"},
               {"HEAD", "/healthz", 200, "healthz"},
               {"GET", "/console/", 200, "console"},
               {"GET", "/console/certificates", 200, "console"},
               {"GET", "/console/a/b/c", 200, "console"},
               {"GET", "/console/preview/", 200, "preview"},
               {"GET", "/console/preview/x/y", 200, "preview"},
               {"GET", "/api/reports/export", 200, "exportReport"},
               {"POST", "/api/reports/r-1/run", 200, "reportAction"},
               {"POST", "/api/reports/export", 200, "reportAction"},
               {"GET", "/api/portal/files", 200, "listFiles"},
               {"POST", "/api/portal/files", 200, "submit"},
               {"GET", "/api/portal/files/f-1/file.pem", 200, "download"},
               {"POST", "/api/portal/files/f-1/cancel", 200, "fileAction"},
               {"GET", "/portal/", 200, "portal"},
               // Wildcard: one non-empty segment, percent-decoded; "%2F" stays inside the segment.
               {"GET", "/setup/abc", 200, "setup token=abc"},
               {"GET", "/setup/a%20b", 200, "setup token=a b"},
               {"GET", "/challenge/tok%2Fen", 200, "challenge token=tok/en"},
               {"GET", "/setup/", 404, k404},
               {"GET", "/setup/a/b", 404, k404},
               // Literal segments compare decoded.
               {"GET", "/docs/guide%2Emd", 200, "guide"},
               {"GET", "/%68ealthz", 200, "healthz"},
               {"GET", "/api%2Fversion", 404, k404},
               // Query strings do not take part in matching.
               {"GET", "/healthz?x=1", 200, "healthz"},
               // Trailing-slash redirects, per method, query kept.
               {"GET", "/console", 301, "", "/console/"},
               {"HEAD", "/console", 301, "", "/console/"},
               {"GET", "/portal", 301, "", "/portal/"},
               {"GET", "/console/preview", 301, "", "/console/preview/"},
               {"POST", "/api/requests", 301, "", "/api/requests/"},
               {"GET", "/console?next=%2Fx", 301, "", "/console/?next=%2Fx"},
               // GET of that path has its own exact pattern: no redirect.
               {"GET", "/api/requests", 200, "listRequests"},
               // POST to the subtree's root itself.
               {"POST", "/api/requests/", 200, "requestAction"},
               // A subtree of another method gives no redirect but 405.
               {"GET", "/api/requests/", 405, k405, "", "POST"},
               // Path cleaning.
               {"GET", "/console/../healthz", 301, "", "/healthz"},
               {"GET", "//healthz", 301, "", "/healthz"},
               {"GET", "/./healthz?a=b", 301, "", "/healthz?a=b"},
               {"GET", "/console//x/", 301, "", "/console/x/"},
               {"GET", "/console/x/.", 301, "", "/console/x"},
               {"GET", "/a/%2e%2E/healthz", 301, "", "/healthz"},
               {"GET", "/../../healthz", 301, "", "/healthz"},
               {"GET", "/x/..", 301, "", "/"},
               {"GET", "/console/./\\evil.example/", 301, "", "/console/%5Cevil.example/"},
               // 405 with the sorted Allow header.
               {"DELETE", "/api/items", 405, k405, "", "GET, HEAD, POST"},
               {"POST", "/api/connectors", 405, k405, "", "GET, HEAD"},
               {"POST", "/healthz", 405, k405, "", "GET, HEAD"},
               {"PUT", "/api/profile", 405, k405, "", "GET, HEAD, POST"},
               {"GET", "/api/login", 405, k405, "", "POST"},
               {"GET", "/api/items/c-1/renew", 405, k405, "", "POST"},
               // 404.
               {"POST", "/api/connectors/other", 404, k404},
               {"GET", "/", 404, k404},
               {"GET", "/nothing", 404, k404},
               {"GET", "/healthz/", 404, k404},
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
                  {"GET", "/a/b/c", 200, "ab-tree"},  // longer subtree beats the wildcard subtree
                  {"GET", "/a/c/d", 200,
                   "a-wild-tree token=c"},                 // wildcard subtree beats the shorter one
                  {"GET", "/a/c", 200, "a-wild token=c"},  // exact wildcard beats every subtree
                  {"GET", "/a/x", 200, "get-a-x"},         // method-specific beats any-method
                  {"HEAD", "/a/x", 200, "head-a-x"},       // HEAD beats GET for HEAD
                  {"POST", "/a/x", 200, "a-x"},
                  {"GET", "/a/b", 200, "a-wild token=b"},  // exact wildcard, no redirect to /a/b/
                  {"GET", "/p/r/q", 200, "p-r-wild token=q"},  // the earlier literal wins
              });
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /x/{id}", Named("x")).ok());
  ASSERT_TRUE(r.Handle("POST /x/{id}", Named("x")).ok());
  for (const char* bad :
       {"", "GET", "GET x", "example.com/x", "/a//b", "/a/{}/b", "/a/{b", "/a/b{c}", "/{a}/{b}",
        "/a/{b...}", "/a/../b", "G(T /x", "GET /x/{other}"}) {
    EXPECT_FALSE(r.Handle(bad, Named("bad")).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::base::http
