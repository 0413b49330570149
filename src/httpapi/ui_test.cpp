// The vendor portal page: served to anyone under "/vendor/" while the portal is enabled, and to
// organisation administrators only under "/admin/vendor-preview/", whether the portal is enabled
// or not.
#include "src/httpapi/ui.h"

#include "src/httpapi/api_harness_test.h"
#include "web/embedded.h"

namespace tarnwick::httpapi::testing {
namespace {

class VendorPageTest : public APIHarness {
 protected:
  static std::string H(const base::http::Response& r, std::string_view name) {
    return std::string(r.headers.Get(name).value_or("<none>"));
  }
  static void ExpectPage(const base::http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, web::kVendorPage);
    EXPECT_EQ(H(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(H(r, "Content-Security-Policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(H(r, "Cache-Control"), "no-store");
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff");
  }
};

TEST_F(VendorPageTest, ServedToAnyoneForEveryPathUnderVendor) {
  ASSERT_NE(web::kVendorPage.find("<title>Tarnwick Vendor Portal</title>"), std::string::npos);
  for (std::string path : {"/vendor/", "/vendor/activate", "/vendor/a/b/c?x=1"}) {
    SCOPED_TRACE(path);
    ExpectPage(Serve("", "GET", path));
  }
  // A signed-in caller gets the same page; the page itself finds out who it is.
  ExpectPage(Serve("operator", "GET", "/vendor/"));
  auto bare = Serve("", "GET", "/vendor");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(H(bare, "Location"), "/vendor/");
}

TEST_F(VendorPageTest, PreviewOnlyForOrganisationAdministrators) {
  RunTable({
      {"", "GET", "/admin/vendor-preview/", "", 401, "unauthorized"},
      {"operator", "GET", "/admin/vendor-preview/", "", 403, "admin_required"},
      {"read_only", "GET", "/admin/vendor-preview/", "", 403, "admin_required"},
      {"vendor", "GET", "/admin/vendor-preview/", "", 403, "admin_required"},
      {"operator", "GET", "/admin/vendor-preview/deeper/path", "", 403, "admin_required"},
  });
  EXPECT_EQ(Member(Serve("operator", "GET", "/admin/vendor-preview/"), "message"),
            "administrator required");
  for (std::string path : {"/admin/vendor-preview/", "/admin/vendor-preview/deeper/path"}) {
    SCOPED_TRACE(path);
    ExpectPage(Serve("organisation_admin", "GET", path));
  }
  // The rest of "/admin/" is still the console.
  auto console = Serve("", "GET", "/admin/vendors");
  EXPECT_EQ(console.status, 200);
  EXPECT_EQ(console.body, web::kConsolePage);
}

TEST_F(VendorPageTest, DisabledPortalKeepsOnlyThePreview) {
  srv_.VendorEnabled = false;
  EXPECT_EQ(Serve("", "GET", "/vendor/").status, 404);
  EXPECT_EQ(Serve("", "GET", "/vendor/activate").status, 404);
  ExpectPage(Serve("organisation_admin", "GET", "/admin/vendor-preview/"));
  // The page's first call then finds no vendor routes, so it stays on its sign-in card.
  EXPECT_EQ(Serve("organisation_admin", "GET", "/api/vendor/whoami").status, 404);
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
