// The connector endpoints: the list of configured certificate authority connectors with their
// recorded health, a probe of one connector now, and the switch that enables or disables one by
// rewriting `disabled_providers` of the configuration file (the server then restarts, because it
// builds its connector set only at start-up).
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET /api/admin/connectors: {"connectors": [...]} with each registered connector's enabled flag
// and health entry.
void listConnectors(const Server& s, base::http::Request& req, base::http::Response& resp,
                    const identity::Identity& who);
// POST /api/admin/connectors/test {"name"}: the connector's probe, within 20 s of the request's
// own context.
void testConnector(const Server& s, base::http::Request& req, base::http::Response& resp,
                   const identity::Identity& who);
// POST /api/admin/connectors/enabled {"name", "enabled"}: rewrites `disabled_providers` and
// restarts.
void setConnectorEnabled(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const identity::Identity& who);

// A connector error as a sentence for the console: credentials rejected, permission, rate
// limiting, time-out or an unreachable endpoint, else the trimmed text cut to 240 bytes + "…".
// The markers of each sentence are looked for in what the error says, not in the address it
// names: URLs are left out of the search, and a failure of the HTTP client's transfer (whose
// text names the host and the port) counts by its kind, a time-out or an unreachable endpoint.
// So a host "rate.example" never reads as rate limiting, nor a port 4013 as refused
// credentials.
std::string friendlyProviderError(const base::Error& error);
// The same for an error known only by its text.
std::string friendlyProviderError(std::string_view error_text);

}  // namespace tarnwick::httpapi
