// The administration overview: the console's dashboard of the caller's organisation, computed
// afresh on every call from the control repository, the identity state and the target store.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET "/api/admin/overview".
void adminOverview(const Server& s, base::http::Request& req, base::http::Response& resp,
                   const identity::Identity& who);

}  // namespace tarnwick::httpapi
