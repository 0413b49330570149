// The vendor portal page, a constant of the program.
#include "src/httpapi/ui.h"

#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "web/embedded.h"

namespace tarnwick::httpapi {

void vendorUI(const Server&, Request&, Response& resp) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page's own policy in place of the deny-all one: its inline style and script, and calls
  // and the mark from this origin only.
  resp.SetHeader("Content-Security-Policy",
                 "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                 "frame-ancestors 'none'");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body.assign(web::kVendorPage);
}

void vendorPreview(const Server& s, Request& req, Response& resp, const vendor::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  vendorUI(s, req, resp);
}

}  // namespace tarnwick::httpapi
