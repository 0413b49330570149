/*
 * Builds and checks the cryptographic and JSON pieces of ACME messages on top of OpenSSL. A P-256
 * account key is generated, stored as PEM and parsed back; its public coordinates become a JWK,
 * which feeds the thumbprint, the key authorization and the external account binding. A request is
 * made by passing the output of ProtectedHeader to SignedBody, which signs through SignES256.
 * Small helpers at the end normalize names, derive identifiers, map revocation reasons and convert
 * challenge sets to and from text. The functions share no state except OpenSSL's per-thread error
 * queue.
 */
#include "src/ca/acme/wire.h"
#include "src/base/encoding.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "src/base/ids.h"
#include "src/base/strings.h"

namespace tarnwick::ca::acme {
namespace {

// The OpenSSL error queue's latest entry as text, the queue cleared.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string out(what);
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  // Entries left in the queue would otherwise show up in the message of a later, unrelated
  // failure.
  ERR_clear_error();
  return out;
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Writes a number as exactly 32 big-endian bytes, padding on the left, so a 31-byte value gains
// one leading zero byte. JWK coordinates and ES256 signatures need this fixed width. A number that
// does not fit gives an empty string, which callers treat as failure.
std::string bnPad32(const BIGNUM* b) {
  std::string out(32, '\0');
  if (BN_num_bytes(b) > 32 ||
      BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    return {};
  return out;
}

}  // namespace

std::string Base64URL(std::string_view in) {
  return base::Base64Encode(in, base::Base64Form::kRawURL);
}

std::optional<std::string> DecodeBase64URL(std::string_view in) {
  auto out = base::Base64Decode(in, base::Base64Form::kRawURL);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<PemBlock> FirstPEM(std::string_view text) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
  // larger input must be refused before the cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<PemBlock> out;
  // PEM_read_bio skips text ahead of the first BEGIN line. The bytes are copied because the
  // buffers belong to OpenSSL and are freed just below; on failure the pointers are still null,
  // which OPENSSL_free accepts.
  if (ok == 1) out = PemBlock{name, std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Text without a PEM block is an ordinary outcome here, so its error must not linger for the
  // next sslError call.
  ERR_clear_error();
  return out;
}

base::Result<Key> GenerateAccountKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return base::Error(sslError("generate ACME account key"));
  return Key(k, PKeyFree{});
}

base::Result<std::string> EncodeAccountKey(const Key& key) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself. It holds the private key, so it is wiped
  // as it is freed, and the copy in body is wiped on both paths below.
  int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return base::Error(sslError("encode ACME account key"));
  std::string body(reinterpret_cast<char*>(der), n);
  OPENSSL_clear_free(der, n);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio(bio.get(), "EC PRIVATE KEY", "",
                            reinterpret_cast<const unsigned char*>(body.data()),
                            static_cast<long>(body.size())) <= 0) {
    OPENSSL_cleanse(body.data(), body.size());
    return base::Error(sslError("encode ACME account key"));
  }
  OPENSSL_cleanse(body.data(), body.size());
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // destroyed.
  long len = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, len);
}

// Reads the first PEM block as an EC private key and accepts only P-256. The block's label is not
// checked; the DER content decides. When no block is found, invalid_text becomes the whole error
// message, letting the caller choose the wording.
base::Result<Key> ParseAccountKey(std::string_view pem_text, std::string_view invalid_text) {
  auto block = FirstPEM(pem_text);
  if (!block) return base::Error(std::string(invalid_text));
  // d2i_PrivateKey advances the pointer it is given, so a separate one is used and the start of
  // the buffer remains available for wiping.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(block->der.size()));
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!k) return base::Error(sslError("x509: failed to parse EC private key"));
  // Ownership is taken before the curve check so that the early return below also frees the key.
  Key key(k, PKeyFree{});
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(k, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    return base::Error("ACME account key is not a P-256 key");
  }
  return key;
}

base::Result<std::pair<std::string, std::string>> PublicXY(const Key& key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // The first coordinate may have been allocated before the second failed; BN_free ignores null,
    // so both can be freed unconditionally.
    BN_free(x);
    BN_free(y);
    return base::Error(sslError("read ACME account public key"));
  }
  BN bx(x), by(y);
  std::string xs = bnPad32(x), ys = bnPad32(y);
  if (xs.empty() || ys.empty()) return base::Error("ACME account key is not a P-256 key");
  return std::make_pair(xs, ys);
}

base::Result<std::string> JWKJSON(const Key& key) {
  TW_TRY(auto xy, PublicXY(key));
  // The thumbprint hashes this exact text, so the members must stay in alphabetical order with no
  // whitespace (RFC 7638). Reordering them would change the thumbprint and every key authorization
  // built from it. Each 32-byte coordinate encodes to 43 characters.
  return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64URL(xy.first) + "\",\"y\":\"" +
         Base64URL(xy.second) + "\"}";
}

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

base::Result<std::string> Thumbprint(const Key& key) {
  TW_TRY(auto jwk, JWKJSON(key));
  return Base64URL(SHA256(jwk));
}

base::Result<std::string> KeyAuthorization(std::string_view token, const Key& key) {
  TW_TRY(auto tp, Thumbprint(key));
  return std::string(token) + "." + tp;
}

// Returns the signature as r followed by s, 32 bytes each, as JWS requires for ES256. OpenSSL
// produces a DER structure of varying length, which is unpacked and padded here.
base::Result<std::string> SignES256(const Key& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return base::Error(sslError("sign ACME request"));
  std::string der(len, '\0');
  // The first call only reported the maximum size. This one sets len to the actual length, often
  // less, so the DER is parsed with len and not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Error(sslError("sign ACME request"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return base::Error(sslError("sign ACME request"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig, so they must be copied before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out = bnPad32(r) + bnPad32(s);
  ECDSA_SIG_free(sig);
  if (out.size() != 64) return base::Error("sign ACME request: signature is not P-256");
  return out;
}

// Does the reverse of SignES256: splits the 64 bytes into r and s and rebuilds the DER form that
// EVP_DigestVerify expects. Malformed input and OpenSSL failures both give false, the same as a
// signature that does not match.
bool VerifyES256(const Key& key, std::string_view input, std::string_view sig64) {
  if (sig64.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig64.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig64.data()) + 32, 32, nullptr);
  // Once ECDSA_SIG_set0 succeeds, sig owns r and s and they must not be freed separately. If it
  // fails, they still belong to this function.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, n, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

base::Result<std::string> HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                 &n))
    return base::Error(sslError("compute external account binding MAC"));
  return std::string(reinterpret_cast<char*>(out), n);
}

base::Result<std::string> ProtectedHeader(const Key& key, std::string_view kid,
                                          std::string_view nonce, std::string_view url) {
  std::string out = "{\"alg\":\"ES256\",";
  // Without an account URL the header carries the full public key, as ACME requires when creating
  // an account; otherwise kid identifies the account. The two are mutually exclusive.
  if (kid.empty()) {
    TW_TRY(auto jwk, JWKJSON(key));
    out += "\"jwk\":" + jwk;
  } else {
    out += "\"kid\":" + base::json::Quoted(kid);
  }
  out += ",\"nonce\":" + base::json::Quoted(nonce);
  out += ",\"url\":" + base::json::Quoted(url) + "}";
  return out;
}

base::Result<std::string> SignedBody(const Key& key, std::string_view protected_json,
                                     std::string_view payload_json) {
  std::string prot = Base64URL(protected_json);
  std::string payload = Base64URL(payload_json);
  // The signature covers the encoded strings joined by a dot, so the same prot and payload must go
  // into the body; encoding different text again would invalidate it. The base64url alphabet needs
  // no JSON escaping.
  TW_TRY(auto sig, SignES256(key, prot + "." + payload));
  return "{\"payload\":\"" + payload + "\",\"protected\":\"" + prot + "\",\"signature\":\"" +
         Base64URL(sig) + "\"}";
}

// Builds the inner JWS that ties a new account to one the CA already knows. Its payload is the
// account's public key, and it is authenticated with the CA-issued HMAC key, not signed with the
// account key. Unlike the outer request, it has no nonce.
base::Result<std::string> ExternalAccountBinding(std::string_view new_account_url,
                                                 std::string_view kid, std::string_view hmac_text,
                                                 const Key& key) {
  TW_TRY(auto jwk, JWKJSON(key));
  std::string prot = "{\"alg\":\"HS256\",\"kid\":" + base::json::Quoted(kid) +
                     ",\"url\":" + base::json::Quoted(new_account_url) + "}";
  std::string_view trimmed = base::TrimSpace(hmac_text);
  auto decoded = DecodeBase64URL(trimmed);
  // A MAC key that does not decode as base64url is used as its literal bytes. Text that happens to
  // decode is always taken as encoded.
  std::string mac_key = decoded ? *decoded : std::string(trimmed);
  std::string p64 = Base64URL(prot), j64 = Base64URL(jwk);
  TW_TRY(auto mac, HMACSHA256(mac_key, p64 + "." + j64));
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
  return "{\"payload\":\"" + j64 + "\",\"protected\":\"" + p64 + "\",\"signature\":\"" +
         Base64URL(mac) + "\"}";
}

std::vector<std::string> uniqueNames(std::string_view common_name,
                                     const std::vector<std::string>& sans) {
  std::vector<std::string> out;
  auto add = [&](std::string_view n) {
    std::string v = base::ToLower(base::TrimSpace(n));
    if (v.empty()) return;
    for (const auto& o : out)
      if (o == v) return;
    out.push_back(std::move(v));
  };
  add(common_name);
  for (const auto& s : sans) add(s);
  return out;
}

std::string idFor(std::string_view order_url) {
  // Twelve bytes of the digest become 24 hex characters, so the same order URL maps to the same
  // identifier.
  return base::HexEncode(SHA256(order_url).substr(0, 12));
}

// Maps a reason name to its X.509 CRL reason code, ignoring case and surrounding space.
// Unrecognized text gives 0, unspecified, instead of an error.
int acmeRevocationReason(std::string_view reason) {
  std::string r = base::ToLower(base::TrimSpace(reason));
  if (r == "keycompromise" || r == "key_compromise") return 1;
  if (r == "affiliationchanged" || r == "affiliation_changed") return 3;
  if (r == "superseded") return 4;
  if (r == "cessationofoperation" || r == "cessation_of_operation") return 5;
  return 0;
}

std::optional<std::map<std::string, std::string>> ParseChallenges(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::nullopt;
  std::map<std::string, std::string> members;  // "null" reads as an empty set
  if (!base::json::Decode(*parsed, members, base::json::DecodeOptions{false})) return std::nullopt;
  return members;
}

std::string EncodeChallenges(const std::map<std::string, std::string>& members) {
  std::string out = base::json::Encode(members);
  out.push_back('\n');
  return out;
}

}  // namespace tarnwick::ca::acme
