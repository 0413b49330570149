#include "src/identity/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "src/base/encoding.h"
#include "src/base/ids.h"
#include "src/base/strings.h"

namespace tarnwick::identity {

namespace {

// The code point starting at s[i] and its length; a malformed sequence reads as one byte.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  uint32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (d & 0x3F);
  }
  return {r, n};
}

// Unicode White_Space, the set that trimming of white space removes.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool beginsWithSpace(std::string_view s) {
  return !s.empty() && isSpaceRune(decodeRune(s, 0).first);
}

bool endsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  // Step back to the start of the last code point (at most four bytes).
  size_t start = s.size() - 1;
  for (size_t k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++k)
    --start;
  auto [r, n] = decodeRune(s, start);
  if (start + n != s.size()) r = static_cast<unsigned char>(s.back());
  return isSpaceRune(r);
}

std::atomic<uint64_t> derivations{0};

}  // namespace

uint64_t passwordDerivations() { return derivations.load(); }

std::string passwordHash(std::string_view password, std::string_view salt) {
  derivations.fetch_add(1);
  std::string key(kPasswordKeyBytes, '\0');
  // PKCS5_PBKDF2_HMAC fails only on allocation failure or absurd arguments, neither of which
  // can happen here; an empty key then never matches a stored hash.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return {};
  return key;
}

base::Status passwordPolicy(std::string_view password) {
  if (password.size() < kPasswordMinimum)
    return base::Invalid("password must contain at least 14 characters");
  if (beginsWithSpace(password) || endsWithSpace(password))
    return base::Invalid("password cannot begin or end with whitespace");
  return {};
}

StoredPassword newStoredPassword(std::string_view password) {
  std::string salt = base::RandomBytes(kPasswordSaltBytes);
  return StoredPassword{base64RawEncode(salt), base64RawEncode(passwordHash(password, salt))};
}

base::Result<Identity> authenticatePassword(std::string_view email, std::string_view password,
                                            const std::vector<Identity>& identities) {
  const std::string want = base::ToLower(base::TrimSpace(email));
  bool derived = false;
  for (const auto& identity : identities) {
    if (!identity.enabled || !base::EqualFold(identity.email, want) ||
        identity.password_salt.empty() || identity.password_hash.empty())
      continue;
    auto salt = base64RawDecode(identity.password_salt);
    auto hash = base64RawDecode(identity.password_hash);
    if (!salt || !hash) continue;
    derived = true;
    if (constantTimeEqual(passwordHash(password, *salt), *hash)) return identity;
  }
  // An e-mail without a usable password costs the same derivation as a wrong password, so that
  // the time of the refusal does not tell whether the e-mail has an account. The salt is the
  // process's own, of the stored length; the key is compared like a stored one and never
  // matches an empty hash.
  if (!derived) {
    static const std::string kUnusedSalt = base::RandomBytes(kPasswordSaltBytes);
    static const std::string kUnusedKey = base::RandomBytes(kPasswordKeyBytes);
    base::Discard(constantTimeEqual(passwordHash(password, kUnusedSalt), kUnusedKey),
                  "the same work as a real check, for an unknown e-mail; its answer is not wanted");
  }
  return base::Error("invalid credentials", base::ErrorKind::kPermission);
}

bool locked(base::Time now, const Identity& identity) {
  return identity.locked_until.has_value() && now < *identity.locked_until;
}

std::string base64RawEncode(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Form::kRawStd);
}

base::Result<std::string> base64RawDecode(std::string_view text) {
  return base::Base64Decode(text, base::Base64Form::kRawStd);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::identity
