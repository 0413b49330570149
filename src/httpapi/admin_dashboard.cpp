// The product mark, a constant of the program.
#include "src/httpapi/public_pages.h"
#include "src/httpapi/server.h"
#include "web/embedded.h"

namespace tarnwick::httpapi {

void platformMark(const Server&, Request&, Response& resp) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "image/svg+xml");
  resp.SetHeader("Cache-Control", "no-cache");
  resp.body.assign(web::kPlatformMark);
}

}  // namespace tarnwick::httpapi
