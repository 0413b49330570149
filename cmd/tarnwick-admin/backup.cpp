// backup and restore: the installation's two trees, /etc/tarnwick and /var/lib/tarnwick, in one
// gzip-compressed tar archive led by a manifest, and back.
#include "cmd/tarnwick-admin/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cmd/tarnwick-admin/gzip_members.h"
#include "cmd/tarnwick-admin/tool.h"
#include "src/base/file_tree.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "src/config/paths.h"

namespace tarnwick::admin {
namespace {

namespace paths = config::paths;

constexpr const char* kManifestName = "tarnwick-backup-manifest.json";
// The last entry of an archive: what the backup wrote after the manifest, so that a restore can
// tell a whole archive from one cut short at an entry boundary.
constexpr const char* kTrailerName = "tarnwick-backup-trailer.json";
constexpr size_t kManifestLimit = 65536;
// A restore unpacks at most this many entries and bytes: a small archive can declare far more
// (a gigabyte of zeros compresses to about a megabyte).
constexpr size_t kMaxEntries = 250000;
constexpr int64_t kMaxTotalBytes = int64_t{16} << 30;
// Room left free on the staging file system, and on a live file system that a restore copies into.
constexpr int64_t kFreeSpaceReserve = int64_t{16} << 20;
constexpr int64_t kCopyReserve = int64_t{1} << 20;

struct BackupManifest {
  int64_t format_version = 0;
  std::string product;
  std::string created_at;
  std::string hostname;
  std::vector<std::string> roots;
};
TW_JSON(BackupManifest, TW_M(format_version), TW_M(product), TW_M(created_at), TW_M(hostname),
        TW_M(roots));

// The entries of both trees and the bytes of their regular files.
struct BackupTrailer {
  int64_t entries = 0;
  int64_t bytes = 0;
};
TW_JSON(BackupTrailer, TW_M(entries), TW_M(bytes));

// Per-run Ansible files (inventories with decrypted passwords, extra variables, playbook copies)
// never go into a backup: the run directory is left out whole, and so is any inventory file
// elsewhere under the Ansible directory.
constexpr std::string_view kAnsibleRunDir = "/var/lib/tarnwick/ansible/run";

bool perRunAnsibleFile(const std::string& path) {
  if (path == kAnsibleRunDir) return true;
  if (!base::HasPrefix(path, std::string(paths::kAnsibleDir) + "/")) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  return base::HasPrefix(name, "inventory-") && base::HasSuffix(name, ".yml");
}

// The path made absolute against the working directory and cleaned; ends through fail when the
// working directory cannot be read.
std::string absolutePath(const std::string& p) {
  auto abs = base::AbsolutePath(p);
  if (!abs) fail(abs.error().text());
  return *abs;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string stampZ(base::Time t) {
  auto c = t.UTC();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// The settings of the configuration file that name the server's state or a secret file, as member
// paths ("[]" stands for every entry of a list). A backup holds only the two trees; whatever these
// name elsewhere it would leave out.
constexpr const char* kStateSettings[] = {
    "artifact_root",
    "control_state_path",
    "vendor_portal.state_path",
    "notifications.state_path",
    "deployment.plugin_root",
    "deployment.pfx_password_file",
    "sectigo.client_secret_file",
    "digicert.api_key_file",
    "digicert_acme.eab_hmac_file",
    "digicert_acme.account_key_file",
    "digicert_acme.state_dir",
    "digicert_acme.challenge_file",
    "godaddy.api_key_file",
    "godaddy.api_secret_file",
    "letsencrypt.account_key_file",
    "letsencrypt.state_dir",
    "letsencrypt.challenge_file",
    "sslstore.auth_token_file",
    "generic_providers[].auth_value_file",
    "acme_providers[].eab_hmac_file",
    "acme_providers[].account_key_file",
    "acme_providers[].state_dir",
    "acme_providers[].challenge_file",
    "notifications.smtp.password_file",
    "notifications.google.private_key_file",
    "notifications.microsoft.client_secret_file",
    "ldap.bind_password_file",
    "oidc.client_secret_file",
};

struct NamedPath {
  std::string setting;  // "acme_providers[0].state_dir"
  std::string path;
};

// The non-empty texts found under the member path `parts` (from `i` on) of `v`.
void settingTexts(const boost::json::value& v, const std::vector<std::string>& parts, size_t i,
                  const std::string& name, std::vector<NamedPath>& found) {
  if (i == parts.size()) {
    if (v.is_string() && !v.as_string().empty())
      found.push_back({name, std::string(v.as_string())});
    return;
  }
  if (!v.is_object()) return;
  std::string key = parts[i];
  const bool list = base::HasSuffix(key, "[]");
  if (list) key.resize(key.size() - 2);
  const auto* member = v.as_object().if_contains(key);
  if (!member) return;
  const std::string here = name.empty() ? key : name + "." + key;
  if (!list) return settingTexts(*member, parts, i + 1, here, found);
  if (!member->is_array()) return;
  size_t n = 0;
  for (const auto& e : member->as_array())
    settingTexts(e, parts, i + 1, here + "[" + std::to_string(n++) + "]", found);
}

// Whether the backup writes `path` (absolute and clean): it lies in one of the two trees and is
// none of what the walk leaves out.
bool backedUp(const std::string& path) {
  if (!base::InsideTree(path, paths::kEtcDir) && !base::InsideTree(path, paths::kStateDir))
    return false;
  return path != paths::kBootstrapFile && !base::InsideTree(path, std::string(kAnsibleRunDir)) &&
         !perRunAnsibleFile(path) && !base::HasSuffix(path, ".tmp") &&
         path.find("/.restore-") == std::string::npos;
}

// The state and secret files that the configuration file names where a backup does not reach:
// outside both trees (also through a symbolic link), relative, or among what the walk leaves out.
// A configuration that cannot be read or decoded names nothing here: the backup then holds the
// trees as they are, the unreadable configuration with them.
std::vector<NamedPath> stateOutsideTheTrees() {
  std::vector<NamedPath> outside;
  auto text = base::ReadFile(paths::kConfigFile, 16 << 20);
  if (!text) return outside;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return outside;
  std::vector<NamedPath> named;
  for (const char* setting : kStateSettings)
    settingTexts(*doc, base::Split(setting, "."), 0, "", named);
  for (auto& n : named) {
    const bool absolute = base::HasPrefix(n.path, "/");
    const std::string clean = base::CleanPath(n.path);
    if (absolute && (backedUp(clean) || backedUp(base::ResolvedPath(clean)))) continue;
    outside.push_back(std::move(n));
  }
  return outside;
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

std::string archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive error";
}

class Writer {
 public:
  explicit Writer(struct archive* a) : a_(a), buf_(1 << 16) {}
  // The one read buffer for every file's contents.
  std::vector<char>& buffer() { return buf_; }
  // What the walk wrote, for the trailer.
  BackupTrailer written;

  base::Status header(struct archive_entry* e) {
    if (archive_write_header(a_, e) != ARCHIVE_OK) return base::Error(archiveError(a_));
    return {};
  }
  base::Status data(const char* p, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_, p, n);
      if (w < 0) return base::Error(archiveError(a_));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

 private:
  struct archive* a_;
  std::vector<char> buf_;
};

// Refuses what a restore would refuse, naming the path.
base::Status walk(Writer& w, const std::string& path, const struct stat& out_st) {
  if (path == paths::kBootstrapFile || perRunAnsibleFile(path)) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino)
    return base::Error("refusing to back up the archive being written: " + path);
  const std::string name = path.substr(1);
  bool skip = base::HasSuffix(name, ".tmp") || name.find("/.restore-") != std::string::npos;
  if (S_ISLNK(st.st_mode)) return base::Error("refusing to back up symbolic link " + name);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return base::Error("refusing to back up " +
                       std::string(S_ISFIFO(st.st_mode)   ? "named pipe "
                                   : S_ISSOCK(st.st_mode) ? "socket "
                                                          : "device ") +
                       name + ": a restore accepts only directories and regular files");
  if (!skip) {
    EntryPtr e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), S_ISREG(st.st_mode) ? st.st_size : 0);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (S_ISREG(st.st_mode)) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::PathError("open", path, errno);
      struct stat fst;
      if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        ::close(fd);
        return base::Error("file changed during backup: " + path);
      }
      archive_entry_set_size(e.get(), fst.st_size);
      ++w.written.entries;
      w.written.bytes += fst.st_size;
      auto st_h = w.header(e.get());
      if (!st_h) {
        ::close(fd);
        return st_h;
      }
      std::vector<char>& buf = w.buffer();
      int64_t left = fst.st_size;
      while (left > 0) {
        ssize_t n = ::read(fd, buf.data(), std::min<int64_t>(left, (int64_t)buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int e2 = n < 0 ? errno : EIO;
          ::close(fd);
          return n < 0 ? base::PathError("read", path, e2)
                       : base::Error("file shrank during backup: " + path);
        }
        if (auto s = w.data(buf.data(), static_cast<size_t>(n)); !s) {
          ::close(fd);
          return s;
        }
        left -= n;
      }
      ::close(fd);
    } else {
      ++w.written.entries;
      TW_CHECK(w.header(e.get()));
    }
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // Everything below a restore's staging directory is left out too: nothing there is entered.
  if (name.find("/.restore-") != std::string::npos) return {};
  TW_TRY(auto names, base::EntryNames(path));
  for (const auto& n : names) TW_CHECK(walk(w, path + "/" + n, out_st));
  return {};
}

// The units that were running and are now stopped.
struct StoppedUnits {
  bool service = false;
  bool path_unit = false;
};

// Stops the vendor ACL path unit, then tarnwick.service, each where it runs. When one cannot be
// stopped, starts again what was stopped and ends through `stop` with the reason.
StoppedUnits stopUnits(const std::function<void(const std::string&)>& stop) {
  const StoppedUnits units{unitActive(kServiceUnit), unitActive(kPathUnit)};
  if (units.path_unit) {
    if (auto st = systemctl({"stop", kPathUnit}); !st)
      stop("could not stop tarnwick-vendor-acl.path: " + st.error().text());
  }
  if (units.service) {
    if (auto st = systemctl({"stop", kServiceUnit}); !st) {
      restartUnitsIfNeeded(false, units.path_unit);
      stop("could not stop tarnwick.service: " + st.error().text());
    }
  }
  return units;
}

}  // namespace

base::Status createBackupArchive(const std::string& path) {
  return writeBackupArchive(path, {paths::kEtcDir, paths::kStateDir});
}

base::Status writeBackupArchive(const std::string& path, const std::vector<std::string>& roots) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  struct stat out_st;
  ::fstat(fd, &out_st);
  // The tar stream goes to the gzip writer, which compresses it on several cores.
  struct Sink {
    GzipMembers gzip;
    base::Status status;
  } sink{GzipMembers(fd, path), {}};
  auto write_cb = [](struct archive* ar, void* data, const void* buf, size_t n) -> la_ssize_t {
    auto* out = static_cast<Sink*>(data);
    if (auto st = out->gzip.Write(static_cast<const char*>(buf), n); !st) {
      out->status = st;
      archive_set_error(ar, EIO, "%s", st.error().text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  ArchivePtr a(archive_write_new(), archive_write_free);
  bool ok = archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
            archive_write_add_filter_none(a.get()) == ARCHIVE_OK &&
            archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
            archive_write_open(a.get(), &sink, nullptr, write_cb, nullptr) == ARCHIVE_OK;
  if (!ok) {
    std::string m = archiveError(a.get());
    ::close(fd);
    return base::Error(m);
  }
  Writer w(a.get());
  const base::Time now = base::Time::Now().TruncateToSeconds();
  // The manifest and the trailer: regular files of the archive's own, owned by root.
  auto record = [&](const char* name, const std::string& text) -> base::Status {
    EntryPtr e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    archive_entry_set_mtime(e.get(), now.Unix(), 0);
    TW_CHECK(w.header(e.get()));
    return w.data(text.data(), text.size());
  };
  auto body = [&]() -> base::Status {
    BackupManifest m;
    m.format_version = 1;
    m.product = "tarnwick";
    m.created_at = now.RFC3339();
    m.hostname = hostName();
    m.roots = roots;
    TW_CHECK(record(kManifestName, base::json::Encode(m, 2) + "\n"));
    for (const auto& root : roots) {
      struct stat st;
      if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::PathError("lstat", root, errno);
      }
      TW_CHECK(walk(w, root, out_st));
    }
    return record(kTrailerName, base::json::Encode(w.written, 2) + "\n");
  };
  base::Status st = body();
  if (archive_write_close(a.get()) != ARCHIVE_OK && st) st = base::Error(archiveError(a.get()));
  a.reset();
  if (st && !sink.status) st = sink.status;
  if (st) st = sink.gzip.Finish();
  // On disk before anyone relies on it: a restore removes the live trees right after writing its
  // rollback archive.
  if (st && base::FileSyscallsInUse().fsync(fd) != 0) st = base::PathError("sync", path, errno);
  if (::close(fd) != 0 && st) st = base::PathError("close", path, errno);
  if (st) st = base::SyncDir(base::DirName(path));
  return st;
}

int backupCommand(const std::vector<std::string>& args) {
  requireRoot("backup must be run as root");
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--output") {
      if (i + 1 >= args.size()) fail("backup --output requires a path");
      output = args[++i];
      continue;
    }
    fail("unknown backup option: " + args[i]);
  }
  if (output.empty()) {
    std::string host = hostName();
    // sanitise the host name for a file name
    std::string s = base::ToLower(base::TrimSpace(host)), clean;
    bool dash = false;
    for (char c : s) {
      bool keep =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (keep) {
        clean += c;
        dash = false;
      } else if (!dash) {
        clean += '-';
        dash = true;
      }
    }
    size_t b = clean.find_first_not_of('-'), e = clean.find_last_not_of('-');
    clean = b == std::string::npos ? "" : clean.substr(b, e - b + 1);
    if (clean.empty()) clean = "server";
    output = std::string(paths::kBackupDir) + "/tarnwick-" + clean + "-" +
             stampZ(base::Time::Now()) + ".tar.gz";
  }
  output = absolutePath(output);
  // An archive inside a tree it copies would copy itself, and a restore would bring it back.
  std::string real = base::ResolvedPath(output);
  for (const char* root : {paths::kEtcDir, paths::kStateDir})
    if (base::InsideTree(output, root) || base::InsideTree(real, root))
      fail("backup output " + output + " lies inside " + root +
           ", which the backup copies; choose a path outside /etc/tarnwick and /var/lib/tarnwick");
  // A backup that leaves state out would restore an installation that has lost it: refused
  // before anything is stopped or written, naming each setting and its path.
  if (auto outside = stateOutsideTheTrees(); !outside.empty()) {
    std::vector<std::string> named;
    for (const auto& n : outside) named.push_back(n.setting + " " + n.path);
    fail("backup refused: " + std::string(paths::kConfigFile) +
         " names state that a backup would leave out, since it holds only /etc/tarnwick and "
         "/var/lib/tarnwick: " +
         base::Join(named, ", ") +
         "; move it into one of the two trees (and change the configuration to match), then run "
         "backup again");
  }
  if (auto st = base::MakeDirs(base::DirName(output), 0700); !st) fail(st.error().text());

  const StoppedUnits units = stopUnits([](const std::string& message) { fail(message); });
  const bool service = units.service, path_unit = units.path_unit;
  if (auto st = createBackupArchive(output); !st) {
    restartUnitsIfNeeded(service, path_unit);
    ::unlink(output.c_str());
    fail("backup failed: " + st.error().text());
  }
  restartUnitsIfNeeded(service, path_unit);
  if (::chmod(output.c_str(), 0600) != 0)
    fail("backup created but permissions could not be restricted: " +
         base::PathError("chmod", output, errno).text());
  out("Tarnwick backup created:\n" + output + "\n");
  return 0;
}

// ---- restore ----

namespace {

// The two trees a restore replaces: path in the archive, live root.
constexpr std::pair<const char*, const char*> kRoots[] = {{"etc/tarnwick", paths::kEtcDir},
                                                          {"var/lib/tarnwick", paths::kStateDir}};

// The tree of kRoots that an archive entry name (cleaned) belongs to, or -1.
int treeOf(const std::string& n) {
  for (int i = 0; i < 2; ++i)
    if (n == kRoots[i].first || base::HasPrefix(n, std::string(kRoots[i].first) + "/")) return i;
  return -1;
}

// Names of a restore's staging directories: inside a live root, and in /var/tmp.
constexpr std::string_view kStagingInRoot = ".restore-";
constexpr const char* kStagingTmpDir = "/var/tmp";
constexpr std::string_view kStagingInTmp = "tarnwick-restore-";

// Where one unpacking of an archive goes: for each tree of kRoots, a directory of its own (mode
// 0700, root's) in which the tree's entries stand under their archive names. It lies inside the
// live root that the tree replaces, "<root>/.restore-" and a random suffix, so that the staged
// files reach their place by renames also where the root is a mount of its own; only where the
// root's file system has no room for a second copy of the tree beside the first (or the directory
// cannot be made there) does it lie in /var/tmp ("tarnwick-restore-" and a random suffix), from
// where the files are copied in. A backup never holds a staging directory, and the next restore
// removes one that a killed restore left.
struct Staging {
  std::string dirs[2];
  // Live roots that were missing and were made to hold a staging directory.
  std::vector<std::string> made_roots;
};

// Staging directories are scratch space: one that cannot be removed holds nothing live. A root
// that was made only to hold one is removed again when the restore ends before the replacement
// began.
struct StagingCleanup {
  std::vector<std::string> dirs;
  std::vector<std::string> made_roots;
  bool replacing = false;
  void add(const Staging& s) {
    for (const auto& d : s.dirs)
      if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    made_roots.insert(made_roots.end(), s.made_roots.begin(), s.made_roots.end());
  }
  ~StagingCleanup() {
    for (const auto& d : dirs)
      base::Discard(base::RemoveTree(d),
                    "a staging directory left behind is removed by the next run");
    if (replacing) return;
    // Only an empty root goes; anything in it is someone else's.
    for (const auto& r : made_roots) ::rmdir(r.c_str());
  }
};

// One pass over the archive. Without `staging` nothing is written: every entry is checked, the
// entries and declared sizes are counted, and the totals are returned, so that an archive that
// would fail, or would unpack to more than the caps or the free space, is refused before its first
// byte lands on disk. With `staging` the checked entries are unpacked into the staging directory
// of their tree, every file and directory given to `owner` (when set) from its creation on, so
// that the staged trees can be renamed into place as they are.
//
// An archive is whole only when tar's two end-of-archive blocks follow its last entry and its
// trailer records the entries and bytes that the pass found: the reader takes an archive that
// simply stops at an entry boundary for a complete one (a backup cut short where one gzip member
// ends), so both are checked here.
struct Totals {
  size_t entries = 0;
  int64_t bytes = 0;
  // For each tree of kRoots: the bytes of its files, and the room its entries take on a file
  // system of 4 KiB blocks.
  int64_t tree_bytes[2] = {0, 0};
  int64_t tree_room[2] = {0, 0};
};
constexpr int64_t kRoomBlock = 4096;

// Reads the whole of a small entry of the archive's own (manifest, trailer) as JSON into `out`.
template <class T>
base::Status readRecordEntry(struct archive* a, const char* what, T& out) {
  std::string text;
  char buf[8192];
  while (text.size() < kManifestLimit) {
    la_ssize_t got = archive_read_data(a, buf, std::min(sizeof buf, kManifestLimit - text.size()));
    if (got < 0) return base::Error(archiveError(a));
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  auto doc = base::json::ParseFirst(text);
  if (!doc) return base::wrap(std::string("invalid backup ") + what, doc.error());
  if (auto st = base::json::Decode(*doc, out); !st)
    return base::wrap(std::string("invalid backup ") + what, st.error());
  return {};
}

base::Result<Totals> unpackPass(const std::string& archive_path, const Staging* staging,
                                const std::optional<Account>& owner = std::nullopt) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return base::Error(archiveError(a.get()));
  std::string clean_targets[2] = {"/nonexistent", "/nonexistent"};
  if (staging)
    for (int i = 0; i < 2; ++i) clean_targets[i] = base::CleanPath(staging->dirs[i]);
  bool manifest_seen = false, config_seen = false;
  std::optional<BackupTrailer> trailer;
  Totals totals;
  int64_t tree_entries = 0;
  // Where the last entry, with its padding, ends in the unpacked tar stream.
  int64_t entry_end = 0;
  // Directories made below the private staging directories, which no one else can reach (the
  // names carry their tree, so one set serves both).
  std::unordered_set<std::string> made;
  struct archive_entry* e = nullptr;

  auto entry = [&]() -> base::Status {
    // The final name, after any PAX or GNU long-name records.
    const char* raw = archive_entry_pathname(e);
    std::string stored = raw ? raw : "";
    std::string n = base::CleanPath(stored);
    if (stored.empty() || n == "." || n == ".." || base::HasPrefix(n, "/") ||
        base::HasPrefix(n, "../"))
      return base::Error("unsafe archive path " + base::GoQuote(stored));
    if (n == kManifestName) {
      BackupManifest m;
      TW_CHECK(readRecordEntry(a.get(), "manifest", m));
      if (m.product != "tarnwick" || m.format_version != 1)
        return base::Error("unsupported backup format");
      manifest_seen = true;
      return {};
    }
    if (n == kTrailerName) {
      if (trailer) return base::Error("backup archive holds more than one trailer");
      BackupTrailer t;
      TW_CHECK(readRecordEntry(a.get(), "trailer", t));
      trailer = t;
      return {};
    }
    const int tree = treeOf(n);
    if (tree < 0) return base::Error("unexpected archive path " + base::GoQuote(stored));
    if (archive_entry_hardlink(e) != nullptr || archive_entry_filetype(e) == AE_IFLNK ||
        archive_entry_symlink(e) != nullptr)
      return base::Error("links are not permitted in backups");
    const std::string& clean_target = clean_targets[tree];
    std::string dest = base::CleanPath(clean_target + "/" + n);
    if (!base::HasPrefix(dest, clean_target + "/")) return base::Error("unsafe extraction path");
    const mode_t perm = archive_entry_perm(e) & 0777;
    const auto type = archive_entry_filetype(e);
    const std::string parent = base::DirName(n) == "." ? "" : base::DirName(n);
    ++tree_entries;
    if (type == AE_IFREG) {
      int64_t size = archive_entry_size(e);
      if (size < 0) return base::Error("unsupported archive entry " + base::GoQuote(stored));
      totals.bytes += size;
      totals.tree_bytes[tree] += size;
      totals.tree_room[tree] += (size + kRoomBlock - 1) / kRoomBlock * kRoomBlock;
      if (totals.bytes > kMaxTotalBytes)
        return base::Error("backup archive unpacks to more than " + std::to_string(kMaxTotalBytes) +
                           " bytes");
      if (n == "etc/tarnwick/config.json") config_seen = true;
      if (!staging) return {};
      TW_CHECK(base::MakeDirsBelow(clean_target, parent, 0700, owner, &made));
      int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
      if (fd < 0) return base::PathError("open", dest, errno);
      base::Status st;
      if (owner && ::fchown(fd, owner->uid, owner->gid) != 0)
        st = base::PathError("chown", dest, errno);
      if (st && ::fchmod(fd, perm) != 0) st = base::PathError("chmod", dest, errno);
      char buf[1 << 16];
      int64_t written = 0;
      while (st) {
        la_ssize_t got = archive_read_data(a.get(), buf, sizeof buf);
        if (got < 0) {
          st = base::Error(archiveError(a.get()));
          break;
        }
        if (got == 0) break;
        written += got;
        if (written > size) {
          st = base::Error("archive entry " + base::GoQuote(stored) + " is longer than declared");
          break;
        }
        st = base::WriteAll(fd, std::string_view(buf, static_cast<size_t>(got)), dest);
      }
      if (::close(fd) != 0 && st) st = base::PathError("close", dest, errno);
      return st;
    }
    if (type == AE_IFDIR) {
      totals.tree_room[tree] += kRoomBlock;
      if (!staging) return {};
      TW_CHECK(base::MakeDirsBelow(clean_target, parent, 0700, owner, &made));
      struct stat st;
      if (::lstat(dest.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return base::PathError("mkdir", dest, EEXIST);
      } else {
        if (::mkdir(dest.c_str(), perm) != 0) return base::PathError("mkdir", dest, errno);
        ::chmod(dest.c_str(), perm);
        if (owner && ::lchown(dest.c_str(), owner->uid, owner->gid) != 0)
          return base::PathError("chown", dest, errno);
      }
      made.insert(n);
      return {};
    }
    return base::Error("unsupported archive entry " + base::GoQuote(stored));
  };

  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Error(archiveError(a.get()));
    if (++totals.entries > kMaxEntries)
      return base::Error("backup archive holds more than " + std::to_string(kMaxEntries) +
                         " entries");
    TW_CHECK(entry());
    // The rest of the entry and its padding, so that the position is where the entry ends.
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return base::Error(archiveError(a.get()));
    entry_end = archive_filter_bytes(a.get(), 0);
  }
  if (!manifest_seen) return base::Error("backup manifest is missing");
  if (!config_seen) return base::Error("config.json is missing");
  // At the end the reader has consumed the end-of-archive blocks that follow the last entry.
  if (archive_filter_bytes(a.get(), 0) - entry_end < 1024)
    return base::Error("backup archive is incomplete: it ends without tar's end-of-archive blocks");
  if (!trailer)
    return base::Error(
        "backup archive is incomplete: it has no trailer recording what the backup wrote");
  if (trailer->entries != tree_entries || trailer->bytes != totals.bytes)
    return base::Error("backup archive does not match its trailer: the backup wrote " +
                       std::to_string(trailer->entries) + " entries and " +
                       std::to_string(trailer->bytes) + " bytes, the archive holds " +
                       std::to_string(tree_entries) + " entries and " +
                       std::to_string(totals.bytes) + " bytes");
  return totals;
}

// Makes the staging directories of one unpacking: each tree's inside its live root (made, mode
// 0700, when missing) when that root's file system has room for the tree beside what it holds,
// else in /var/tmp when that has the room. Trees staged on one file system need room for both.
base::Status makeStaging(const Totals& totals, Staging& staging) {
  std::map<dev_t, int64_t> committed;
  std::string tmp_dir;
  for (int i = 0; i < 2; ++i) {
    const std::string live = kRoots[i].second;
    const int64_t need = totals.tree_room[i] + kFreeSpaceReserve;
    struct stat st;
    if (::lstat(live.c_str(), &st) != 0 && errno == ENOENT) {
      // A restore onto a host without the tree: the root is made now to hold its staging
      // directory, and removed again should the restore end before the replacement.
      if (base::MakeDirs(base::DirName(live), 0755) && ::mkdir(live.c_str(), 0700) == 0)
        staging.made_roots.push_back(live);
    }
    const int64_t free_live = base::FreeBytes(live);
    if (::lstat(live.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && free_live >= 0 &&
        committed[st.st_dev] + need <= free_live) {
      if (auto dir = base::MakeTempDir(live, kStagingInRoot)) {
        staging.dirs[i] = *dir;
        committed[st.st_dev] += totals.tree_room[i];
        continue;
      }
    }
    // No room beside the live tree (or no way to write there, which the replacement check
    // names): /var/tmp, from where the files are copied in.
    struct stat tst;
    const int64_t free_tmp = base::FreeBytes(kStagingTmpDir);
    if (::stat(kStagingTmpDir, &tst) != 0 || free_tmp < 0 ||
        committed[tst.st_dev] + need > free_tmp)
      return base::Error("not enough free space to unpack the backup: it holds " +
                         std::to_string(totals.tree_bytes[i]) + " bytes for " + live +
                         ", which take " + std::to_string(totals.tree_room[i]) +
                         " bytes of disk, and neither " + live + " (" +
                         std::to_string(std::max<int64_t>(free_live, 0)) + " bytes free) nor " +
                         kStagingTmpDir + " (" + std::to_string(std::max<int64_t>(free_tmp, 0)) +
                         " bytes free) has that much room");
    if (tmp_dir.empty()) {
      TW_TRY(tmp_dir, base::MakeTempDir(kStagingTmpDir, kStagingInTmp));
    }
    staging.dirs[i] = tmp_dir;
    committed[tst.st_dev] += totals.tree_room[i];
  }
  return {};
}

// Checks the whole archive, then makes the staging directories (recorded in `cleanup`, which
// removes them) and unpacks the archive into them.
base::Status extractAndValidateBackup(const std::string& archive_path, Staging& staging,
                                      StagingCleanup& cleanup) {
  TW_TRY(auto totals, unpackPass(archive_path, nullptr));
  auto made = makeStaging(totals, staging);
  cleanup.add(staging);
  TW_CHECK(made);
  TW_CHECK(unpackPass(archive_path, &staging, serviceAccount()));
  if (!base::FileExists(base::CleanPath(staging.dirs[0]) + "/etc/tarnwick/config.json"))
    return base::Error("config.json is missing");
  return {};
}

// Removes what restores that were killed left behind: their staging directories (with the keys
// and state they had unpacked) and probe files in both live roots, and their staging directories
// in /var/tmp. Run before a restore makes its own. One that cannot go is warned about: the new
// restore stages beside it under another name.
void removeLeftoverStaging() {
  auto sweep = [](const std::string& dir, std::string_view prefix) {
    auto names = base::EntryNames(dir);
    if (!names) return;
    for (const auto& n : *names) {
      if (!base::HasPrefix(n, prefix)) continue;
      if (auto st = base::RemoveTree(dir + "/" + n); !st)
        err("warning: could not remove " + dir + "/" + n +
            ", left by an earlier restore: " + st.error().text() + "\n");
    }
  };
  for (auto [rel, live] : kRoots) sweep(live, kStagingInRoot);
  sweep(kStagingTmpDir, kStagingInTmp);
}

// The name of `staged` in `live` when it lies directly in it (a staging directory inside the
// root), else nothing.
std::vector<std::string> stagingNamesIn(const std::string& live, const std::string& staged) {
  if (base::DirName(staged) != live) return {};
  return {staged.substr(live.size() + 1)};
}

// Puts both staged trees in place of the live ones, one after the other. The contents of each
// live root are replaced and the root itself stays, so that a root which is a mount point keeps
// its mount; the staging directory inside it stays until the restore ends.
base::Status replaceStateFromStaging(const Staging& staging) {
  auto owner = serviceAccount();
  for (int i = 0; i < 2; ++i) {
    auto [rel, live] = kRoots[i];
    const std::string src = staging.dirs[i] + "/" + rel;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Error("restore source " + src + " is missing");
    if (!base::FileExists(live)) {
      TW_CHECK(base::MakeDirs(base::DirName(live), 0755));
      if (::mkdir(live, 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", live, errno);
    }
    TW_CHECK(base::ClearTree(live, stagingNamesIn(live, staging.dirs[i])));
    TW_CHECK(base::MoveInto(src, live, owner));
    if (::chmod(live, st.st_mode & 0777) != 0) return base::PathError("chmod", live, errno);
  }
  ::unlink(paths::kBootstrapFile);
  return {};
}

// What one live root will need of its file system when the staged tree is copied in.
struct RootNeeds {
  dev_t dev = 0;
  std::string dir;         // where the statistics are read
  int64_t need_bytes = 0;  // the staged tree, in blocks of the live file system
  int64_t need_inodes = 0;
  int64_t freed_bytes = 0;  // what the live tree holds on that file system now
  int64_t freed_inodes = 0;
};

// Checks, before anything is stopped or deleted, that the staged trees can take the place of the
// live ones: both are staged, each live root is a directory (or missing) in which the tool can
// write, and where the staged files cannot be renamed into a root (staged in /var/tmp, on another
// file system or mount), that root's file system has room for a copy once its current contents are
// gone. File systems mounted further down in the trees are not looked into: a failure there is
// what the rollback is for.
base::Status checkReplaceable(const Staging& staging) {
  std::vector<RootNeeds> copies;
  for (int i = 0; i < 2; ++i) {
    auto [rel, live] = kRoots[i];
    const std::string src = staging.dirs[i] + "/" + rel;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Error("restore source " + src + " is missing");
    // The live root, or the nearest directory above it when it is missing.
    std::string dir = live;
    struct stat lst;
    while (::lstat(dir.c_str(), &lst) != 0) {
      if (errno != ENOENT) return base::PathError("lstat", dir, errno);
      dir = base::DirName(dir);
    }
    if (!S_ISDIR(lst.st_mode)) return base::Error("restore target " + dir + " is not a directory");
    // A probe file renamed from the staging tree into the root shows both that the root can be
    // written and whether the staged files can be renamed into it.
    const std::string name = "/.restore-probe-" + secret(9);
    const std::string from = src + name, to = dir + name;
    int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathError("open", from, errno);
    ::close(fd);
    bool copy = false;
    if (base::FileSyscallsInUse().rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      ::unlink(from.c_str());
      if (e != EXDEV) return base::PathError("write in", dir, e);
      copy = true;
      fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return base::PathError("write in", dir, errno);
      ::close(fd);
    }
    ::unlink(to.c_str());
    if (!copy) continue;
    struct statvfs vs;
    if (::statvfs(dir.c_str(), &vs) != 0) return base::PathError("statfs", dir, errno);
    RootNeeds r;
    r.dev = lst.st_dev;
    r.dir = dir;
    const int64_t block = std::max<int64_t>(512, static_cast<int64_t>(vs.f_bsize));
    TW_CHECK(base::AddTreeUsage(src, block, std::nullopt, r.need_bytes, r.need_inodes));
    if (dir == live)
      TW_CHECK(base::AddTreeUsage(live, block, lst.st_dev, r.freed_bytes, r.freed_inodes));
    copies.push_back(std::move(r));
  }
  // Both roots may share one file system.
  for (size_t i = 0; i < copies.size(); ++i) {
    RootNeeds total = copies[i];
    bool counted = false;
    for (size_t j = 0; j < copies.size(); ++j) {
      if (j == i || copies[j].dev != total.dev) continue;
      if (j < i) counted = true;
      total.need_bytes += copies[j].need_bytes;
      total.need_inodes += copies[j].need_inodes;
      total.freed_bytes += copies[j].freed_bytes;
      total.freed_inodes += copies[j].freed_inodes;
    }
    if (counted) continue;
    struct statvfs vs;
    if (::statvfs(total.dir.c_str(), &vs) != 0) return base::PathError("statfs", total.dir, errno);
    const int64_t free_bytes =
        static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
    if (total.need_bytes + kCopyReserve > free_bytes + total.freed_bytes)
      return base::Error("not enough free space in " + total.dir +
                         " to copy the backup in: it needs " + std::to_string(total.need_bytes) +
                         " bytes, and " + std::to_string(free_bytes + total.freed_bytes) +
                         " are free once the current contents are removed");
    // File systems without an inode limit report none.
    if (vs.f_files > 0 &&
        total.need_inodes > static_cast<int64_t>(vs.f_favail) + total.freed_inodes)
      return base::Error("not enough free inodes in " + total.dir +
                         " to copy the backup in: it needs " + std::to_string(total.need_inodes) +
                         ", and " +
                         std::to_string(static_cast<int64_t>(vs.f_favail) + total.freed_inodes) +
                         " are free once the current contents are removed");
  }
  return {};
}

// Owners and modes of both live trees. /etc/tarnwick stays root's, with the service group allowed
// to write in it: the server replaces config.json there and removes the setup file. Staging
// directories in the roots stay root's until they are removed.
base::Status normaliseOwnership() {
  auto acct = serviceAccount();
  if (!acct) return base::Error("user: unknown user " + std::string(kServiceAccount));
  for (const char* root : {paths::kEtcDir, paths::kStateDir}) {
    struct stat st;
    if (::lstat(root, &st) != 0 && errno == ENOENT) continue;
    if (::lchown(root, acct->uid, acct->gid) != 0) return base::PathError("chown", root, errno);
    TW_TRY(auto names, base::EntryNames(root));
    for (const auto& n : names)
      if (!base::HasPrefix(n, kStagingInRoot))
        TW_CHECK(base::ChownTree(std::string(root) + "/" + n, *acct));
  }
  if (::chown(paths::kEtcDir, 0, acct->gid) != 0)
    return base::PathError("chown", paths::kEtcDir, errno);
  ::chmod(paths::kEtcDir, 0770);
  ::chmod(paths::kSecretsDir, 0700);
  ::chmod(paths::kStateDir, 0700);
  if (base::FileExists(paths::kConfigFile)) ::chmod(paths::kConfigFile, 0600);
  return {};
}

}  // namespace

int restoreCommand(const std::vector<std::string>& args) {
  requireRoot("restore must be run as root");
  if (args.size() != 1) fail("usage: tarnwick-admin restore /path/to/backup.tar.gz");
  std::string archive_path = absolutePath(args[0]);
  struct stat ast;
  if (::stat(archive_path.c_str(), &ast) != 0)
    fail("backup archive is not readable: " + base::PathError("stat", archive_path, errno).text());

  removeLeftoverStaging();
  // The cleanup must run before fail() ends the process, so every failure below goes through
  // `stop`.
  auto cleanup = std::make_unique<StagingCleanup>();
  auto stop = [&](const std::string& message) {
    cleanup.reset();
    fail(message);
  };
  Staging staging;
  if (auto st = extractAndValidateBackup(archive_path, staging, *cleanup); !st)
    stop("restore validation failed: " + st.error().text());
  if (auto st = checkReplaceable(staging); !st)
    stop("restore cannot complete: " + st.error().text());

  const StoppedUnits units = stopUnits(stop);
  const bool service = units.service, path_unit = units.path_unit;
  if (auto st = base::MakeDirs(paths::kBackupDir, 0700); !st) {
    restartUnitsIfNeeded(service, path_unit);
    stop(st.error().text());
  }
  std::string rollback =
      std::string(paths::kBackupDir) + "/pre-restore-" + stampZ(base::Time::Now()) + ".tar.gz";
  if (auto st = createBackupArchive(rollback); !st) {
    restartUnitsIfNeeded(service, path_unit);
    stop("could not create pre-restore rollback backup: " + st.error().text());
  }
  ::chmod(rollback.c_str(), 0600);
  cleanup->replacing = true;
  if (auto st = replaceStateFromStaging(staging); !st) {
    // The restore fails with its own error below; putting the earlier state back and its
    // owners right is the best that can be done on that way out.
    Staging rollback_staging;
    if (extractAndValidateBackup(rollback, rollback_staging, *cleanup))
      base::Discard(replaceStateFromStaging(rollback_staging),
                    "the restore fails with its own error; putting the earlier state back is the "
                    "best on that way out");
    base::Discard(
        normaliseOwnership(),
        "the restore fails with its own error; the owners are put right as far as they can be");
    restartUnitsIfNeeded(service, path_unit);
    stop("restore failed; attempted rollback: " + st.error().text());
  }
  if (auto st = normaliseOwnership(); !st) {
    restartUnitsIfNeeded(service, path_unit);
    stop("state restored but ownership repair failed: " + st.error().text());
  }
  restartUnitsIfNeeded(service, path_unit);
  cleanup.reset();
  out("Tarnwick restore completed.\nRollback backup: " + rollback + "\n");
  return 0;
}

}  // namespace tarnwick::admin
