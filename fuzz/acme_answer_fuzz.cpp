// The ACME answer decoders, the challenge file parser, base64url, PEM and the account key parser
// must take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/ca/acme/wire.h"

using namespace tarnwick::ca::acme;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  directory d;
  (void)DecodeAnswer(in, d);
  order o;
  (void)DecodeAnswer(in, o);
  authorization a;
  (void)DecodeAnswer(in, a);
  account acct;
  (void)DecodeAnswer(in, acct);
  storedOrder rec;
  (void)DecodeAnswer(in, rec);
  if (auto m = ParseChallenges(in)) (void)EncodeChallenges(*m);
  if (auto raw = DecodeBase64URL(in)) {
    if (DecodeBase64URL(Base64URL(*raw)) != *raw) std::abort();
  }
  if (DecodeBase64URL(Base64URL(in)) != std::string(in)) std::abort();
  (void)FirstPEM(in);
  if (auto key = ParseAccountKey(in, "invalid ACME account key")) {
    auto jwk = JWKJSON(*key);
    if (!jwk) std::abort();
  }
  (void)uniqueNames(in, {std::string(in)});
  (void)acmeRevocationReason(in);
  return 0;
}
