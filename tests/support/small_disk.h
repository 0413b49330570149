// A real full disk for tests of failed writes: a small tmpfs mounted on a temporary directory
// in a mount namespace of the calling thread's own (so nothing is mounted on the host), and a
// filler file that takes up its free space, after which every write there fails with
// "no space left on device". Threads that the calling thread starts afterwards (a store's
// background writer, say) see the same mount.
//
// Needs root (or CAP_SYS_ADMIN); `ok()` says whether the mount worked, so a test can skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = 8 << 20) {
    char tmpl[] = "/tmp/tw-small-disk-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    path_ = tmpl;
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Takes up every free byte; returns whether the disk is now full, checked by a write of one
  // byte that must fail. A file of the disk that was replaced or removed but is still open in
  // this process (a replaced state file that a background writer closes a moment later) gives
  // its space back only when closed, so that is waited for first, and the disk is filled again
  // whenever the check finds space freed meanwhile: otherwise that space would let a write that
  // must fail succeed.
  bool Fill() {
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < 500 && HoldsRemovedFile(); ++i) ::usleep(10 * 1000);
      if (!TakeFreeSpace()) return false;
      if (Full()) return true;
    }
    return false;
  }
  // Whether not one more byte fits on the disk.
  bool Full() const {
    const std::string probe = path_ + "/.full-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    const bool refused = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    ::unlink(probe.c_str());
    return refused;
  }
  // Gives the space back.
  void Free() { ::unlink((path_ + "/.filler").c_str()); }

  // Whether a descriptor of this process still holds a removed file of the disk.
  bool HoldsRemovedFile() const {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && target.starts_with(path_ + "/") && target.ends_with(" (deleted)"))
        return true;
    }
    return false;
  }

 private:
  bool TakeFreeSpace() {
    const std::string filler = path_ + "/.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    std::vector<char> block(1 << 16, 0);
    for (size_t size = block.size(); size > 0;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == ENOSPC) {
        size /= 2;  // the last blocks, until not one byte more fits
        continue;
      }
      if (n <= 0) break;
    }
    ::close(fd);
    return true;
  }

  std::string path_;
  bool mounted_ = false;
};

}  // namespace tarnwick::testing
