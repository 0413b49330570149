// The policies family: the organisation's estate policies, with how many certificates each
// selects and how many of those fail it.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET and POST "/api/admin/policies".
void listPolicies(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);
void createPolicy(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);
// POST "/api/admin/policies/{id}/toggle" and ".../delete".
void policyAction(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);

}  // namespace tarnwick::httpapi
