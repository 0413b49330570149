// The certificate artifact store: one directory per common name under the artifact root holding
// "certificate.pem" and, when the system generated the key, "private-key.pem" and "request.csr".
// That is where the issuance tool and the vendor worker write. An inventory record's files go to
// a directory of its own inside it, "<common name>/<record id>", so that two records of one
// common name (the same site on two targets, a record made again for a name) never share a
// certificate or key, and nothing but the record writes them. A record stored before records
// had directories of their own, whose files are the common name's, moves into its own at its
// next issuance (the certificate its target serves is kept there too, see Write); the files it
// leaves behind are the tool's and the worker's to replace.
// Every check (the leaf against the key or CSR, the leaf covering the common name) is made before
// anything is written, so a bad download never touches the files of an earlier issuance. Each
// file is replaced atomically; a failure never leaves a temporary file behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/keymaterial/x509.h"
#include "src/model/issuance.h"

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
// The kept copy of the certificate last deployed to a record's target is named this prefix, its
// serial and ".pem", beside the record's certificate (see DeployedCopyPath).
inline constexpr const char* kDeployedPrefix = "deployed-";

// An issuance for an inventory record keeps its order here from right before the authority is
// asked to issue until the certificate is stored: the key (mode 0600, never where the record's
// present key lies) and CSR it was asked for, and what its connector needs to take the order up
// again, in the record's own directory.
inline constexpr const char* kPendingKeyFile = "pending-private-key.pem";
inline constexpr const char* kPendingCSRFile = "pending-request.csr";
inline constexpr const char* kPendingOrderFile = "pending-order.json";

// An order that an issuance placed and whose authority may issue its certificate.
struct PendingOrder {
  std::string provider;  // the connector asked
  std::string order;     // what the connector's Resume takes
  std::string job_id;
  // The request's names as it gave them: an order for other names is not taken up.
  std::string common_name;
  std::vector<std::string> sans;
  std::string private_key_pem;  // PKCS#1
  std::string csr_pem;
};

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

// The serial number of a certificate in lower-case hexadecimal without leading zeros, as
// certificate authorities print it.
std::string SerialHex(const keymaterial::Certificate& leaf);

// The leaf of a certificate file (its first PEM block) with its text.
struct StoredCertificate {
  std::string pem;
  std::string serial;
  keymaterial::Certificate leaf;
};
base::Result<StoredCertificate> ReadCertificate(const std::string& path);

// Where the copy of a deployed certificate with this serial is kept when the record's
// certificate is at `certificate_path`: in the same directory.
std::string DeployedCopyPath(std::string_view certificate_path, std::string_view serial);

// A plain value; copies share nothing but the root. Takes no lock of its own in memory; writes
// for one common name are serialised across tasks and processes by a lock on its directory.
struct Store {
  std::string Root;  // absolute path of the artifact root

  // Stores a certificate for a key and CSR that the system generated: in the directory of the
  // common name, or for an inventory record (`owner`) in RecordDirectory. For a record whose
  // target was last given another certificate than the one being replaced, that certificate is
  // kept beside the new one (DeployedCopyPath) until the record names another. A record's
  // pending order goes with the write.
  base::Result<Written> Write(std::string_view common_name, std::string_view certificate_pem,
                              std::string_view private_key_pem, std::string_view csr_pem,
                              const model::ArtifactOwner* owner = nullptr) const;
  // Stores a certificate for a CSR that the caller supplied (no key, no CSR stored); a private
  // key left in the directory by an earlier issuance is removed. `owner` as for Write.
  base::Result<Written> WriteCertificateForCSR(std::string_view common_name,
                                               std::string_view certificate_pem,
                                               std::string_view csr_pem,
                                               const model::ArtifactOwner* owner = nullptr) const;

  // Where the files of the record's next issuance go: "<directory of the common name>/<record
  // id>". An id that is not one path element is refused.
  base::Result<std::string> RecordDirectory(std::string_view common_name,
                                            const model::ArtifactOwner& owner) const;

  // Keeps the record's pending order, its files flushed, before the authority is asked to issue.
  base::Status KeepPendingOrder(std::string_view common_name, const model::ArtifactOwner& owner,
                                const PendingOrder& pending) const;
  // The record's pending order, when its files are there and whole and the key is the CSR's.
  std::optional<PendingOrder> PendingOrderOf(std::string_view common_name,
                                             const model::ArtifactOwner& owner) const;
  // Removes the record's pending order (nothing to remove is no error).
  base::Status DropPendingOrder(std::string_view common_name,
                                const model::ArtifactOwner& owner) const;

 private:
  struct Placement;
  base::Result<Placement> Place(std::string_view common_name,
                                const model::ArtifactOwner* owner) const;

 public:
  // The directory of a common name, or an error when the name would leave the root ("/",
  // NUL, "." or "..", or empty).
  base::Result<std::string> Directory(std::string_view common_name) const;
};

// Whether the first certificate of one file belongs to the private key (PKCS#1 or PKCS#8 PEM)
// of the other; checked before a deployment hands the two on together.
base::Status CheckKeyPair(const std::string& certificate_path, const std::string& private_key_path);

}  // namespace tarnwick::artifacts
