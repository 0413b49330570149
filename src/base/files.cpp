/*
 * Reads whole files, makes directories, and writes files by replacing them through a rename,
 * rewriting them in place or appending with a flush. The atomic replacement writes a temporary
 * beside the target, flushes it when asked, renames it over the target and then flushes the
 * directory. An AppendFile must be opened before use and remembers the length up to which its
 * content is good, so that a failed append can be cut back. The atomic replacement, the directory
 * flush and AppendFile make their fsync and rename calls through one process-wide table, which
 * tests can swap.
 */
#include "src/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "src/base/ids.h"

namespace tarnwick::base {
namespace {

const FileSyscalls kSystemCalls{.fsync = ::fsync, .rename = ::rename, .link = ::link};
// Only the pointer is held, so a table put here must outlive every call that may still use it.
std::atomic<const FileSyscalls*> calls_in_use{&kSystemCalls};
const FileSyscalls& Sys() { return *calls_in_use.load(std::memory_order_acquire); }

std::string BaseOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A write may take only part of the data, so the loop goes on from where it stopped; one
// interrupted by a signal before writing anything is simply repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

const FileSyscalls& SystemFileSyscalls() { return kSystemCalls; }
const FileSyscalls& FileSyscallsInUse() { return Sys(); }

// Returns the table in use before, so that the caller can put it back; null selects the system's
// calls again.
const FileSyscalls* SetFileSyscallsForTesting(const FileSyscalls* calls) {
  return calls_in_use.exchange(calls ? calls : &kSystemCalls, std::memory_order_acq_rel);
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// `e` is the errno of the failed call, to be read before any other call can change it. Absence and
// refused permission get their own kinds so that callers can tell them from other I/O errors.
Error PathError(std::string_view op, std::string_view path, int e) {
  ErrorKind kind = ErrorKind::kIO;
  if (e == ENOENT) kind = ErrorKind::kNotFound;
  if (e == EACCES || e == EPERM) kind = ErrorKind::kPermission;
  return Error(std::string(op) + " " + std::string(path) + ": " + SysErrorText(e), kind);
}

std::string SysErrorText(int e) {
  // Lower-case the first letter, as the system's texts read elsewhere ("no such file ...").
  std::string s = std::strerror(e);
  // A second capital marks an abbreviation, which keeps its case: "No such file" becomes "no such
  // file", while a text starting with "RPC" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = Sys().fsync(fd);
  // Saved here because close may overwrite errno.
  int e = errno;
  ::close(fd);
  // Some file systems cannot flush a directory and answer EINVAL, which is not counted as a
  // failure.
  if (rc != 0 && e != EINVAL) return PathError("sync", dir, e);
  return {};
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync,
                         std::string_view prefix) {
  return ReplaceFileAtomicPieces(path, {data}, mode, sync, prefix);
}

// When `replaced` is given, it receives a descriptor of the file that stood at `path`, or -1 when
// none could be opened. The caller must close it, even on an error from the final directory flush,
// since the rename has happened by then.
Status ReplaceFileAtomicPieces(const std::string& path, const std::vector<std::string_view>& pieces,
                               mode_t mode, bool sync, std::string_view prefix, int* replaced) {
  if (replaced) *replaced = -1;
  std::string dir = DirName(path);
  // The temporary lies in the target's own directory because rename cannot cross file systems.
  std::string pre = prefix.empty() ? "." + BaseOf(path) + "." : std::string(prefix);
  std::string tmp;
  int fd = -1;
  // O_EXCL makes sure that no existing file is opened; only a name already taken is tried again,
  // with new random digits.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/" + pre + RandomHex(8);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (fd < 0) return PathError("open", tmp, EEXIST);
  // The error is built before this runs, so its errno is not lost to the close and unlink here.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  // Empty pieces are left out: a writev of nothing but empty ones would return 0, which the loop
  // below takes for an error.
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  for (size_t i = 0; i < iov.size();) {
    // One writev takes at most IOV_MAX pieces, so longer lists go out in several rounds.
    const int n = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t written = ::writev(fd, &iov[i], n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", tmp, errno));
    }
    if (written == 0) return fail(PathError("write", tmp, EIO));
    // Past the pieces written whole, and into the one written in part.
    auto left = static_cast<size_t>(written);
    while (left > 0 && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    // With pieces of 5 and 10 bytes and 8 written, the first is passed over and the second goes on
    // 3 bytes in, with 7 left.
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  if (sync && Sys().fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int rc = ::close(fd);
  // Keeps `fail` from closing the number again, which another thread may have been given
  // meanwhile.
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));
  // Opened before the rename, after which the old file can no longer be reached by this path.
  if (replaced) *replaced = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Sys().rename(tmp.c_str(), path.c_str()) != 0) {
    if (replaced && *replaced >= 0) ::close(*replaced), *replaced = -1;
    return fail(PathError("rename", tmp, errno));
  }
  // The rename is on disk only once the directory is: flushed after it, never before.
  if (sync) return SyncDir(dir);
  return {};
}

// Matches the prefix followed by exactly sixteen lower-case hex digits, with or without ".tmp". A
// temporary still being written matches too, so no write with this prefix may be under way in
// `dir`. Entries that cannot be unlinked, such as directories, are passed over and not counted.
int RemoveStaleTemporaries(const std::string& dir, std::string_view prefix) {
  constexpr size_t kDigits = 16;
  constexpr std::string_view kOldSuffix = ".tmp";
  auto ours = [&](std::string_view name) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.size() == kDigits + kOldSuffix.size() && name.ends_with(kOldSuffix))
      name.remove_suffix(kOldSuffix.size());
    return name.size() == kDigits && std::ranges::all_of(name, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // With no prefix, any file named by sixteen hex digits would match.
  if (prefix.empty()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* ent = ::readdir(d)) {
    if (ours(ent->d_name) && ::unlinkat(::dirfd(d), ent->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Readers of `path` see the old content or the new, never a part. Nothing is flushed, so this does
// not promise that the content survives a power loss. A leftover temporary is truncated and used
// again.
Status WriteFileTmpRename(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Status st;
  if (::fchmod(fd, mode) != 0) st = PathError("chmod", tmp, errno);
  if (st) st = WriteAll(fd, data, tmp);
  // The close always runs, but its error is reported only when nothing failed earlier.
  if (::close(fd) != 0 && st) st = PathError("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = PathError("rename", tmp, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

void RemoveStaleTmp(const std::string& path) {
  // Only a file: a directory or anything else of that name is not what a write left.
  const std::string tmp = path + ".tmp";
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link of that name is left alone.
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
}

// Keeps the existing file and its inode, unlike the renaming writers, but truncates it first: a
// reader may see it empty or partly written, and a failure does not bring the old content back.
Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Status st;
  if (::fchmod(fd, mode) != 0) st = PathError("chmod", path, errno);
  if (st) st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st) st = PathError("close", path, errno);
  return st;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::Open(const std::string& path, mode_t mode) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  // Asked before the open, which creates the file and would hide the difference.
  const bool existed = FileExists(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fchmod(fd, mode) != 0 || ::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("chmod", path, e);
  }
  // A new file's name lasts through a crash only once its directory is flushed.
  if (!existed) {
    if (auto synced = SyncDir(DirName(path)); !synced) {
      ::close(fd);
      return synced;
    }
  }
  // Set only after every step succeeded, so a failed Open leaves the object closed.
  fd_ = fd;
  size_ = static_cast<size_t>(st.st_size);
  return {};
}

Status AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  Status st = WriteAll(fd_, data, path_);
  if (st && Sys().fsync(fd_) != 0) st = PathError("sync", path_, errno);
  return st;
}

Status AppendFile::Append(std::string_view data) {
  if (data.empty()) return {};
  // A file removed while open still takes writes, which then survive nothing: refused as the
  // path's absence.
  struct stat st_now;
  if (fd_ >= 0 && ::fstat(fd_, &st_now) == 0 && st_now.st_nlink == 0)
    return PathError("write", path_, ENOENT);
  Status st = Write(data);
  if (st) {
    // Counted only once written and flushed, so on failure `size_` is still the old end: at 100
    // bytes, an append of 50 that stops after 20 is cut from 120 back to 100.
    size_ += data.size();
    return st;
  }
  // What reached the file of the failed append is cut off, so that the next append does not
  // follow a torn piece.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || Sys().fsync(fd_) != 0)
    return Error::Wrap("the part written could not be cut off again", st.error());
  return st;
}

Status AppendFile::Reset(std::string_view data) {
  if (fd_ < 0) return PathError("truncate", path_, EBADF);
  size_ = 0;
  if (::ftruncate(fd_, 0) != 0) return PathError("truncate", path_, errno);
  if (data.empty()) {
    if (Sys().fsync(fd_) != 0) return PathError("sync", path_, errno);
    return {};
  }
  // O_APPEND puts this at the new end, offset 0, without a seek, and the fsync in Write covers the
  // truncation too.
  TW_CHECK(Write(data));
  size_ = data.size();
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // Checked before the piece is added: a file of exactly `limit` bytes is read, one byte more
    // fails.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Error("read " + path + ": file too large", ErrorKind::kInvalid);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes each leading part in turn: "/a/b" gives an empty part, which is skipped, then "/a" and
// "/a/b". An empty path succeeds without doing anything.
Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", cur, errno);
    }
    i = j + 1;
  }
  // EEXIST above also stands for a file of that name, so the end result is checked; stat follows
  // links, so a link to a directory passes.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, ENOTDIR);
  return {};
}

}  // namespace tarnwick::base
