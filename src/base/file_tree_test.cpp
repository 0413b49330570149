#include "src/base/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "tests/support/testsupport.h"
#include "tests/support/traced_files.h"

namespace tarnwick::base {
namespace {
namespace fs = std::filesystem;

mode_t Mode(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The staged entries reach the live root by renames through the table.
TEST(FileTree, MoveIntoRenamesTheStagedEntries) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/staged/artifacts/host.example.com");
  fs::create_directories(root + "/live");
  dir.Write("staged/control-state.json", "{}\n", 0600);
  dir.Write("staged/artifacts/host.example.com/certificate.pem", "PEM", 0644);
  Status st;
  std::vector<std::string> calls;
  {
    testing::TracedFileCalls traced;
    st = MoveInto(root + "/staged", root + "/live", std::nullopt);
    calls = traced.Calls();
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "rename " + root + "/staged/artifacts " + root + "/live/artifacts",
                       "rename " + root + "/staged/control-state.json " + root +
                           "/live/control-state.json"}));
  EXPECT_EQ(ReadFile(root + "/live/artifacts/host.example.com/certificate.pem").value_or(""),
            "PEM");
  EXPECT_TRUE(fs::is_empty(root + "/staged"));
}

// A directory standing in the way takes the moved contents and the moved directory's mode; any
// other entry in the way stops the move, naming it.
TEST(FileTree, MoveIntoMergesIntoAStandingDirectoryOnly) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  dir.Write("staged/secrets/targets.key", "key", 0600);
  ASSERT_EQ(::chmod((root + "/staged/secrets").c_str(), 0700), 0);
  fs::create_directories(root + "/live/secrets");
  ASSERT_EQ(::chmod((root + "/live/secrets").c_str(), 0755), 0);
  ASSERT_TRUE(MoveInto(root + "/staged", root + "/live", std::nullopt));
  EXPECT_EQ(ReadFile(root + "/live/secrets/targets.key").value_or(""), "key");
  EXPECT_EQ(Mode(root + "/live/secrets"), 0700u);

  dir.Write("again/config.json", "{}", 0600);
  dir.Write("live/config.json", "old", 0600);
  auto st = MoveInto(root + "/again", root + "/live", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "restore target " + root + "/live/config.json is in the way");
  EXPECT_EQ(ReadFile(root + "/live/config.json").value_or(""), "old");
}

// A copy keeps each entry's permission bits, makes the missing parent, and takes only
// directories and regular files.
TEST(FileTree, CopyTreeKeepsModesAndRefusesOtherFileTypes) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  dir.Write("src/a/private-key.pem", "key", 0600);
  dir.Write("src/a/certificate.pem", "cert", 0644);
  ASSERT_EQ(::chmod((root + "/src/a").c_str(), 0750), 0);
  ASSERT_TRUE(CopyTree(root + "/src", root + "/new/dst", std::nullopt));
  EXPECT_EQ(ReadFile(root + "/new/dst/a/private-key.pem").value_or(""), "key");
  EXPECT_EQ(Mode(root + "/new/dst/a/private-key.pem"), 0600u);
  EXPECT_EQ(Mode(root + "/new/dst/a/certificate.pem"), 0644u);
  EXPECT_EQ(Mode(root + "/new/dst/a"), 0750u);

  ASSERT_EQ(::mkfifo((root + "/src/a/pipe").c_str(), 0600), 0);
  auto st = CopyTree(root + "/src", root + "/other", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsupported restore file type: " + root + "/src/a/pipe");
}

// Emptying keeps the directory itself and the entries it is told to keep; removing a tree takes
// everything, and a tree that is not there is no error.
TEST(FileTree, ClearTreeKeepsTheRootAndTheNamedEntries) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string() + "/live";
  for (int i = 0; i < 600; ++i)  // enough entries two levels down for several threads
    dir.Write("live/artifacts/host-" + std::to_string(i) + "/certificate.pem", "x", 0644);
  dir.Write("live/control-state.json", "{}", 0600);
  dir.Write("live/.restore-abc/etc/tarnwick/config.json", "{}", 0600);
  ASSERT_TRUE(ClearTree(root, {".restore-abc"}));
  EXPECT_EQ(EntryNames(root).value_or(std::vector<std::string>{}),
            std::vector<std::string>{".restore-abc"});
  ASSERT_TRUE(RemoveTree(root + "/.restore-abc"));
  EXPECT_FALSE(FileExists(root + "/.restore-abc"));
  EXPECT_TRUE(RemoveTree(root + "/.restore-abc"));
  EXPECT_FALSE(ClearTree(root + "/missing", {}));
}

// Directories are made below the base, never through a symbolic link that stands in the path.
TEST(FileTree, MakeDirsBelowNeverFollowsALink) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/staging");
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/staging/etc");
  auto st = MakeDirsBelow(root + "/staging", "etc/tarnwick", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + root + "/staging/etc: not a directory");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  ASSERT_TRUE(MakeDirsBelow(root + "/staging", "var/lib/tarnwick", 0700));
  EXPECT_EQ(Mode(root + "/staging/var/lib/tarnwick"), 0700u);
  EXPECT_EQ(Mode(root + "/staging/var"), 0700u);
}

// Paths are compared as texts, whole elements only; a path through a link into a tree is seen
// inside it once resolved.
TEST(FileTree, InsideTreeAndResolvedPath) {
  struct {
    std::string_view path, root;
    bool inside;
  } cases[] = {
      {"/etc/tarnwick", "/etc/tarnwick", true},
      {"/etc/tarnwick/secrets/x", "/etc/tarnwick", true},
      {"/etc/tarnwick-old/x", "/etc/tarnwick", false},
      {"/etc", "/etc/tarnwick", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideTree(c.path, c.root), c.inside) << c.path;

  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/var/lib/tarnwick");
  fs::create_directory_symlink(root + "/var/lib/tarnwick", root + "/link");
  EXPECT_EQ(ResolvedPath(root + "/link/backups/x.tar.gz"),
            root + "/var/lib/tarnwick/backups/x.tar.gz");
  EXPECT_EQ(ResolvedPath("/nonexistent-tw/x"), "/nonexistent-tw/x");
  EXPECT_EQ(AbsolutePath("/a/./b/../c").value_or(""), "/a/c");
  EXPECT_EQ(AbsolutePath("x/../y").value_or(""), CleanPath(fs::current_path().string() + "/y"));
}

}  // namespace
}  // namespace tarnwick::base
