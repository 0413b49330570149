// The administration console page and the product mark, both constants of the program.
#include "src/httpapi/public_pages.h"
#include "src/httpapi/server.h"
#include "web/embedded.h"

namespace tarnwick::httpapi {

void adminUI(const Server&, Request&, Response& resp) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.SetHeader("Content-Security-Policy",
                 "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                 "img-src 'self' data:; frame-ancestors 'none'");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body.assign(web::kConsolePage);
}

void platformMark(const Server&, Request&, Response& resp) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "image/svg+xml");
  resp.SetHeader("Cache-Control", "no-cache");
  resp.body.assign(web::kPlatformMark);
}

}  // namespace tarnwick::httpapi
