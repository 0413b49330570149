/*
 * Turns the value of an Authorization header into the identity it signs in. The token is split
 * into a key id, which picks the candidates, and a secret, of which only the hash is compared with
 * theirs. Past the prefix check every refusal has the same text, so the answer does not tell an
 * unknown key id from a wrong secret.
 */
#include "src/identity/api_key.h"

#include <openssl/crypto.h>

#include "src/base/strings.h"
#include "src/identity/store.h"

namespace tarnwick::identity {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

base::Result<Identity> AuthenticateAPIKey(std::string_view authorization,
                                          const std::vector<Identity>& identities) {
  if (!base::HasPrefix(authorization, kBearerPrefix))
    return base::Error("bearer token required", base::ErrorKind::kPermission);
  std::string_view token = base::TrimSpace(authorization.substr(kBearerPrefix.size()));
  // The first dot splits the token: "k1.a.b.c" gives key id "k1" and secret "a.b.c".
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size())
    return base::Error("invalid API key", base::ErrorKind::kPermission);
  std::string_view key_id = token.substr(0, dot);
  const std::string digest = HashAPIKey(token.substr(dot + 1));
  for (const auto& who : identities) {
    if (!who.enabled || who.key_id != key_id) continue;
    // CRYPTO_memcmp reads digest.size() bytes from both sides, so a shorter stored digest would be
    // read past its end.
    if (who.key_sha256.size() != digest.size()) continue;
    if (CRYPTO_memcmp(who.key_sha256.data(), digest.data(), digest.size()) == 0) return who;
  }
  return base::Error("invalid API key", base::ErrorKind::kPermission);
}

}  // namespace tarnwick::identity
