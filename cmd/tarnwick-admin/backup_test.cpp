// The flushes and renames of backup and restore go through base::FileSyscalls, so that a trace of
// that table sees the order in which they reach the system: the archive's own flush before its
// directory's, and the renames that put a staged tree in place.
#include "cmd/tarnwick-admin/backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "tests/support/testsupport.h"

namespace tarnwick::admin {
namespace {
namespace fs = std::filesystem;

// "sync <path>" for a flush (the path the descriptor names), "rename <from> <to>" for a rename.
std::mutex traced_mu;
std::vector<std::string> traced;
void Trace(std::string line) {
  std::lock_guard l(traced_mu);
  traced.push_back(std::move(line));
}
int TracedSync(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  Trace("sync " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  return base::SystemFileSyscalls().fsync(fd);
}
int TracedRename(const char* from, const char* to) {
  Trace(std::string("rename ") + from + " " + to);
  return base::SystemFileSyscalls().rename(from, to);
}
const base::FileSyscalls kTraced{.fsync = TracedSync, .rename = TracedRename};

// Runs `f` with the traced calls in use and returns what they saw.
template <class F>
std::vector<std::string> tracing(F&& f) {
  {
    std::lock_guard l(traced_mu);
    traced.clear();
  }
  const base::FileSyscalls* before = base::SetFileSyscallsForTesting(&kTraced);
  f();
  base::SetFileSyscallsForTesting(before);
  std::lock_guard l(traced_mu);
  return traced;
}

// A restore removes the live trees right after writing its rollback archive: the archive's data
// must be on disk before its name is, and both before the restore goes on.
TEST(AdminBackupArchive, FlushesTheArchiveThenItsDirectory) {
  testing::TempDir dir;
  const std::string tree = fs::canonical(dir.path()).string() + "/tree";
  fs::create_directories(tree + "/sub");
  dir.Write("tree/sub/state.json", "{}\n", 0600);
  const std::string out = fs::canonical(dir.path()).string() + "/out";
  fs::create_directories(out);
  const std::string archive = out + "/backup.tar.gz";
  base::Status st;
  auto calls = tracing([&] { st = writeBackupArchive(archive, {tree}); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + archive, "sync " + out}));
  EXPECT_GT(fs::file_size(archive), 0u);
}

// The staged entries reach the live root by renames through the table.
TEST(AdminBackupArchive, MoveIntoRenamesTheStagedEntries) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/staged/artifacts/host.example.com");
  fs::create_directories(root + "/live");
  dir.Write("staged/control-state.json", "{}\n", 0600);
  dir.Write("staged/artifacts/host.example.com/certificate.pem", "PEM", 0644);
  base::Status st;
  auto calls = tracing([&] { st = moveInto(root + "/staged", root + "/live", std::nullopt); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "rename " + root + "/staged/artifacts " + root + "/live/artifacts",
                       "rename " + root + "/staged/control-state.json " + root +
                           "/live/control-state.json"}));
  EXPECT_EQ(base::ReadFile(root + "/live/artifacts/host.example.com/certificate.pem").value_or(""),
            "PEM");
  EXPECT_TRUE(fs::is_empty(root + "/staged"));
}

}  // namespace
}  // namespace tarnwick::admin
