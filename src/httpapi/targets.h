// The deployment target family: staff list, create and update their organisation's targets, run
// the management-channel check of one on demand, and get the commands that prepare a Linux host
// for the SSH automation key.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET and POST "/api/admin/deployment-targets".
void deploymentTargets(const Server& s, base::http::Request& req, base::http::Response& resp,
                       const identity::Identity& who);
// POST "/api/admin/deployment-targets/test".
void testDeploymentTarget(const Server& s, base::http::Request& req, base::http::Response& resp,
                          const identity::Identity& who);
// GET "/api/admin/deployment-targets/linux-bootstrap".
void linuxTargetBootstrap(const Server& s, base::http::Request& req, base::http::Response& resp,
                          const identity::Identity& who);

}  // namespace tarnwick::httpapi
