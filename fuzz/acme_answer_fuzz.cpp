// The ACME answer decoders, the challenge file parser, base64url, PEM and the account key parser
// must take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/ca/acme/wire.h"

using namespace tarnwick::ca::acme;
namespace base = tarnwick::base;

// Feeds the same bytes to each decoder in turn, so one input exercises them all. Refusal is an
// accepted outcome; std::abort marks a broken promise between two functions, which the fuzzer then
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  directory d;
  base::Discard(DecodeAnswer(in, d), "the answer may be refused or read; only a crash matters");
  order o;
  base::Discard(DecodeAnswer(in, o), "the answer may be refused or read; only a crash matters");
  authorization a;
  base::Discard(DecodeAnswer(in, a), "the answer may be refused or read; only a crash matters");
  account acct;
  base::Discard(DecodeAnswer(in, acct), "the answer may be refused or read; only a crash matters");
  storedOrder rec;
  base::Discard(DecodeAnswer(in, rec), "the answer may be refused or read; only a crash matters");
  if (auto m = ParseChallenges(in))
    base::Discard(EncodeChallenges(*m), "any parsed file encodes; only a crash matters");
  if (auto raw = DecodeBase64URL(in)) {
    // The decoded bytes are compared, not the text, so the check doesn't require the encoder to
    // reproduce the input's exact spelling.
    if (DecodeBase64URL(Base64URL(*raw)) != *raw) std::abort();
  }
  // The opposite direction has no condition: any bytes, including none, must survive encoding and
  // decoding.
  if (DecodeBase64URL(Base64URL(in)) != std::string(in)) std::abort();
  base::Discard(FirstPEM(in), "the bytes may hold a block or not; only a crash matters");
  if (auto key = ParseAccountKey(in, "invalid ACME account key")) {
    auto jwk = JWKJSON(*key);
    // A key the parser accepts must also be expressible as a JWK.
    if (!jwk) std::abort();
  }
  base::Discard(uniqueNames(in, {std::string(in)}), "any names are fine; only a crash matters");
  base::Discard(acmeRevocationReason(in),
                "any reason may be refused or read; only a crash matters");
  return 0;
}
