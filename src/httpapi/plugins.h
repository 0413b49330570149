// Deployment plugin endpoints: list and install the installation's custom deployment plugins
// (GET/POST "/api/admin/deployment-plugins") and run a plugin's test playbook against a target
// (POST "/api/admin/deployment-plugins/test"). Plugins live under $TARNWICK_PLUGIN_ROOT (default
// "/etc/tarnwick/plugins"), their secrets under $TARNWICK_PLUGIN_SECRET_ROOT (default
// "/etc/tarnwick/secrets/plugins"); both are read at every request. The plugin store itself
// (staging, syntax check, snapshots, secrets, the test run) is src/deployment/plugin_store.h.
#pragma once

#include "src/httpapi/server.h"

namespace tarnwick::httpapi {

// The largest body a plugin install reads.
inline constexpr size_t kPluginInstallBodyLimit = 2 << 20;

// GET lists the plugins, POST installs or updates one.
void deploymentPlugins(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who);
// Runs an installed plugin's test playbook against one of the caller's organisation's targets.
void testDeploymentPlugin(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who);

}  // namespace tarnwick::httpapi
