// The provider settings endpoints: the certificate authority connector that the configuration
// file names, shown without its secrets, and the save of one connector's settings, which writes
// its credentials into secret files of their own, rewrites the configuration file and restarts
// the server so that the start-up builds the connectors anew.
#pragma once

#include <boost/json.hpp>
#include <cstddef>

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The largest body the provider settings save reads.
inline constexpr size_t kProviderSettingsBodyLimit = 128 << 10;

// GET /api/admin/settings.
void getSettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                 const identity::Identity& who);
// POST /api/admin/settings.
void updateSettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                    const identity::Identity& who);

// The top-level members of a settings object without those whose key, lower-cased, ends with
// "_file" or contains "secret", "token" or "api_key"; anything but an object gives {}.
boost::json::object sanitizedSettings(const boost::json::value& settings);

}  // namespace tarnwick::httpapi
