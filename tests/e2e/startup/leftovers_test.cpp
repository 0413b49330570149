// The real server's start on a disk that an earlier process left in a bad way: the temporaries
// of writes that a crash cut off and report outputs without a history entry are removed, and a
// full state disk does not stop the start (the vendor networks file is rewritten only when the
// networks changed, and a rewrite that fails is tried again until it lands).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "src/base/files.h"
#include "src/identity/store.h"
#include "tests/support/server_fixture.h"
#include "tests/support/small_disk.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Gives the vendor of the identity state at `path` the networks `cidrs`.
void SetVendorNetworks(const std::string& path, std::vector<std::string> cidrs) {
  auto store = identity::Store::OpenStore(path);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->Update([&](identity::State& s) -> base::Status {
    s.vendors = {{.id = "vendor-1", .name = "Vendor", .enabled = true}};
    s.assignments = {{.id = "assignment-1",
                      .organisation_id = "org-1",
                      .vendor_id = "vendor-1",
                      .allowed_cidrs = cidrs,
                      .enabled = true}};
    return {};
  }));
}

std::string Text(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<missing>";
}

TEST(StartupLeftovers, TemporariesOfCutOffWritesAndUnnamedReportOutputsAreRemoved) {
  ServerFixture f(
      {{"letsencrypt", boost::json::object{{"email", "ops@example.org"},
                                           {"directory_url", "https://127.0.0.1:9/directory"}}},
       {"notifications",
        boost::json::object{{"enabled", true},
                            {"state_path", "/var/lib/tarnwick/notification-state.json"},
                            {"recipients", boost::json::array{"ops@example.org"}},
                            {"provider", "custom_smtp"},
                            {"smtp", boost::json::object{{"host", "127.0.0.1"},
                                                         {"port", 9},
                                                         {"security", "none"},
                                                         {"from", "tarnwick@example.org"}}}}}});
  const std::vector<std::string> temporaries = {
      f.Etc("config.json.tmp"),
      f.VarLib("targets.json.tmp"),
      f.VarLib("provider-health.json.tmp"),
      f.VarLib("acme-http01.json.tmp"),
      f.VarLib("reports.json.tmp"),
      f.VarLib("notification-state.json.tmp"),
  };
  for (const auto& p : temporaries) ASSERT_TRUE(base::WriteFileInPlace(p, "{\"cut", 0600)) << p;
  // One run of each kind: recorded (kept), and ended before its entry was stored (removed); a
  // file that is no report output stays whatever its name.
  const std::string out = "/var/lib/tarnwick/reports/org-1/";
  std::filesystem::create_directories(f.VarLib("reports/org-1"));
  for (const char* name : {"history-kept.csv", "history-kept.pdf", "history-lost.csv",
                           "history-lost.pdf", "notes.txt"})
    ASSERT_TRUE(base::WriteFileInPlace(f.VarLib("reports/org-1/") + name, "x", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(
      f.VarLib("reports.json"),
      R"({"definitions":null,"history":[{"id":"history-kept","organisation_id":"org-1","name":"n",)"
      R"("type":"inventory","generated_at":"2025-01-01T00:00:00Z","rows":0,"csv_path":")" +
          out + R"(history-kept.csv","pdf_path":")" + out + R"(history-kept.pdf"}]})",
      0600));

  ASSERT_TRUE(f.Start()) << f.child()->Output();
  for (const auto& p : temporaries) EXPECT_FALSE(base::FileExists(p)) << p;
  for (const char* name : {"history-kept.csv", "history-kept.pdf", "notes.txt"})
    EXPECT_TRUE(base::FileExists(f.VarLib("reports/org-1/") + name)) << name;
  for (const char* name : {"history-lost.csv", "history-lost.pdf"})
    EXPECT_FALSE(base::FileExists(f.VarLib("reports/org-1/") + name)) << name;
}

// With /var/lib/tarnwick full, the server still starts: a networks file that would not change is
// not written at all, and one whose networks changed keeps its last text (with a log line) until
// there is room again, when the retry writes it without a restart.
TEST(StartupLeftovers, AFullStateDiskDoesNotStopTheStart) {
  SmallDisk disk(16 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", disk.path().c_str(), 1);
  ServerFixture f;  // its installation lives on the small disk
  if (saved.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(f.root().starts_with(disk.path())) << f.root();

  SetVendorNetworks(f.VarLib("identity-state.json"), {"192.0.2.0/24"});
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  f.Stop();
  ASSERT_EQ(Text(f.VarLib("vendor-acl.desired")), "192.0.2.0/24\n");

  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_EQ(Fetch(f.port(), "GET", "/healthz").status, 200);
  f.Stop();

  disk.Free();
  SetVendorNetworks(f.VarLib("identity-state.json"), {"192.0.2.0/24", "198.51.100.0/24"});
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_EQ(Fetch(f.port(), "GET", "/healthz").status, 200);
  EXPECT_NE(f.child()->Output().find("vendor source networks file not written, will retry: "),
            std::string::npos)
      << f.child()->Output();
  EXPECT_EQ(Text(f.VarLib("vendor-acl.desired")), "192.0.2.0/24\n");

  disk.Free();
  const std::string want = "192.0.2.0/24\n198.51.100.0/24\n";
  for (auto end = std::chrono::steady_clock::now() + 60s;
       Text(f.VarLib("vendor-acl.desired")) != want && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Text(f.VarLib("vendor-acl.desired")), want);
  EXPECT_TRUE(f.child()->Running());
}

}  // namespace
}  // namespace tarnwick::testing
