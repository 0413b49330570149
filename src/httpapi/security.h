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
#include "src/vendor/state.h"

namespace tarnwick::httpapi {

// An IPv4 or IPv6 address. IPv4 addresses are always kept in their 4-byte form, whether they
// arrived as a dotted quad or as an IPv4-mapped IPv6 address.
struct IPAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four bytes

  // Parses a bare address (no port, no zone, no brackets); nothing for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  // "192.0.2.1", or the canonical IPv6 text ("2001:db8::1").
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// A CIDR network such as "10.0.0.0/8" or "2001:db8::/32". Host bits are allowed in the text and
// ignored, as the network is compared by its prefix only.
struct IPNetwork {
  IPAddress base;
  int prefix = 0;

  static std::optional<IPNetwork> Parse(std::string_view text);
  bool Contains(const IPAddress& ip) const;
};

// Finds the enabled identity whose API key the Authorization header's value carries. Errors:
// "bearer token required" (the value does not begin with "Bearer "), "invalid API key".
base::Result<vendor::Identity> Authenticate(std::string_view authorization,
                                            const std::vector<vendor::Identity>& identities);

// Whether any of the networks (each trimmed; unparsable ones skipped) contains `ip`.
bool inCIDRs(const IPAddress& ip, const std::vector<std::string>& cidrs);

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
