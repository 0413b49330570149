// The console page and the vendor portal page, constants of the program.
#include "src/httpapi/ui.h"

#include "src/httpapi/public_pages.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "web/embedded.h"

namespace tarnwick::httpapi {

namespace {

// A page of the program: its own Content-Security-Policy in place of the server's deny-all one
// (inline style and script, everything else from this origin only), never cached.
void servePage(Response& resp, const char* csp, std::string_view page) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.SetHeader("Content-Security-Policy", csp);
  resp.SetHeader("Cache-Control", "no-store");
  resp.body.assign(page);
}

}  // namespace

void adminUI(const Server&, Request&, Response& resp) {
  servePage(resp,
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "img-src 'self' data:; frame-ancestors 'none'",
            web::kConsolePage);
}

void vendorUI(const Server&, Request&, Response& resp) {
  servePage(resp,
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "frame-ancestors 'none'",
            web::kVendorPage);
}

void vendorPreview(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  vendorUI(s, req, resp);
}

}  // namespace tarnwick::httpapi
