// The flushes of a backup archive go through base::FileSyscalls, so that a trace of that table
// sees the order in which they reach the system: the archive's own flush before its directory's.
#include "cmd/tarnwick-admin/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "tests/support/testsupport.h"
#include "tests/support/traced_files.h"

namespace tarnwick::admin {
namespace {
namespace fs = std::filesystem;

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
  std::vector<std::string> calls;
  {
    testing::TracedFileCalls traced;
    st = writeBackupArchive(archive, {tree});
    calls = traced.Calls();
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + archive, "sync " + out}));
  EXPECT_GT(fs::file_size(archive), 0u);
}

}  // namespace
}  // namespace tarnwick::admin
