/*
 * Finds the address a request came from when proxies stand in front of the server. ClientIP checks
 * the peer first, then flattens the forwarding headers into one list and walks it backwards;
 * requestSourceIP turns its failures into a fallback text.
 */
#include "src/httpapi/security.h"

#include <arpa/inet.h>

#include <cstring>

#include "src/base/strings.h"

namespace tarnwick::httpapi {

base::Result<IPAddress> ClientIP(const base::http::Request& req,
                                 const std::vector<std::string>& trusted_proxy_cidrs) {
  auto peer = IPAddress::Parse(req.remote_ip());
  if (!peer) return base::Error("invalid remote address", base::ErrorKind::kInvalid);
  if (!inCIDRs(*peer, trusted_proxy_cidrs)) return *peer;

  std::vector<std::string_view> entries;
  for (std::string_view value : req.HeaderValues("X-Forwarded-For")) {
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // Without a further comma the count is npos - start, which substr cuts to the rest of the
      // value.
      entries.push_back(base::TrimSpace(value.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::optional<IPAddress> leftmost_trusted;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Empty entries are skipped; an unreadable one fails the call, but only when the walk reaches
    // it before an untrusted address.
    if (it->empty()) continue;
    auto ip = IPAddress::Parse(*it);
    if (!ip) return base::Error("invalid forwarded client address", base::ErrorKind::kInvalid);
    if (!inCIDRs(*ip, trusted_proxy_cidrs)) return *ip;
    leftmost_trusted = *ip;
  }
  if (leftmost_trusted) return *leftmost_trusted;
  return *peer;
}

std::string requestSourceIP(const base::http::Request& req,
                            const std::vector<std::string>& trusted_proxy_cidrs) {
  if (auto ip = ClientIP(req, trusted_proxy_cidrs)) return ip->String();
  if (!req.remote_ip().empty()) return req.remote_ip();
  return req.remote_addr();
}

}  // namespace tarnwick::httpapi
