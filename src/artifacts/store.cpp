#include "src/artifacts/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/openssl.h"
#include "src/keymaterial/pem.h"

namespace tarnwick::artifacts {
namespace km = keymaterial;

namespace {

int NoPassword(char*, int, int, void*) { return -1; }

base::Status CheckRoot(const std::string& root) {
  if (root.empty() || root[0] != '/') return base::Invalid("artifact root must be absolute");
  return {};
}

// The first PEM block must be a certificate, parsed as X.509.
base::Result<km::Certificate> ParseLeaf(std::string_view certificate_pem) {
  auto block = km::DecodeFirstPEM(certificate_pem);
  if (!block || block->Type != km::kPEMTypeCertificate) {
    return base::Invalid("download did not contain a PEM certificate");
  }
  return km::ParseCertificate(block->Bytes);
}

base::Result<km::Certificate> parseAndMatch(std::string_view certificate_pem,
                                            std::string_view private_key_pem) {
  TW_TRY(km::Certificate leaf, ParseLeaf(certificate_pem));
  auto block = km::DecodeFirstPEM(private_key_pem);
  if (!block) return base::Invalid("private key is not PEM");
  TW_TRY(km::PKeyPtr key, km::ParsePKCS1PrivateKey(block->Bytes));
  if (!km::RSAPublicKeysEqual(leaf.PublicKey.get(), key.get())) {
    return base::Invalid("issued certificate does not match generated private key");
  }
  return leaf;
}

base::Status CheckCoverage(const km::Certificate& leaf, std::string_view common_name) {
  auto st = km::VerifyHostname(leaf, common_name);
  if (!st)
    return base::wrap("issued certificate does not cover common name", std::move(st).error());
  return {};
}

// A file written to a temporary beside its target, waiting to be renamed over it.
struct Staged {
  std::string tmp;
  std::string path;
};

// Steps 1 to 5 of an atomic replacement: temporary created exclusively, mode set before any
// byte is written, data written, flushed and closed. On failure nothing is left behind.
base::Result<Staged> Stage(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/" + kTempPrefix + base::RandomHex(8);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return base::PathError("open", tmp, errno);
  }
  if (fd < 0) return base::PathError("open", tmp, EEXIST);
  auto fail = [&](base::Error e) -> base::Result<Staged> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(base::PathError("chmod", tmp, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathError("write", tmp, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (base::FileSyscallsInUse().fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(base::PathError("close", tmp, errno));
  return Staged{tmp, path};
}

// Step 6: the rename; the temporary is removed when it fails.
base::Status Install(const Staged& s) {
  if (base::FileSyscallsInUse().rename(s.tmp.c_str(), s.path.c_str()) != 0) {
    int e = errno;
    ::unlink(s.tmp.c_str());
    return base::Error("install artifact: rename " + s.tmp + " " + s.path + ": " +
                       base::SysErrorText(e));
  }
  return {};
}

// Writes a set of files into one directory: every file is staged first, then all are renamed in
// order, so a failure while writing (disk full, say) leaves every earlier file as it was. An
// exclusive lock on the directory keeps two issuances for the same name (in this process or in
// the issuance tool) from mixing their files. The files of `remove` are deleted, under the same
// lock, once every new file is in place.
// Two common names can map to one directory ("*.a.example" and "wildcard.a.example"). A
// certificate already there that does not name `common_name` belongs to the other one, and
// overwriting it would silently replace that name's key and certificate. A file that cannot be
// read as a certificate names nobody and may be replaced.
base::Status CheckDirectoryOwner(const std::string& dir, std::string_view common_name) {
  auto existing = base::ReadFile(dir + "/" + kCertificateFile, 16u << 20);
  if (!existing) return {};
  auto leaf = ParseLeaf(*existing);
  if (!leaf) return {};
  std::vector<std::string> names = leaf->DNSNames;
  if (names.empty() && !leaf->CommonName.empty()) names.push_back(leaf->CommonName);
  if (names.empty()) return {};
  for (const auto& n : names)
    if (base::EqualFold(n, common_name)) return {};
  return base::Error("artifact directory " + dir + " holds the certificate of " +
                         base::Join(names, ", ") + ", not " + std::string(common_name) +
                         "; refusing to overwrite another name's key and certificate",
                     base::ErrorKind::kConflict);
}

base::Status WriteSet(
    const std::string& dir, std::string_view common_name,
    const std::vector<std::pair<std::string, std::pair<std::string_view, mode_t>>>& files,
    const std::vector<std::string>& remove, bool check_owner = true) {
  TW_CHECK(base::MakeDirs(dir, kDirMode));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::PathError("open", dir, errno);
  while (::flock(dfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(dfd);
      return base::PathError("lock", dir, e);
    }
  }
  // Under the lock no other writer has a temporary here: any left is from a crash.
  base::RemoveStaleTemporaries(dir, kTempPrefix);
  std::vector<Staged> staged;
  base::Status st = check_owner ? CheckDirectoryOwner(dir, common_name) : base::Status{};
  for (const auto& [path, content] : files) {
    if (!st) break;
    auto s = Stage(path, content.first, content.second);
    if (!s) {
      st = std::move(s).error();
      break;
    }
    staged.push_back(std::move(*s));
  }
  size_t installed = 0;
  if (st) {
    for (; installed < staged.size(); ++installed) {
      st = Install(staged[installed]);
      if (!st) {
        ++installed;  // Install removed its own temporary
        break;
      }
    }
  }
  for (size_t i = installed; i < staged.size(); ++i) ::unlink(staged[i].tmp.c_str());
  for (const auto& path : remove) {
    if (!st) break;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) st = base::PathError("remove", path, errno);
  }
  if (st) st = base::SyncDir(dir);
  ::close(dfd);  // releases the lock
  return st;
}

}  // namespace

std::string DirectoryName(std::string_view common_name) {
  std::string out;
  out.reserve(common_name.size() + 8);
  for (char c : common_name) {
    if (c == '*')
      out += "wildcard";
    else
      out.push_back(c);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

base::Result<std::string> Store::Directory(std::string_view common_name) const {
  TW_CHECK(CheckRoot(Root));
  std::string name = DirectoryName(common_name);
  // The name becomes one directory directly under the root, whoever calls: nothing may lead
  // outside it (or onto the root itself).
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Invalid("invalid common name " + base::GoQuote(common_name) +
                         " for the artifact directory");
  }
  return CleanPath(Root + "/" + name);
}

base::Result<std::string> Store::RecordDirectory(std::string_view common_name,
                                                 const model::ArtifactOwner& owner) const {
  TW_TRY(std::string dir, Directory(common_name));
  // Always the record's own, also for a record that holds the common name's files from before
  // records had directories of their own: the issuance tool and the vendor worker write there,
  // and would replace that record's certificate and key.
  const std::string& id = owner.record_id;
  bool element = !id.empty() && id[0] != '.';
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) element = false;
  }
  if (!element)
    return base::Invalid("invalid record id " + base::GoQuote(id) + " for the artifact directory");
  return dir + "/" + id;
}

namespace {

// The certificate last deployed to the record's target, when the record knows one and it can be
// found: at the record's certificate, or at the copy kept of it beside that certificate.
std::optional<StoredCertificate> DeployedCertificate(const model::ArtifactOwner* owner) {
  if (!owner || owner->deployed_certificate_serial.empty() || owner->certificate_path.empty())
    return std::nullopt;
  const std::string& serial = owner->deployed_certificate_serial;
  for (const std::string& path :
       {owner->certificate_path, DeployedCopyPath(owner->certificate_path, serial)}) {
    auto held = ReadCertificate(path);
    if (held && held->serial == serial) return std::move(*held);
  }
  return std::nullopt;
}

// The three files of a pending order in `dir`.
std::vector<std::string> PendingFiles(const std::string& dir) {
  return {dir + "/" + kPendingKeyFile, dir + "/" + kPendingCSRFile, dir + "/" + kPendingOrderFile};
}

// "pending-order.json": what the connector needs, and the names asked for.
struct PendingRecord {
  std::string provider;
  std::string order;
  std::string job_id;
  std::string common_name;
  std::vector<std::string> sans;
};
TW_JSON(PendingRecord, TW_M(provider), TW_M(order), TW_M(job_id), TW_M(common_name), TW_M(sans))

// The kept copies of deployed certificates in `dir` other than `keep`.
std::vector<std::string> OtherDeployedCopies(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!base::HasPrefix(name, kDeployedPrefix) || !base::HasSuffix(name, ".pem")) continue;
    std::string path = dir + "/" + std::string(name);
    if (path != keep) out.push_back(std::move(path));
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Where the files go, and what comes with them for a record: the copy of the certificate that
// its target still serves, and the removal of older such copies.
struct Store::Placement {
  std::string dir;
  std::optional<StoredCertificate> deployed;
  std::string deployed_path;
  std::vector<std::string> remove;
};

base::Result<Store::Placement> Store::Place(std::string_view common_name,
                                            const model::ArtifactOwner* owner) const {
  Placement p;
  if (!owner) {
    TW_TRY(p.dir, Directory(common_name));
    return p;
  }
  TW_TRY(p.dir, RecordDirectory(common_name, *owner));
  p.deployed = DeployedCertificate(owner);
  if (p.deployed)
    p.deployed_path = DeployedCopyPath(p.dir + "/" + kCertificateFile, p.deployed->serial);
  p.remove = OtherDeployedCopies(p.dir, p.deployed_path);
  // The order whose certificate this is, or one that will never give any: done with either way.
  for (auto& f : PendingFiles(p.dir)) p.remove.push_back(std::move(f));
  return p;
}

base::Status Store::KeepPendingOrder(std::string_view common_name,
                                     const model::ArtifactOwner& owner,
                                     const PendingOrder& pending) const {
  TW_TRY(std::string dir, RecordDirectory(common_name, owner));
  const std::string record = base::json::Encode(PendingRecord{
      pending.provider, pending.order, pending.job_id, pending.common_name, pending.sans});
  const auto files = PendingFiles(dir);
  // The order last: its file is what says that an order is pending, and it is renamed into
  // place only once the key and CSR are.
  return WriteSet(dir, common_name,
                  {{files[0], {pending.private_key_pem, kPrivateKeyMode}},
                   {files[1], {pending.csr_pem, kCSRMode}},
                   {files[2], {record, kPrivateKeyMode}}},
                  {}, /*check_owner=*/false);
}

std::optional<PendingOrder> Store::PendingOrderOf(std::string_view common_name,
                                                  const model::ArtifactOwner& owner) const {
  auto dir = RecordDirectory(common_name, owner);
  if (!dir) return std::nullopt;
  const auto files = PendingFiles(*dir);
  auto record_text = base::ReadFile(files[2], 1 << 20);
  if (!record_text) return std::nullopt;
  auto record = base::json::DecodeLenient<PendingRecord>(*record_text);
  auto key_pem = base::ReadFile(files[0], 1 << 20);
  auto csr_pem = base::ReadFile(files[1], 1 << 20);
  if (!record || record->order.empty() || !key_pem || !csr_pem) return std::nullopt;
  // Only a key that is the CSR's, as the engine made them.
  auto block = km::DecodeFirstPEM(*key_pem);
  if (!block) return std::nullopt;
  auto key = km::ParsePKCS1PrivateKey(block->Bytes);
  auto csr = km::ParseCSR(*csr_pem);
  if (!key || !csr || !km::RSAPublicKeysEqual(csr->PublicKey.get(), key->get()))
    return std::nullopt;
  return PendingOrder{record->provider,    record->order,           record->job_id,
                      record->common_name, std::move(record->sans), std::move(*key_pem),
                      std::move(*csr_pem)};
}

base::Status Store::DropPendingOrder(std::string_view common_name,
                                     const model::ArtifactOwner& owner) const {
  TW_TRY(std::string dir, RecordDirectory(common_name, owner));
  if (!base::FileExists(dir)) return {};
  return WriteSet(dir, common_name, {}, PendingFiles(dir), /*check_owner=*/false);
}

base::Result<Written> Store::Write(std::string_view common_name, std::string_view certificate_pem,
                                   std::string_view private_key_pem, std::string_view csr_pem,
                                   const model::ArtifactOwner* owner) const {
  TW_CHECK(CheckRoot(Root));
  TW_TRY(Placement place, Place(common_name, owner));
  TW_TRY(km::Certificate leaf, parseAndMatch(certificate_pem, private_key_pem));
  TW_CHECK(CheckCoverage(leaf, common_name));

  const std::string& dir = place.dir;
  Written out;
  out.CertificatePath = dir + "/" + kCertificateFile;
  out.PrivateKeyPath = dir + "/" + kPrivateKeyFile;
  out.CSRPath = dir + "/" + kCSRFile;
  std::vector<std::pair<std::string, std::pair<std::string_view, mode_t>>> files = {
      {out.CertificatePath, {certificate_pem, kCertificateMode}},
      {out.PrivateKeyPath, {private_key_pem, kPrivateKeyMode}},
      {out.CSRPath, {csr_pem, kCSRMode}}};
  if (place.deployed)
    files.push_back({place.deployed_path, {place.deployed->pem, kCertificateMode}});
  TW_CHECK(WriteSet(dir, common_name, files, place.remove));
  out.Leaf = std::move(leaf);
  return out;
}

base::Result<Written> Store::WriteCertificateForCSR(std::string_view common_name,
                                                    std::string_view certificate_pem,
                                                    std::string_view csr_pem,
                                                    const model::ArtifactOwner* owner) const {
  TW_CHECK(CheckRoot(Root));
  TW_TRY(Placement place, Place(common_name, owner));
  TW_TRY(km::Certificate leaf, ParseLeaf(certificate_pem));
  auto block = km::DecodeFirstPEM(csr_pem);
  if (!block || block->Type != km::kPEMTypeCSR) return base::Invalid("CSR is not valid PEM");
  auto csr = km::ParseCSR(csr_pem);
  if (!csr) return base::Invalid("CSR signature is invalid");
  if (!km::RSAPublicKeysEqual(leaf.PublicKey.get(), csr->PublicKey.get())) {
    return base::Invalid("issued certificate does not match vendor CSR");
  }
  TW_CHECK(CheckCoverage(leaf, common_name));

  const std::string& dir = place.dir;
  Written out;
  out.CertificatePath = dir + "/" + kCertificateFile;
  std::vector<std::pair<std::string, std::pair<std::string_view, mode_t>>> files = {
      {out.CertificatePath, {certificate_pem, kCertificateMode}}};
  if (place.deployed)
    files.push_back({place.deployed_path, {place.deployed->pem, kCertificateMode}});
  // A key left by an earlier issuance of this name belongs to the old certificate: removed, so
  // nothing can later pair it with this one.
  std::vector<std::string> remove = place.remove;
  remove.push_back(dir + "/" + kPrivateKeyFile);
  TW_CHECK(WriteSet(dir, common_name, files, remove));
  out.Leaf = std::move(leaf);
  return out;
}

std::string SerialHex(const km::Certificate& leaf) {
  if (!leaf.Cert) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.Cert.get()), nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return "";
  std::string out = base::ToLower(hex);
  OPENSSL_free(hex);
  const size_t digits = out.find_first_not_of("0");
  return digits == std::string::npos ? "0" : out.substr(digits);
}

base::Result<StoredCertificate> ReadCertificate(const std::string& path) {
  StoredCertificate out;
  TW_TRY(out.pem, base::ReadFile(path, 16u << 20));
  TW_TRY(out.leaf, ParseLeaf(out.pem));
  out.serial = SerialHex(out.leaf);
  return out;
}

std::string DeployedCopyPath(std::string_view certificate_path, std::string_view serial) {
  return base::DirName(certificate_path) + "/" + kDeployedPrefix + std::string(serial) + ".pem";
}

base::Status CheckKeyPair(const std::string& certificate_path,
                          const std::string& private_key_path) {
  TW_TRY(std::string cert_pem, base::ReadFile(certificate_path, 1 << 20));
  TW_TRY(std::string key_pem, base::ReadFile(private_key_path, 1 << 20));
  auto cert = ParseLeaf(cert_pem);
  if (!cert) return base::Invalid("certificate artifact is not a PEM certificate");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (!bio) return km::OpenSSLError("read private key artifact");
  // No password callback: an encrypted key is refused rather than prompted for.
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!raw) return base::Invalid("private key artifact is not a PEM private key");
  km::PKeyPtr key = km::OwnPKey(raw);
  if (EVP_PKEY_eq(cert->PublicKey.get(), key.get()) != 1) {
    return base::Invalid("certificate artifact " + certificate_path +
                         " does not match private key artifact " + private_key_path);
  }
  return {};
}

}  // namespace tarnwick::artifacts
