/*
 * Keeps deployment targets in a JSON file and guards what goes into it. Open checks the key and
 * prepares the files; after that, public operations take the mutex, load the list, and work on
 * that copy, with changes going back through save. Passwords pass through encrypt on the way in
 * and leave stored form only through decrypt, while List and Get hand out a reduced view. The
 * mutex is not recursive, so load and save leave locking to their callers, and a method that calls
 * a locking one must not hold it.
 */
#include "src/targets/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"
#include "src/config/paths.h"

namespace tarnwick::targets {

namespace {

// AES-256 takes a 32-byte key. A stored credential is nonce, ciphertext and tag in that order, and
// both encrypt and decrypt compute their offsets from these sizes, so changing the nonce or tag
// size makes existing values unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kEmptyFile = "{\"targets\":[]}\n";

// The target file: one object whose "targets" list keeps the order in which targets were added.
struct diskState {
  std::vector<Target> targets;
};
TW_JSON(diskState, TW_M(targets));

// Refusals of values that would otherwise reach Ansible's inventory as something else.
bool HasControl(std::string_view s) {
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // count as below 0x20, refusing accented letters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}
bool HasSpace(std::string_view s) {
  for (unsigned char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  return false;
}

// The platform an application needs, or empty for none.
std::string_view RequiredPlatform(std::string_view application) {
  // An application not listed here puts no condition on the platform, so a new one that needs a
  // certain platform must be added.
  if (application == "iis" || application == "iwmc" || application == "papercut" ||
      application == "launchpad")
    return "windows";
  if (application == "nginx" || application == "apache" || application == "moodle") return "linux";
  return {};
}

PublicTarget Public(const Target& t) {
  PublicTarget p;
  p.id = t.id;
  p.name = t.name;
  p.host = t.host;
  p.platform = t.platform;
  p.application = t.application;
  p.port = t.port;
  p.username = t.username;
  p.transport = t.transport;
  // Only whether a credential exists is passed on, never its encrypted text.
  p.credential_configured = !t.credential.empty();
  p.application_credential_configured = !t.application_credential.empty();
  p.health_status = t.health_status;
  p.health_message = t.health_message;
  p.last_health_check = t.last_health_check;
  p.last_health_success = t.last_health_success;
  p.last_health_failure = t.last_health_failure;
  p.last_health_latency_ms = t.last_health_latency_ms;
  return p;
}

// Frees the OpenSSL context on every return path. The allocation can fail, so users test `p`
// before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

base::Error CryptoError(std::string what) { return base::Error(std::move(what)); }

}  // namespace

bool ReservedTargetID(std::string_view id) {
  // Compares exact lower-case text; Upsert lower-cases the id beforehand, so "ALL" is caught as
  // well.
  return id == "all" || id == "ungrouped" || id == "localhost";
}

bool ValidTargetID(std::string_view id) {
  if (id.empty() || id.size() > 63 || ReservedTargetID(id)) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A leading "-" would make the id look like an option on Ansible's command line.
  if (!lower_digit(id[0])) return false;
  for (char c : id)
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool ValidTargetHost(std::string_view host) {
  // Addresses are settled first, since the label rules below allow no colon and refuse an
  // all-digit last label.
  if (base::IPAddress::Parse(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  std::string_view last;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A last label of digits only would read as a (malformed) IP address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Store::Store(std::string path, std::string inventory_dir, std::string key, StoreOptions options)
    : path_(std::move(path)),
      inventory_dir_(std::move(inventory_dir)),
      key_(std::move(key)),
      options_(std::move(options)) {
  if (options_.ssh_key_path.empty()) options_.ssh_key_path = config::paths::kAnsibleKey;
  // Trailing slashes are dropped for the derived paths only, so "/srv/inv/" gives
  // "/srv/inv/known_hosts"; a lone "/" is kept.
  std::string dir = inventory_dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (options_.known_hosts_path.empty()) options_.known_hosts_path = dir + "/known_hosts";
  if (options_.ansible_dir.empty()) options_.ansible_dir = dir;
}

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& path,
                                                 const std::string& key_path,
                                                 const std::string& inventory_dir,
                                                 StoreOptions options) {
  auto key = base::ReadFile(key_path, 1 << 20);
  if (!key) return base::wrap("read target encryption key", std::move(key).error());
  // The key is used as raw bytes, so a file with a line break after the 32 bytes is refused. The
  // constructor does not repeat this check, and the cipher calls read 32 bytes from the key
  // regardless.
  if (key->size() != kKeySize) {
    return base::Invalid("target encryption key must contain exactly 32 bytes");
  }
  auto store = std::make_shared<Store>(path, inventory_dir, std::move(*key), std::move(options));
  TW_CHECK(store->ensure());
  return store;
}

base::Status Store::ensure() {
  // Opened before anything writes the file: a temporary is what a crashed write left.
  base::RemoveStaleTmp(path_);
  TW_CHECK(base::MakeDirs(base::DirName(path_), 0700));
  TW_CHECK(base::MakeDirs(inventory_dir_, 0700));
  struct stat st {};
  // Only a file that is truly absent is created. Any other stat error leaves the path alone, so an
  // existing list is not replaced by an empty one.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    TW_CHECK(base::WriteFileInPlace(path_, kEmptyFile, 0600));
  }
  return {};
}

// Takes no lock: the caller holds `mu_`, and keeps it until save when it means to write the list
// back.
base::Result<std::vector<Target>> Store::load() const {
  TW_TRY(std::string text, base::ReadFile(path_));
  TW_TRY(diskState state, base::json::DecodeLenient<diskState>(text));
  return std::move(state.targets);
}

base::Status Store::save(const std::vector<Target>& targets) const {
  std::string out;
  base::json::Writer w(out, 2);
  w.BeginObject();
  // Written by hand to avoid copying the list into a diskState; the key has to match that struct's
  // member name, or load would not find the targets.
  w.Key("targets");
  base::json::WriteValue(w, targets);
  w.EndObject();
  out.push_back('\n');
  return base::WriteFileTmpRename(path_, out, 0600);
}

base::Result<std::string> Store::encrypt(std::string_view password) const {
  // A fresh nonce for each call is essential, as GCM loses its protection when a nonce repeats
  // under one key. It also makes equal passwords encrypt to different text.
  std::string nonce = base::RandomBytes(kNonceSize);
  std::string out = nonce;
  // GCM ciphertext is as long as its input, so the final size is known: a 10-byte password needs
  // 12 + 10 + 16 = 38 bytes, which become 51 characters of unpadded Base64.
  out.resize(kNonceSize + password.size() + kTagSize);
  CipherCtx c;
  if (!c.p) return CryptoError("encrypt credential: out of memory");
  auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int n = 0;
  int total = 0;
  // The cipher is chosen first, then the nonce length, then key and nonce, because the length must
  // be set before the nonce is read.
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key, iv) != 1) {
    return CryptoError("encrypt credential: cipher setup failed");
  }
  if (!password.empty()) {
    if (EVP_EncryptUpdate(c.p, dst, &n, reinterpret_cast<const unsigned char*>(password.data()),
                          static_cast<int>(password.size())) != 1) {
      return CryptoError("encrypt credential: encryption failed");
    }
    total = n;
  }
  if (EVP_EncryptFinal_ex(c.p, dst + total, &n) != 1) {
    return CryptoError("encrypt credential: encryption failed");
  }
  total += n;
  // The tag exists only after the final call; it fills the last 16 bytes of `out`.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + total) != 1) {
    return CryptoError("encrypt credential: encryption failed");
  }
  return base::Base64Encode(out, base::Base64Form::kRawStd);
}

base::Result<std::string> Store::decrypt(std::string_view value) const {
  TW_TRY(std::string raw, base::Base64Decode(value, base::Base64Form::kRawStd));
  if (raw.size() < kNonceSize) return base::Invalid("invalid encrypted credential");
  // The authentication tag closes the value; anything shorter cannot be authentic.
  if (raw.size() < kNonceSize + kTagSize) {
    return base::Error("cipher: message authentication failed", base::ErrorKind::kPermission);
  }
  // Cannot wrap below zero after the two length checks. Exactly 28 bytes means an empty password,
  // and the update step is then skipped.
  size_t body = raw.size() - kNonceSize - kTagSize;
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  std::string plain(body, '\0');
  CipherCtx c;
  if (!c.p) return CryptoError("decrypt credential: out of memory");
  int n = 0;
  int total = 0;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         bytes) != 1) {
    return CryptoError("decrypt credential: cipher setup failed");
  }
  if (body > 0) {
    if (EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &n,
                          bytes + kNonceSize, static_cast<int>(body)) != 1) {
      return base::Error("cipher: message authentication failed", base::ErrorKind::kPermission);
    }
    total = n;
  }
  // The final call compares the tag, so it must be set before. Until that succeeds `plain` is
  // unverified and must not be returned; a different key or an altered byte ends here.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, bytes + kNonceSize + body) != 1 ||
      EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + total, &n) != 1) {
    return base::Error("cipher: message authentication failed", base::ErrorKind::kPermission);
  }
  return plain;
}

base::Result<std::vector<PublicTarget>> Store::List(const std::string& organisation_id) {
  std::lock_guard lock(mu_);
  TW_TRY(std::vector<Target> all, load());
  std::vector<PublicTarget> out;
  for (const auto& t : all)
    if (t.organisation_id == organisation_id) out.push_back(Public(t));
  // The stable sort keeps targets with equal names in file order. Names compare byte by byte, so
  // "Zeta" comes before "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const PublicTarget& a, const PublicTarget& b) { return a.name < b.name; });
  return out;
}

base::Result<PublicTarget> Store::Get(const std::string& organisation_id, const std::string& id) {
  // List takes the lock, so this method must not. A target of another organisation gives the same
  // answer as one that does not exist.
  TW_TRY(std::vector<PublicTarget> list, List(organisation_id));
  for (auto& t : list)
    if (t.id == id) return std::move(t);
  return base::NotFound("deployment target is not registered for this organisation");
}

base::Status Store::Upsert(Target target, const std::string& password,
                           const std::string& application_password) {
  // Held from load to save, so two threads saving different targets cannot overwrite each other's
  // change.
  std::lock_guard lock(mu_);
  TW_TRY(std::vector<Target> all, load());

  // Normalised before any check or comparison, so " Web1 " and "web1" are the same target.
  // Passwords are left as given, since spaces may belong to them.
  target.id = base::ToLower(base::TrimSpace(target.id));
  target.host = std::string(base::TrimSpace(target.host));
  target.username = std::string(base::TrimSpace(target.username));
  target.platform = base::ToLower(base::TrimSpace(target.platform));
  target.application = base::ToLower(base::TrimSpace(target.application));

  bool windows = target.platform == "windows";
  if (target.id.empty() || target.host.empty() || target.username.empty() ||
      (!windows && target.platform != "linux")) {
    return base::Invalid("id, host, platform and username are required");
  }
  // These values end up in Ansible's inventory, its host patterns and SSH's command line.
  if (HasSpace(target.id) || HasControl(target.id)) {
    return base::Invalid("id must not contain white space or control characters");
  }
  if (ReservedTargetID(target.id)) {
    return base::Invalid("id must not be all, ungrouped or localhost, names that Ansible reserves");
  }
  if (!ValidTargetID(target.id)) {
    return base::Invalid(
        "id must be 1 to 63 lower-case letters, digits, dots, hyphens or underscores, starting "
        "with a letter or digit");
  }
  if (HasControl(target.host) || HasControl(target.username) || HasControl(password) ||
      HasControl(application_password)) {
    return base::Invalid("host, username and passwords must not contain control characters");
  }
  // The user name is also shown, mailed and written into reports: the stored-name check (no C1
  // control either, a bounded length).
  if (auto problem = base::StoredNameProblem("username", target.username)) {
    return base::Invalid(std::move(*problem));
  }
  if (!ValidTargetHost(target.host)) {
    return base::Invalid("host must be a DNS name or an IP address");
  }
  if (auto need = RequiredPlatform(target.application); !need.empty() && need != target.platform) {
    return base::Invalid(target.application + " targets require the " + std::string(need) +
                         " platform");
  }
  // Zero means "not given" and is replaced before the Windows port check, which would otherwise
  // refuse it.
  if (target.port == 0) target.port = windows ? 5985 : 22;
  if (windows && target.port != 5985 && target.port != 5986) {
    return base::Invalid("Windows WinRM port must be 5985 (HTTP) or 5986 (HTTPS)");
  }
  target.transport = windows ? "ntlm" : "ssh";

  Target* stored = nullptr;
  for (auto& t : all) {
    if (t.id == target.id) {
      stored = &t;
      break;
    }
  }
  // Has to precede the credential handling below; otherwise one organisation could take over
  // another's target and inherit its stored passwords.
  if (stored && stored->organisation_id != target.organisation_id) {
    return base::Error("target id is already assigned to another organisation",
                       base::ErrorKind::kConflict);
  }

  // A new password is encrypted, and an empty one keeps the stored ciphertext as it is. A new
  // Linux target may have neither, since it can be reached with the SSH key.
  std::string credential;
  if (!password.empty()) {
    TW_TRY(credential, encrypt(password));
  } else if (stored) {
    credential = stored->credential;
  } else if (windows) {
    return base::Invalid("connection credential is required for a new Windows target");
  }
  std::string application_credential;
  if (!application_password.empty()) {
    TW_TRY(application_credential, encrypt(application_password));
  } else if (stored) {
    application_credential = stored->application_credential;
  }
  // Replaces whatever encrypted values the caller's record carried.
  target.credential = std::move(credential);
  target.application_credential = std::move(application_credential);

  // Health history is copied before the record is replaced, so an edit, even of the host, shows
  // the old outcome until the next check. Assigning in place keeps the target's position in the
  // file.
  if (stored) {
    target.health_status = stored->health_status;
    target.health_message = stored->health_message;
    target.last_health_check = stored->last_health_check;
    target.last_health_success = stored->last_health_success;
    target.last_health_failure = stored->last_health_failure;
    target.last_health_latency_ms = stored->last_health_latency_ms;
    *stored = std::move(target);
  } else {
    // A new target starts as never checked, whatever health values came with the input.
    target.health_status.clear();
    target.health_message.clear();
    target.last_health_check = {};
    target.last_health_success = {};
    target.last_health_failure = {};
    target.last_health_latency_ms = 0;
    all.push_back(std::move(target));
  }
  return save(all);
}

base::Result<std::string> Store::ApplicationSecret(const std::string& id) {
  std::lock_guard lock(mu_);
  TW_TRY(std::vector<Target> all, load());
  for (const auto& t : all) {
    if (t.id != id) continue;
    // Returned early because decrypt treats an empty value as an error, while having no
    // application password is a normal state.
    if (t.application_credential.empty()) return std::string();
    return decrypt(t.application_credential);
  }
  return base::NotFound("deployment target is not registered in Tarnwick");
}

// Gives callers a copy and releases the lock on return, so CheckHealth can run Ansible and later
// call RecordHealth, which locks again.
base::Result<std::vector<Target>> Store::allTargets() {
  std::lock_guard lock(mu_);
  return load();
}

// The context is ignored: the lookup is a single local file read with nothing to cancel.
base::Result<std::string> Store::TargetHost(const base::Context&, const std::string& target_id) {
  TW_TRY(std::vector<Target> all, allTargets());
  for (const auto& t : all)
    if (t.id == target_id) return t.host;
  return base::NotFound("deployment target is not registered in Tarnwick");
}

}  // namespace tarnwick::targets
