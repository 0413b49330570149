// Private keys and certificate signing requests: the RSA-4096 key and PKCS#10 CSR of an issuance,
// and the check of a CSR that arrives from elsewhere. Holds no state; safe to call from any
// number of tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/keymaterial/openssl.h"

namespace tarnwick::keymaterial {

inline constexpr int kRSABits = 4096;
// The smallest RSA key that a CSR from elsewhere may hold.
inline constexpr int kMinCSRRSABits = 2048;
inline constexpr const char* kPEMTypeRSAPrivateKey = "RSA PRIVATE KEY";
inline constexpr const char* kPEMTypeCSR = "CERTIFICATE REQUEST";
inline constexpr const char* kPEMTypeCertificate = "CERTIFICATE";
// The longest CSR text ParseCSR reads; real ones are a few kilobytes.
inline constexpr size_t kMaxCSRBytes = 1 << 20;

// What GenerateSubject puts into the CSR.
struct SubjectInput {
  std::string CommonName;  // required; used exactly as given
  std::string Email;       // trimmed; when anything is left, one e-mail SAN
  std::string Organisation;
  std::string OrganisationalUnit;
  std::string Locality;
  std::string Province;
  std::string Country;
  std::vector<std::string> SANs;  // further DNS names
};

struct GeneratedKey {
  PKeyPtr Key;         // the new RSA key pair
  std::string KeyPEM;  // one "RSA PRIVATE KEY" block (PKCS#1, unencrypted)
  std::string CSRPEM;  // one "CERTIFICATE REQUEST" block (PKCS#10)
};

// A parsed and signature-checked CSR.
struct CSR {
  X509ReqPtr Request;
  std::string CommonName;  // the subject's common name (the last one, if several)
  std::vector<std::string> DNSNames;
  std::vector<std::string> EmailAddresses;
  PKeyPtr PublicKey;  // may be null for a key type OpenSSL does not know
  std::string Raw;    // the DER encoding
};

// A new RSA-4096 key (exponent 65537) and a CSR signed with it by SHA-256 with RSA (PKCS#1 v1.5).
// The prime search stops once `until` is done ("generate RSA key: context deadline exceeded").
base::Result<GeneratedKey> GenerateSubject(const SubjectInput& in,
                                           const base::Context& until = {});
// GenerateSubject with only the common name and the SANs.
base::Result<GeneratedKey> Generate(const std::string& common_name,
                                    const std::vector<std::string>& sans,
                                    const base::Context& until = {});

// Reads the first PEM block, which must be exactly "CERTIFICATE REQUEST" ("CSR is not valid
// PEM"), parses it as PKCS#10 and checks its self-signature ("CSR signature is invalid").
base::Result<CSR> ParseCSR(std::string_view pem);

// Whether a certificate issued for this CSR can be kept: the artifact store ties a downloaded
// certificate to a caller's CSR by its RSA key, so a CSR with any other kind of key (ECDSA,
// EdDSA, RSA-PSS) is refused, and so is an RSA key under kMinCSRRSABits. Checked before any
// certificate authority is asked, so no certificate is issued only to be thrown away.
base::Status CheckCSRKey(const CSR& csr);

// Parses the DER of a PKCS#1 RSAPrivateKey (only that structure: no PKCS#8, no other key type).
base::Result<PKeyPtr> ParsePKCS1PrivateKey(std::string_view der);

// The CSR's DNS names: the common name followed by the SANs, each trimmed and lower-cased, empty
// and repeated entries skipped, in order of first appearance.
std::vector<std::string> UniqueNames(std::string_view common_name,
                                     const std::vector<std::string>& sans);

}  // namespace tarnwick::keymaterial
