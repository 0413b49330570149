// API-key sign-in and the client address behind trusted reverse proxies.
//
// Every caller of the server meets these two rules: `Authenticate` signs a script in with an
// API key sent as "Authorization: Bearer <key id>.<secret>", and `ClientIP` tells the address of
// the client. `ClientIP` is the one place that reads X-Forwarded-For: it believes the header only
// from a trusted proxy and walks it from the right, skipping the entries the trusted proxies
// wrote themselves, so an address a client puts at the front of the header is never taken for
// its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/base/netaddr.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

using base::inCIDRs;
using base::IPAddress;
using base::IPNetwork;

// Finds the enabled identity whose API key the Authorization header's value carries. Errors:
// "bearer token required" (the value does not begin with "Bearer "), "invalid API key".
base::Result<identity::Identity> Authenticate(std::string_view authorization,
                                              const std::vector<identity::Identity>& identities);

// The client's address: the peer address, or, when the peer is a trusted proxy, the right-most
// X-Forwarded-For entry that lies in no trusted network (the left-most entry when all do).
// Errors: "invalid remote address", "invalid forwarded client address".
base::Result<IPAddress> ClientIP(const base::http::Request& req,
                                 const std::vector<std::string>& trusted_proxy_cidrs);

// The forgiving text form of ClientIP for records: ClientIP's address, else the peer's host,
// else the peer address as it came. Never fails.
std::string requestSourceIP(const base::http::Request& req,
                            const std::vector<std::string>& trusted_proxy_cidrs);

}  // namespace tarnwick::httpapi
