// The setup family: the first-run setup link, its status and the first administrator.
#pragma once

#include "src/base/httpserver.h"

namespace tarnwick::httpapi {

struct Server;

// GET "/setup/{token}".
void bootstrapLink(const Server& s, base::http::Request& req, base::http::Response& resp);
// GET "/api/setup/status".
void setupStatus(const Server& s, base::http::Request& req, base::http::Response& resp);
// POST "/api/setup/admin".
void setupAdmin(const Server& s, base::http::Request& req, base::http::Response& resp);

}  // namespace tarnwick::httpapi
