#include "src/httpapi/security.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "src/base/strings.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

base::Result<identity::Identity> Authenticate(std::string_view authorization,
                                              const std::vector<identity::Identity>& identities) {
  if (!base::HasPrefix(authorization, kBearerPrefix))
    return base::Error("bearer token required", base::ErrorKind::kPermission);
  std::string_view token = base::TrimSpace(authorization.substr(kBearerPrefix.size()));
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size())
    return base::Error("invalid API key", base::ErrorKind::kPermission);
  std::string_view key_id = token.substr(0, dot);
  const std::string digest = identity::HashAPIKey(token.substr(dot + 1));
  for (const auto& who : identities) {
    if (!who.enabled || who.key_id != key_id) continue;
    if (who.key_sha256.size() != digest.size()) continue;
    if (CRYPTO_memcmp(who.key_sha256.data(), digest.data(), digest.size()) == 0) return who;
  }
  return base::Error("invalid API key", base::ErrorKind::kPermission);
}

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
      entries.push_back(base::TrimSpace(value.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::optional<IPAddress> leftmost_trusted;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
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
