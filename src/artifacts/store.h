// The certificate artifact store: one directory per common name under the artifact root holding
// "certificate.pem" and, when the system generated the key, "private-key.pem" and "request.csr".
// Every check (the leaf against the key or CSR, the leaf covering the common name) is made before
// anything is written, so a bad download never touches the files of an earlier issuance. Each
// file is replaced atomically; a failure never leaves a temporary file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/keymaterial/x509.h"

namespace tarnwick::artifacts {

inline constexpr const char* kCertificateFile = "certificate.pem";
inline constexpr const char* kPrivateKeyFile = "private-key.pem";
inline constexpr const char* kCSRFile = "request.csr";
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kCertificateMode = 0644;
inline constexpr mode_t kPrivateKeyMode = 0600;
inline constexpr mode_t kCSRMode = 0644;
// Temporary files are named this prefix followed by a random suffix.
inline constexpr const char* kTempPrefix = ".artifact-";

// What a write stored.
struct Written {
  std::string CertificatePath;
  std::string PrivateKeyPath;  // empty for WriteCertificateForCSR
  std::string CSRPath;         // empty for WriteCertificateForCSR
  keymaterial::Certificate Leaf;
};

// The directory name of a common name: every "*" written as "wildcard".
std::string DirectoryName(std::string_view common_name);

// Lexical clean of a slash-separated path: doubled separators, "." and ".." resolved.
std::string CleanPath(std::string_view path);

// A plain value; copies share nothing but the root. Takes no lock of its own in memory; writes
// for one common name are serialised across tasks and processes by a lock on its directory.
struct Store {
  std::string Root;  // absolute path of the artifact root

  // Stores a certificate for a key and CSR that the system generated.
  base::Result<Written> Write(std::string_view common_name, std::string_view certificate_pem,
                              std::string_view private_key_pem, std::string_view csr_pem) const;
  // Stores a certificate for a CSR that the caller supplied (no key, no CSR stored); a private
  // key left in the directory by an earlier issuance is removed.
  base::Result<Written> WriteCertificateForCSR(std::string_view common_name,
                                               std::string_view certificate_pem,
                                               std::string_view csr_pem) const;

  // The directory of a common name, or an error when the name would leave the root ("/",
  // NUL, "." or "..", or empty).
  base::Result<std::string> Directory(std::string_view common_name) const;
};

// Whether the first certificate of one file belongs to the private key (PKCS#1 or PKCS#8 PEM)
// of the other; checked before a deployment hands the two on together.
base::Status CheckKeyPair(const std::string& certificate_path, const std::string& private_key_path);

}  // namespace tarnwick::artifacts
