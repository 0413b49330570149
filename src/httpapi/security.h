// The client address behind trusted reverse proxies.
//
// `ClientIP` is the one place that reads X-Forwarded-For: it believes the header only from a
// trusted proxy and walks it from the right, skipping the entries the trusted proxies wrote
// themselves, so an address a client puts at the front of the header is never taken for its own.
// (API-key sign-in is identity::AuthenticateAPIKey.)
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

namespace tarnwick::httpapi {

using base::inCIDRs;
using base::IPAddress;
using base::IPNetwork;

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
