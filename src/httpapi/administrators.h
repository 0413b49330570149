// The staff of the caller's organisation, and the creation of further staff members by an
// organisation administrator.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET and POST "/api/admin/administrators".
void listAdministrators(const Server& s, base::http::Request& req, base::http::Response& resp,
                        const identity::Identity& who);
void createAdministrator(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const identity::Identity& who);

}  // namespace tarnwick::httpapi
