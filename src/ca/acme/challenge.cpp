/*
 * Changes the token file by reading it, editing the map and replacing the whole file. The changing
 * functions take the process mutex first and then the flock on the side file, and hold both until
 * the write is done. writeChallenges takes neither lock, so a caller that shares the file must
 * already hold them. ChallengeValue reads without locks.
 */
#include "src/ca/acme/challenge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "src/base/files.h"
#include "src/ca/acme/wire.h"

namespace tarnwick::ca::acme {
namespace {

// A challenge file larger than this is not read (it only ever holds a handful of tokens).
constexpr size_t kMaxChallengeFileBytes = 1u << 20;

// Threads of this process are serialised here; other processes by the flock on the side file.
std::mutex& processLock() {
  static std::mutex m;
  return m;
}

// Holds the flock for the life of the object. Take waits without a time limit and is meant to be
// called once per object, since a second call would overwrite the descriptor still to be closed.
class fileLock {
 public:
  ~fileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  base::Status Take(const std::string& lock_path) {
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd_ < 0) return base::PathError("open", lock_path, errno);
    // A signal can interrupt the wait, which then starts again. On another failure the destructor
    // still closes the descriptor.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return base::PathError("lock", lock_path, errno);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

std::string dirOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

std::string ChallengeLockPath(const std::string& challenge_file) {
  return challenge_file + ".lock";
}

base::Status writeChallenges(const std::string& path,
                             const std::map<std::string, std::string>& members) {
  std::string dir = dirOf(path);
  if (!dir.empty()) TW_CHECK(base::MakeDirs(dir, 0750));
  return base::WriteFileTmpRename(path, EncodeChallenges(members), 0640);
}

base::Status setChallenge(const std::string& path, const std::string& token,
                          const std::string& key_authorization) {
  std::string dir = dirOf(path);
  // The side file lies in the same directory, so the directory must exist before the lock can be
  // taken.
  if (!dir.empty()) TW_CHECK(base::MakeDirs(dir, 0750));
  std::lock_guard l(processLock());
  fileLock lock;
  TW_CHECK(lock.Take(ChallengeLockPath(path)));
  std::map<std::string, std::string> members;
  auto text = base::ReadFile(path, kMaxChallengeFileBytes);
  if (text) {
    if (auto parsed = ParseChallenges(*text)) members = std::move(*parsed);
  } else if (!text.error().is(base::ErrorKind::kNotFound)) {
    return base::wrap("read ACME challenge file", std::move(text).error());
  }
  members[token] = key_authorization;
  return writeChallenges(path, members);
}

void removeChallenge(const std::string& path, const std::string& token) {
  std::lock_guard l(processLock());
  // Without a file there is nothing to take out, and no side file is created for it.
  if (!base::FileExists(path)) return;
  fileLock lock;
  if (!lock.Take(ChallengeLockPath(path))) return;
  auto text = base::ReadFile(path, kMaxChallengeFileBytes);
  if (!text) return;
  auto members = ParseChallenges(*text);
  if (!members || members->erase(token) == 0) return;
  // The token is spent once its challenge ended; a member that stays is never served again.
  base::Discard(
      writeChallenges(path, *members),
      "the token is spent once its challenge ended; a member that stays is never served again");
}

void removeStaleChallengeWrite(const std::string& path) {
  std::lock_guard l(processLock());
  if (!base::FileExists(path + ".tmp")) return;
  fileLock lock;
  // Another process may be writing through this very temporary. Once its lock is released, a
  // temporary still there belongs to a write that was cut off.
  if (!lock.Take(ChallengeLockPath(path))) return;
  base::RemoveStaleTmp(path);
}

std::optional<std::string> ChallengeValue(const std::string& path, const std::string& token) {
  auto text = base::ReadFile(path, kMaxChallengeFileBytes);
  if (!text) return std::nullopt;
  auto members = ParseChallenges(*text);
  if (!members) return std::nullopt;
  auto it = members->find(token);
  if (it == members->end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnwick::ca::acme
