/*
 * Checks the approved networks file as it lies on disk: its text, its mode, what a failed rewrite
 * leaves behind and what the retry does. The fixture fills a bare Server with a store, a fixed
 * clock and a file path, and the tests call SyncVendorACL and retryVendorACL directly, without any
 * HTTP request. A test puts vendors and assignments into the store, runs the rewrite and reads the
 * file back.
 */
#include "src/httpapi/vendor_admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/httpapi/server.h"
#include "tests/support/small_disk.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {
namespace {

const base::Time kNow = base::Time::FromCivil(2025, 6, 1, 12, 0, 0);

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. For a missing file
// the zeroed struct gives 0, which matches no mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class VendorACLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = identity::Store::OpenStore(dir_ / "state/identity-state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    // The clock stands at kNow, so expiry times can be set exactly on the boundary.
    srv_.Now = std::make_shared<base::FakeClock>(kNow);
    // The directories "lib/new" do not exist yet; the rewrite has to create them.
    srv_.VendorACLPath = dir_ / "lib/new/vendor-acl.desired";
  }
  // The marker keeps a missing file apart from an empty one, which reads as "".
  std::string FileText() {
    auto data = base::ReadFile(srv_.VendorACLPath);
    return data ? *data : "<missing>";
  }
  testing::TempDir dir_;
  Server srv_;
};

// Having no networks is a valid result: the file is still written, with no lines in it.
TEST_F(VendorACLTest, EmptyStateWritesAnEmptyFile) {
  ASSERT_TRUE(srv_.SyncVendorACL());
  EXPECT_EQ(FileText(), "");
  EXPECT_EQ(ModeOf(srv_.VendorACLPath), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "lib/new"), 0700u);
}

TEST_F(VendorACLTest, ListsActiveNetworksOnceInByteOrder) {
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) {
    // "v2" is there twice so that a repeated vendor record is shown not to repeat its networks.
    s.vendors = {{.id = "v1", .enabled = true},
                 {.id = "v2", .enabled = true},
                 {.id = "v3", .enabled = false},
                 {.id = "v2", .enabled = true}};
    // An assignment without an expiry argument gets the zero time, which means that it does not
    // expire.
    auto a = [](std::string org, std::string ven, std::vector<std::string> cidrs, bool enabled,
                base::Time exp = {}) {
      return identity::Assignment{.id = "a",
                                  .organisation_id = std::move(org),
                                  .vendor_id = std::move(ven),
                                  .allowed_cidrs = std::move(cidrs),
                                  .expires_at = exp,
                                  .enabled = enabled};
    };
    s.assignments = {
        a("o1", "v1", {"2001:db8::/32", "192.0.2.0/24", "not-a-net"}, true),
        a("o2", "v2", {"192.0.2.0/24", "10.0.0.0/8"}, true, kNow.Add(std::chrono::seconds(1))),
        a("o1", "v2", {"203.0.113.0/24"}, false),       // disabled assignment
        a("o1", "v3", {"198.51.100.0/24"}, true),       // disabled vendor
        a("o1", "missing", {"198.51.100.0/25"}, true),  // no vendor record
        a("o1", "v1", {"172.16.0.0/12"}, true, kNow),   // expired (not later)
    };
    return base::Status{};
  }));
  // An older file with another mode is replaced and ends 0600.
  std::filesystem::create_directories(dir_ / "lib/new");
  ASSERT_TRUE(base::WriteFileInPlace(srv_.VendorACLPath, "old\n", 0644));
  ASSERT_TRUE(srv_.SyncVendorACL());
  EXPECT_EQ(FileText(), "10.0.0.0/8\n192.0.2.0/24\n2001:db8::/32\n");
  EXPECT_EQ(ModeOf(srv_.VendorACLPath), 0600u);
  // No temporary file stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "lib/new"))
    ++files;
  EXPECT_EQ(files, 1);
  // One organisation only, for the vendor list.
  auto snap = srv_.Store->Snapshot();
  EXPECT_EQ(activeVendorCIDRs(kNow, *snap, std::string("o2")),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
}

TEST_F(VendorACLTest, Failures) {
  srv_.VendorACLPath.clear();
  auto st = srv_.SyncVendorACL();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vendor ACL request path is not configured");
  // A directory in place of the file: the rename fails and nothing is left behind.
  srv_.VendorACLPath = dir_ / "acl-dir";
  // The inner directory makes the target non-empty, and a file cannot be renamed over a directory.
  std::filesystem::create_directories(dir_ / "acl-dir/inner");
  EXPECT_FALSE(srv_.SyncVendorACL());
  // The scan covers the parent directory, since a temporary file would be left beside the target
  // and not inside it.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vendor-acl-")) << e.path();
}

// With the file's disk full, a rewrite that changes nothing writes nothing and succeeds (its mode
// is still put right); a rewrite of changed networks fails, keeps the last file, and lands with
// the retry once there is room, after which the retry has nothing left to do.
TEST_F(VendorACLTest, AFullDiskFailsOnlyAChangeWhichTheRetryLands) {
  tarnwick::testing::SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  srv_.VendorACLPath = disk / "vendor-acl.desired";
  // Replaces all vendors and assignments, so the file should hold exactly the networks passed in.
  // A failed ASSERT leaves only this lambda, not the test.
  auto networks = [&](std::vector<std::string> cidrs) {
    ASSERT_TRUE(srv_.Store->Update([&](identity::State& s) {
      s.vendors = {{.id = "v1", .enabled = true}};
      s.assignments = {{.id = "a1",
                        .organisation_id = "o1",
                        .vendor_id = "v1",
                        .allowed_cidrs = cidrs,
                        .enabled = true}};
      return base::Status{};
    }));
  };
  networks({"192.0.2.0/24"});
  ASSERT_TRUE(srv_.SyncVendorACL());
  // Filled only after the first rewrite, so that there is a good file to keep.
  ASSERT_TRUE(disk.Fill());

  ASSERT_TRUE(srv_.SyncVendorACL());
  ASSERT_EQ(::chmod(srv_.VendorACLPath.c_str(), 0644), 0);
  ASSERT_TRUE(srv_.SyncVendorACL());
  EXPECT_EQ(ModeOf(srv_.VendorACLPath), 0600u);
  // The last rewrite succeeded, so nothing is pending and the full disk does not matter.
  EXPECT_TRUE(retryVendorACL(srv_));

  networks({"192.0.2.0/24", "198.51.100.0/24"});
  auto failed = srv_.SyncVendorACL();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("no space left on device"), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(FileText(), "192.0.2.0/24\n");
  // The disk is still full, so the retry fails as well, and the rewrite stays pending for the call
  // after Free.
  EXPECT_FALSE(retryVendorACL(srv_));

  disk.Free();
  ASSERT_TRUE(retryVendorACL(srv_));
  EXPECT_EQ(FileText(), "192.0.2.0/24\n198.51.100.0/24\n");
  for (const auto& e : std::filesystem::directory_iterator(disk.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vendor-acl-")) << e.path();
  // Removing the file makes a needless rewrite visible: if the retry still had work, the file
  // would be back.
  ASSERT_EQ(::unlink(srv_.VendorACLPath.c_str()), 0);
  ASSERT_TRUE(retryVendorACL(srv_));
  EXPECT_EQ(FileText(), "<missing>");  // nothing was pending any more
}

}  // namespace
}  // namespace tarnwick::httpapi
