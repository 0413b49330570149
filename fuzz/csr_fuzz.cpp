// The PEM, CSR, certificate and PKCS#1 key readers must refuse arbitrary bytes cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"

namespace base = tarnwick::base;
namespace km = tarnwick::keymaterial;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto csr = km::ParseCSR(text);
  if (csr.ok()) {
    // A CSR that parses has checked its own signature and has a key.
    if (!csr->PublicKey) __builtin_trap();
  }
  for (const auto& block : km::DecodeAllPEM(text, 8)) {
    // Encoding a block and reading it back gives the same block.
    auto again = km::DecodeFirstPEM(km::EncodePEM(block.Type, block.Bytes));
    if (block.Type.find('\n') == std::string::npos && (!again || again->Bytes != block.Bytes)) {
      __builtin_trap();
    }
    auto cert = km::ParseCertificate(block.Bytes);
    if (cert.ok())
      base::Discard(km::VerifyHostname(*cert, "a.example.com"),
                    "any certificate may match or not; only a crash matters");
    base::Discard(km::ParsePKCS1PrivateKey(block.Bytes),
                  "the block may be refused or read; only a crash matters");
  }
  // Raw DER straight into the parsers as well.
  base::Discard(km::ParseCertificate(text),
                "the bytes may be refused or read; only a crash matters");
  base::Discard(km::ParsePKCS1PrivateKey(text),
                "the bytes may be refused or read; only a crash matters");
  return 0;
}
