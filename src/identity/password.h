// The password scheme of the whole system: how a sign-in password is stored and checked, and what
// a new password must look like.
//
// A password is stored as a 16-byte random salt and the 32-byte PBKDF2-HMAC-SHA-256 key derived
// from it with 310000 iterations, both as unpadded standard base64. The derivation is the whole
// cost of a password check, so it is done once per candidate identity and never under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/identity/state.h"

namespace tarnwick::identity {

inline constexpr int kPasswordIterations = 310000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;
inline constexpr size_t kPasswordMinimum = 14;  // bytes of UTF-8 text

// The 32-byte PBKDF2-HMAC-SHA-256 key of `password` and `salt` (310000 iterations).
std::string passwordHash(std::string_view password, std::string_view salt);

// How many derivations this process has made: each one costs a quarter of a second or more of
// CPU, so the code paths that refuse anonymous callers are checked to make none.
uint64_t passwordDerivations();

// Errors: "password must contain at least 14 characters" (fewer than 14 bytes),
// "password cannot begin or end with whitespace".
base::Status passwordPolicy(std::string_view password);

// A fresh salt and the matching hash, as the two stored members (unpadded standard base64).
struct StoredPassword {
  std::string salt;  // "password_salt"
  std::string hash;  // "password_hash"
};
StoredPassword newStoredPassword(std::string_view password);

// The first enabled identity whose e-mail equals `email` (trimmed, any case) and whose stored
// password matches; error "invalid credentials" when none does. A call that finds no identity
// with a usable password makes one derivation all the same, so every refusal costs the same.
base::Result<Identity> authenticatePassword(std::string_view email, std::string_view password,
                                            const std::vector<Identity>& identities);

// Whether the identity's lock-out lasts beyond `now`.
bool locked(base::Time now, const Identity& identity);

// Standard base64 without padding (Go's RawStdEncoding).
std::string base64RawEncode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and an impossible length.
base::Result<std::string> base64RawDecode(std::string_view text);

// Equality that takes the same time wherever the first difference lies; different lengths never
// match.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::identity
