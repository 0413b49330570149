// X.509 certificates as the artifact store and the live check read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/keymaterial/openssl.h"

namespace tarnwick::keymaterial {

struct Certificate {
  X509Ptr Cert;
  std::string CommonName;  // the subject's common name attribute (last one), if any
  std::vector<std::string>
      DNSNames;  // the DNS subject alternative names, in the certificate's order
  bool HasSANExtension = false;
  base::Time NotBefore;
  base::Time NotAfter;
  PKeyPtr PublicKey;  // may be null for a key type OpenSSL does not know
  std::string Raw;    // the DER encoding
};

// Parses one DER certificate; trailing bytes are refused. Errors read "x509: <reason>".
base::Result<Certificate> ParseCertificate(std::string_view der);

// Host-name verification of `host` against the certificate's DNS names (RFC 6125; the subject's
// common name is not consulted): case-insensitive; a "*" as the whole left-most label of an
// entry matches exactly one label of an ordinary host name; a host name that is itself a
// wildcard ("*.example.com") is covered only by an identical entry. The error explains, e.g.
// "x509: certificate is valid for a.example, b.example, not c.example".
base::Status VerifyHostname(const Certificate& cert, std::string_view host);

// Whether both keys are RSA public keys with equal modulus and equal public exponent.
bool RSAPublicKeysEqual(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace tarnwick::keymaterial
