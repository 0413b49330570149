// Sign-in with an API key: a script sends "Authorization: Bearer <key id>.<secret>", and the key
// names the identity whose stored key id matches and whose stored SHA-256 is that of the secret.
#pragma once

#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/identity/state.h"

namespace tarnwick::identity {

// Finds the first enabled identity whose API key the Authorization header's value carries; the
// digests are compared in constant time. Errors (kind permission): "bearer token required" (the
// value does not begin with "Bearer "), "invalid API key".
base::Result<Identity> AuthenticateAPIKey(std::string_view authorization,
                                          const std::vector<Identity>& identities);

}  // namespace tarnwick::identity
