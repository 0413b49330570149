// The plugin store's own writes, with the real ansible-playbook for the syntax check: a manifest
// or secret file whose replacement fails on a full disk keeps its earlier content.
#include "src/deployment/plugin_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "src/base/files.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/small_disk.h"
#include "tests/support/testsupport.h"

namespace tarnwick::deployment {
namespace {

constexpr const char* kPlaybook =
    "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n"
    "    - ansible.builtin.debug:\n        msg: deployed\n";

const base::Time kNow = base::Time::FromUnix(1760000000);

class PluginStoreTest : public ::testing::Test {
 protected:
  void Roots(const std::string& plugins, const std::string& secrets) {
    ::setenv("TARNWICK_PLUGIN_ROOT", plugins.c_str(), 1);
    ::setenv("TARNWICK_PLUGIN_SECRET_ROOT", secrets.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNWICK_PLUGIN_ROOT");
    ::unsetenv("TARNWICK_PLUGIN_SECRET_ROOT");
  }
  static PluginInput Demo() {
    PluginInput in;
    in.name = "demo";
    in.platform = "linux";
    in.playbook = kPlaybook;
    in.secret_names = {"token"};
    return in;
  }
  static std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<missing>";
  }
  testing::TempDir dir_;
  std::string ansible_ = dir_ / "ansible";
};

// A secret value that cannot be written whole leaves the earlier value in its file.
TEST_F(PluginStoreTest, FailedSecretWriteKeepsTheEarlierSecret) {
  Roots(dir_ / "plugins", dir_ / "secrets");
  PluginInput v1 = Demo();
  v1.secrets = {{"token", "old-token"}};
  auto first = InstallPlugin(v1, ansible_, kNow);
  ASSERT_TRUE(first) << first.error().message;
  const std::string secret = dir_ / "secrets/demo/token.secret";
  ASSERT_EQ(Read(secret), "old-token\n");

  PluginInput v2 = Demo();
  v2.secrets = {{"token", std::string(100 << 10, 's')}};
  PluginResult<PluginInstalled> second;
  {
    testing::FileSizeLimit limit(64 << 10);
    second = InstallPlugin(v2, ansible_, kNow);
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "plugin_secret_failed");
  const std::string kept = Read(secret);
  EXPECT_TRUE(kept == "old-token\n") << "the secret file now holds " << kept.size() << " bytes";
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A manifest that does not fit on the disk any more leaves the earlier manifest whole.
TEST_F(PluginStoreTest, FailedManifestWriteKeepsTheEarlierManifest) {
  testing::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs a private tmpfs mount (root)";
  Roots(disk / "plugins", disk / "secrets");
  auto first = InstallPlugin(Demo(), ansible_, kNow);
  ASSERT_TRUE(first) << first.error().message;
  const std::string manifest = disk / "plugins/demo/plugin.json";
  const std::string earlier = Read(manifest);
  ASSERT_LT(earlier.size(), 4096u);

  // The new version declares so many secrets that its manifest needs two pages of the disk, and
  // brings one secret value. The disk is left with the three pages that the staged playbook and
  // the snapshot of the earlier version take; the playbook moved into place gives one back, which
  // the new secret file takes: nothing is left for the manifest.
  PluginInput v2 = Demo();
  for (int i = 0; i < 80; ++i)
    v2.secret_names.push_back("secret_" + std::string(50, 'a' + i % 26) + std::to_string(i));
  v2.secrets = {{"token", "new-token"}};
  ASSERT_TRUE(disk.Fill());
  const std::string filler = disk / ".filler";
  struct stat st {};
  ASSERT_EQ(::stat(filler.c_str(), &st), 0);
  ASSERT_EQ(::truncate(filler.c_str(), st.st_size - 3 * 4096), 0);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_bsize, 4096u);
  ASSERT_EQ(vfs.f_bavail, 3u);

  auto second = InstallPlugin(v2, ansible_, kNow);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "plugin_write_failed");
  EXPECT_EQ(Read(manifest), earlier);
  disk.Free();
}

}  // namespace
}  // namespace tarnwick::deployment
