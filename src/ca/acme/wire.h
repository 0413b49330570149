// The ACME wire layer: base64url, the records read from an authority's answers, the P-256 account
// key and its JWK, ES256 signatures, the external account binding MAC, and the first PEM block of
// a text. Everything here is pure (no network, no files) so it can be tested and fuzzed alone.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"

namespace tarnwick::ca::acme {

// ---- base64url (RFC 4648 URL alphabet, no padding) -----------------------------------------
std::string Base64URL(std::string_view bytes);
// Strict decoding: padding, white space or any other byte outside the alphabet fails.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// ---- records read from answers (member names matched without regard to case) ----------------
struct directory {
  std::string NewNonce, NewAccount, NewOrder, RevokeCert;
};
TW_JSON(directory, base::json::M("newNonce", &directory::NewNonce),
        base::json::M("newAccount", &directory::NewAccount),
        base::json::M("newOrder", &directory::NewOrder),
        base::json::M("revokeCert", &directory::RevokeCert))

struct account {
  std::string Status;
};
TW_JSON(account, base::json::M("status", &account::Status))

struct order {
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize, Certificate;
};
TW_JSON(order, base::json::M("status", &order::Status),
        base::json::M("authorizations", &order::Authorizations),
        base::json::M("finalize", &order::Finalize),
        base::json::M("certificate", &order::Certificate))

struct identifier {
  std::string Type, Value;
};
TW_JSON(identifier, base::json::M("type", &identifier::Type),
        base::json::M("value", &identifier::Value))

struct challenge {
  std::string Type, URL, Status, Token;
};
TW_JSON(challenge, base::json::M("type", &challenge::Type), base::json::M("url", &challenge::URL),
        base::json::M("status", &challenge::Status), base::json::M("token", &challenge::Token))

struct authorization {
  std::string Status;
  identifier Identifier;
  std::vector<challenge> Challenges;
};
TW_JSON(authorization, base::json::M("status", &authorization::Status),
        base::json::M("identifier", &authorization::Identifier),
        base::json::M("challenges", &authorization::Challenges))

// Reads one answer body leniently into `out`. An empty body leaves `out` as it is.
template <class T>
base::Status DecodeAnswer(std::string_view body, T& out) {
  if (body.empty()) return {};
  auto r = base::json::DecodeLenient<T>(body);
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}

// The order record kept beside each chain in the state directory.
struct storedOrder {
  std::string Status;
  std::string CertificatePath;
};
TW_JSON(storedOrder, TW_M(Status), TW_M(CertificatePath))

// ---- PEM ------------------------------------------------------------------------------------
struct PemBlock {
  std::string type;
  std::string der;
};
// The first well-formed PEM block of `text` (text before it is skipped), or nullopt.
std::optional<PemBlock> FirstPEM(std::string_view text);

// ---- the account key ------------------------------------------------------------------------
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::shared_ptr<EVP_PKEY>;

// A new P-256 key from the system's secure random source.
base::Result<Key> GenerateAccountKey();
// One PEM block "EC PRIVATE KEY" holding the SEC 1 DER of the key.
base::Result<std::string> EncodeAccountKey(const Key& key);
// Parses a key file's text: its first PEM block (whatever its type) as a SEC 1 EC private key on
// P-256. `invalid_text` is the message for a text without any PEM block.
base::Result<Key> ParseAccountKey(std::string_view pem_text, std::string_view invalid_text);

// The public key's affine coordinates, each 32 bytes big-endian.
base::Result<std::pair<std::string, std::string>> PublicXY(const Key& key);
// The JWK as JSON without white space, members "crv", "kty", "x", "y" (also the RFC 7638
// thumbprint input).
base::Result<std::string> JWKJSON(const Key& key);
// base64url of the SHA-256 of the JWK thumbprint input.
base::Result<std::string> Thumbprint(const Key& key);
// token + "." + thumbprint.
base::Result<std::string> KeyAuthorization(std::string_view token, const Key& key);

// ES256 over `input`: r and s as 32 bytes each, r then s.
base::Result<std::string> SignES256(const Key& key, std::string_view input);
// Checks an ES256 signature (tests and the fuzzer use it).
bool VerifyES256(const Key& key, std::string_view input, std::string_view sig64);

std::string SHA256(std::string_view data);
base::Result<std::string> HMACSHA256(std::string_view key, std::string_view data);

// The flattened JWS body {"payload","protected","signature"} for a protected header and payload
// text (empty payload for POST-as-GET).
base::Result<std::string> SignedBody(const Key& key, std::string_view protected_json,
                                     std::string_view payload_json);
// The protected header: "alg", then "jwk" (when kid is empty) or "kid", then "nonce" and "url".
base::Result<std::string> ProtectedHeader(const Key& key, std::string_view kid,
                                          std::string_view nonce, std::string_view url);
// The external account binding object (RFC 8555 section 7.3.4) as JSON text.
base::Result<std::string> ExternalAccountBinding(std::string_view new_account_url,
                                                 std::string_view kid, std::string_view hmac_text,
                                                 const Key& key);

// ---- identifiers, order ids, revocation reasons --------------------------------------------
// The common name then the SANs, each trimmed and lower-cased, empty ones and repeats dropped.
std::vector<std::string> uniqueNames(std::string_view common_name,
                                     const std::vector<std::string>& sans);
// 24 lower-case hex digits: the first 12 bytes of SHA-256 of the order URL.
std::string idFor(std::string_view order_url);
// The RFC 5280 reason code for a reason text.
int acmeRevocationReason(std::string_view reason);

// ---- the HTTP-01 challenge file's content -----------------------------------------------------
// Parses the file's text as an object of texts; nullopt for anything else.
std::optional<std::map<std::string, std::string>> ParseChallenges(std::string_view text);
// Compact JSON, members in byte order, and a newline.
std::string EncodeChallenges(const std::map<std::string, std::string>& members);

}  // namespace tarnwick::ca::acme
