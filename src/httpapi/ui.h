// The vendor portal page: served to anyone under "/vendor/" and, inside the console's path space,
// to organisation administrators as a preview.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The page, the same bytes for every path under "/vendor/"; no sign-in needed.
void vendorUI(const Server& s, base::http::Request& req, base::http::Response& resp);
// The same page for an organisation administrator; any other caller 403 "admin_required".
void vendorPreview(const Server& s, base::http::Request& req, base::http::Response& resp,
                   const identity::Identity& who);

}  // namespace tarnwick::httpapi
