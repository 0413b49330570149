/*
 * Lists, clears, copies, moves, re-owns and measures directory trees. The recursive functions
 * examine entries with lstat, so a symbolic link met in a tree is handled as itself and not
 * followed, and they take their names from EntryNames, which gives a sorted list read in full
 * before any entry is touched. Removal treats mount points apart: they are emptied but left
 * standing. Errors end the work early, and what was done before them is not rolled back.
 */
#include "src/base/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::base {
namespace {

// Whether the directory `path` (examined as `st`, its parent on `parent_dev`) is the root of a
// mount: another file system, or a bind mount of the same one.
bool MountPoint(const std::string& path, const struct stat& st, dev_t parent_dev) {
  if (st.st_dev != parent_dev) return true;
  struct statx sx;
  // A bind mount has the same device number as its parent, so only this attribute shows it. The
  // mask says whether the attribute is reported at all; if it is not, or statx fails, the
  // directory counts as an ordinary one.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return false;
}

// Removes `path` with everything below it (its parent lies on `parent_dev`). A mount point is
// emptied instead and kept, and so is every directory that leads to one: `kept` tells the caller
// that `path` is still there.
Status RemoveBelow(const std::string& path, dev_t parent_dev, bool& kept) {
  kept = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // An entry that is already gone counts as removed.
    if (errno == ENOENT) return {};
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }
  bool below_kept = false;
  TW_TRY(auto names, EntryNames(path));
  for (const auto& n : names) {
    bool k = false;
    // The children are compared with this directory's device and not with parent_dev, so the
    // inside of a mounted file system is not itself taken for a row of mount points.
    TW_CHECK(RemoveBelow(path + "/" + n, st.st_dev, k));
    below_kept = below_kept || k;
  }
  // With a mount at a/b/m, m is emptied and kept, which keeps b and then a, while their other
  // entries are removed.
  if (below_kept || MountPoint(path, st, parent_dev)) {
    kept = true;
    return {};
  }
  if (::rmdir(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

// The entries of a directory as paths, in byte order; a failure is left in `st`.
std::vector<std::string> DirEntries(const std::string& path, Status& st) {
  auto names = EntryNames(path);
  if (!names) {
    // Written only on failure, so one Status can gather the outcome of several calls.
    st = names.error();
    return {};
  }
  for (auto& n : *names) n = path + "/" + n;
  return std::move(*names);
}

}  // namespace

// The directory is closed before the names are returned, so a recursion over them holds no
// descriptor open per level.
Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<std::string> names;
  while (auto* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return PathError("getwd", ".", errno);
  return CleanPath(std::string(buf) + "/" + path);
}

// Resolves the longest part of an absolute path that exists and puts the rest back behind it. If
// /a/link points to /srv and "new" does not exist yet, /a/link/new becomes /srv/new. When nothing
// below "/" resolves, the path is returned as given.
std::string ResolvedPath(const std::string& path) {
  std::string dir = path, tail;
  while (dir.size() > 1) {
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf)) return CleanPath(std::string(buf) + tail);
    size_t slash = dir.rfind('/');
    tail = dir.substr(slash) + tail;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return path;
}

// The added slash keeps /data2 from passing as a part of /data.
bool InsideTree(std::string_view path, std::string_view root) {
  return path == root || HasPrefix(path, std::string(root) + "/");
}

Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("lstat", path, errno);
  }
  bool kept = false;
  // The path's own device stands in for its parent's, so at this top level only the statx
  // attribute can reveal a mount.
  TW_CHECK(RemoveBelow(path, st.st_dev, kept));
  if (kept) return PathError("remove", path, EBUSY);
  return {};
}

// Empties `dir` but keeps it, along with the entries named in `keep`. The work is split two levels
// down: the contents of each subdirectory become items shared among threads, and the
// subdirectories themselves are removed afterwards. A mount that has to stay is no error here,
// whereas RemoveTree answers EBUSY.
Status ClearTree(const std::string& dir, const std::vector<std::string>& keep) {
  struct stat root;
  if (::lstat(dir.c_str(), &root) != 0) return PathError("lstat", dir, errno);
  if (!S_ISDIR(root.st_mode)) return PathError("open", dir, ENOTDIR);
  struct Top {
    std::string path;
    bool mount = false;
    bool kept = false;
  };
  struct Item {
    std::string path;
    dev_t parent_dev;
    size_t top;  // index into tops, or npos for an entry of `dir` itself
  };
  Status status;
  std::vector<Top> tops;
  std::vector<Item> items;
  for (auto& path : DirEntries(dir, status)) {
    // Cuts off `dir` and the slash, so `keep` is matched against bare names of direct entries.
    if (std::find(keep.begin(), keep.end(), path.substr(dir.size() + 1)) != keep.end()) continue;
    struct stat tst;
    if (::lstat(path.c_str(), &tst) != 0) return PathError("lstat", path, errno);
    if (!S_ISDIR(tst.st_mode)) {
      items.push_back({std::move(path), root.st_dev, std::string::npos});
      continue;
    }
    const bool mount = MountPoint(path, tst, root.st_dev);
    // tops.size() is the index this directory is about to get, so its items must be added before
    // the push below, which also moves `path` away.
    for (auto& below : DirEntries(path, status))
      items.push_back({std::move(below), tst.st_dev, tops.size()});
    tops.push_back({std::move(path), mount});
  }
  // A listing that failed stops the work here, before anything has been removed.
  TW_CHECK(status);
  // One thread for fewer than 256 items, then one more for each further 256, up to four: 600 items
  // give 1 + 2 = 3.
  const size_t workers = std::min<size_t>(4, 1 + items.size() / 256);
  std::vector<Status> results(workers);
  // Of char and not bool, because vector<bool> packs its elements into shared words and threads
  // writing neighbouring ones would race.
  std::vector<char> kept(items.size(), 0);
  {
    // The block ends the pool, and a jthread joins when destroyed, so `results` and `kept` are
    // read only after the workers have finished.
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; ++w)
      pool.emplace_back([&, w] {
        // Each worker steps by the number of workers, so with three of them worker 1 takes items
        // 1, 4, 7. No index is shared, which is why no lock is needed. A worker stops at its own
        // first error; the others go on.
        for (size_t i = w; i < items.size() && results[w]; i += workers) {
          bool k = false;
          results[w] = RemoveBelow(items[i].path, items[i].parent_dev, k);
          kept[i] = k;
        }
      });
  }
  for (auto& r : results) TW_CHECK(r);
  for (size_t i = 0; i < items.size(); ++i)
    if (kept[i] && items[i].top != std::string::npos) tops[items[i].top].kept = true;
  // The remaining directories are empty now, except those that are mounts or lead to one.
  for (const auto& t : tops)
    if (!t.mount && !t.kept && ::rmdir(t.path.c_str()) != 0)
      return PathError("remove", t.path, errno);
  return {};
}

// Creates each missing directory of `rel` under `base_dir`. Mode and owner go only to those made
// here; existing ones are left as they are. `known` saves system calls between calls with the same
// base, and holds paths relative to it.
Status MakeDirsBelow(const std::string& base_dir, const std::string& rel, mode_t mode,
                     const std::optional<FileOwner>& owner,
                     std::unordered_set<std::string>* known) {
  if (known && known->contains(rel)) return {};
  std::string cur = base_dir;
  for (const auto& part : Split(rel, "/")) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (known && known->contains(cur.substr(base_dir.size() + 1))) continue;
    struct stat st;
    // As lstat does not follow links, a symbolic link on the way is refused with ENOTDIR, even if
    // it leads to a directory.
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", cur, ENOTDIR);
      continue;
    }
    // mkdir cuts the mode by the umask, hence the chmod that follows.
    if (::mkdir(cur.c_str(), mode) != 0) return PathError("mkdir", cur, errno);
    ::chmod(cur.c_str(), mode);
    if (owner && ::lchown(cur.c_str(), owner->uid, owner->gid) != 0)
      return PathError("chown", cur, errno);
  }
  // Only the full path is remembered: after "a/b", "a" alone is still looked up.
  if (known) known->insert(rel);
  return {};
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` holds the real path from here
  // on.
  if (!::mkdtemp(tmpl.data())) return PathError("mkdir", tmpl, errno);
  // mkdtemp makes it 0700 whatever the umask; said again, since what it will hold depends on it.
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    // Saved first, since the rmdir may overwrite errno.
    int e = errno;
    ::rmdir(tmpl.c_str());
    return PathError("chmod", tmpl, e);
  }
  return tmpl;
}

Status CopyTree(const std::string& src, const std::string& dst,
                const std::optional<FileOwner>& owner) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return PathError("lstat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    mode_t perm = st.st_mode & 0777;
    std::string parent = DirName(dst);
    TW_CHECK(MakeDirs(parent, 0755));
    // An existing directory is merged into, and takes the owner and mode set below.
    if (::mkdir(dst.c_str(), perm) != 0 && errno != EEXIST) return PathError("mkdir", dst, errno);
    if (owner && ::lchown(dst.c_str(), owner->uid, owner->gid) != 0)
      return PathError("chown", dst, errno);
    if (::chmod(dst.c_str(), perm) != 0) return PathError("chmod", dst, errno);
    TW_TRY(auto names, EntryNames(src));
    for (const auto& n : names) TW_CHECK(CopyTree(src + "/" + n, dst + "/" + n, owner));
    return {};
  }
  // Links, devices, sockets and pipes end the copy with an error.
  if (!S_ISREG(st.st_mode)) return Error("unsupported restore file type: " + src);
  mode_t perm = st.st_mode & 0777;
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  // O_EXCL refuses a file that exists already. The file starts as 0600 and gets its final mode
  // only after its owner is set.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(in);
    return PathError("open", dst, e);
  }
  Status s;
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) s = PathError("chown", dst, errno);
  if (s && ::fchmod(fd, perm) != 0) s = PathError("chmod", dst, errno);
  char buf[1 << 16];
  // Any earlier failure skips the loop but still reaches the two closes.
  while (s) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    s = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), dst);
  }
  ::close(in);
  // A write error may surface only at close; it is reported unless an earlier error is already
  // held.
  if (::close(fd) != 0 && s) s = PathError("close", dst, errno);
  return s;
}

// Moves the entries of `src` into `dst`, merging where both sides have a directory of the same
// name; any other clash is an error. `owner` is applied to merged directories and to copies, while
// a renamed entry keeps the owner it had.
Status MoveInto(const std::string& src, const std::string& dst,
                const std::optional<FileOwner>& owner) {
  TW_TRY(auto names, EntryNames(src));
  for (const auto& n : names) {
    const std::string from = src + "/" + n, to = dst + "/" + n;
    struct stat have;
    if (::lstat(to.c_str(), &have) == 0) {
      struct stat want;
      if (::lstat(from.c_str(), &want) != 0) return PathError("lstat", from, errno);
      if (!S_ISDIR(have.st_mode) || !S_ISDIR(want.st_mode))
        return Error("restore target " + to + " is in the way");
      if (owner && ::lchown(to.c_str(), owner->uid, owner->gid) != 0)
        return PathError("chown", to, errno);
      if (::chmod(to.c_str(), want.st_mode & 0777) != 0) return PathError("chmod", to, errno);
      TW_CHECK(MoveInto(from, to, owner));
      continue;
    }
    if (FileSyscallsInUse().rename(from.c_str(), to.c_str()) == 0) continue;
    // EXDEV means the target is on another file system, where a rename cannot work. The tree is
    // copied instead, and the source stays in place.
    if (errno != EXDEV) return PathError("rename", from, errno);
    TW_CHECK(CopyTree(from, to, owner));
  }
  return {};
}

Status ChownTree(const std::string& path, const FileOwner& owner) {
  // lchown changes a link itself and not what it points to.
  if (::lchown(path.c_str(), owner.uid, owner.gid) != 0) return PathError("chown", path, errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  TW_TRY(auto names, EntryNames(path));
  for (const auto& n : names) TW_CHECK(ChownTree(path + "/" + n, owner));
  return {};
}

int64_t FreeBytes(const std::string& dir) {
  struct statvfs vs;
  // The -1 for a failure stays distinct from 0, a full file system.
  if (::statvfs(dir.c_str(), &vs) != 0) return -1;
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

// Adds to the caller's totals in one of two ways. With `dev` it counts the space actually
// allocated, and skips whatever lies on another device with all below it. Without `dev` it
// estimates the need from the size, rounded up to whole blocks plus one block per entry, so
// `block` must be positive: 5000 bytes at a block of 4096 give 8192 + 4096 = 12288.
Status AddTreeUsage(const std::string& path, int64_t block, std::optional<dev_t> dev,
                    int64_t& bytes, int64_t& inodes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  if (dev && st.st_dev != *dev) return {};
  ++inodes;
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  bytes += dev ? static_cast<int64_t>(st.st_blocks) * 512
               : (static_cast<int64_t>(st.st_size) + block - 1) / block * block + block;
  if (!S_ISDIR(st.st_mode)) return {};
  TW_TRY(auto names, EntryNames(path));
  for (const auto& n : names) TW_CHECK(AddTreeUsage(path + "/" + n, block, dev, bytes, inodes));
  return {};
}

}  // namespace tarnwick::base
