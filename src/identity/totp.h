// Time-based one-time codes (RFC 6238 with HMAC-SHA-1, six digits, 30-second steps), their
// secrets, and how a secret is kept at rest.
//
// A secret is 20 random bytes shown to the user as 32 characters of unpadded base32. In the
// identity state it is stored sealed with AES-256-GCM under a key of its own, kept in a file of
// mode 0600 beside the other secrets and created the first time a secret is sealed. A sealed
// value reads "enc:v1:" followed by the unpadded base64 of nonce, ciphertext and tag; the
// identity's id is bound in as associated data, so a sealed secret copied onto another identity
// does not open. A value without that prefix is a plain base32 secret from an older state file
// and is used as it is.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/time.h"

namespace tarnwick::identity {

inline constexpr std::string_view kTOTPIssuer = "Tarnwick";
inline constexpr std::string_view kTOTPKeyFile = "totp-secret.key";  // under the secrets directory

// Whether `code` is the six-digit code of `secret` (base32, any case, blanks ignored) for the
// 30-second step of `at` or one step either side.
bool validTOTP(std::string_view secret, std::string_view code, base::Time at);

// The code of `key` (raw bytes) for one 30-second step counter.
std::string totpCode(std::string_view key, uint64_t step);

// 32 characters of unpadded base32 from 20 random bytes.
base::Result<std::string> newTOTPSecret();

// RFC 4648 base32 without padding; decoding refuses "=", lower case and other characters.
std::string base32Encode(std::string_view bytes);
base::Result<std::string> base32Decode(std::string_view text);

// Escapes a query component: letters, digits, "-", "_", ".", "~" stay, a blank becomes "+",
// every other byte "%XX".
std::string queryEscape(std::string_view s);

// "otpauth://totp/Tarnwick:<email>?secret=<secret>&issuer=Tarnwick&digits=6&period=30", with
// issuer and e-mail escaped as query components.
std::string otpauthURI(std::string_view email, std::string_view secret);

// Seals a base32 secret for the identity `identity_id` with the key in `key_path`, creating the
// key file (32 random bytes, mode 0600, its directory 0700) when it does not exist.
base::Result<std::string> sealTOTPSecret(const std::string& key_path, std::string_view secret,
                                         std::string_view identity_id);
// The base32 secret of a stored value: a sealed value is opened with the key in `key_path`
// (never created here); a plain value is returned as it is; an empty value stays empty.
base::Result<std::string> openTOTPSecret(const std::string& key_path, std::string_view stored,
                                         std::string_view identity_id);

}  // namespace tarnwick::identity
