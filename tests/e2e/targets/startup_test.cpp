// The real server with its target store: the key file must be there and exactly 32 bytes, the
// store's files appear at their fixed paths, and the health task checks the stored targets at
// once after start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "src/base/files.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(TargetStartup, KeyFileProblemsEndTheStartup) {
  struct Case {
    std::string name;
    std::optional<std::string> key;  // absent: no key file at all
    std::string want;
  } cases[] = {
      {"missing", std::nullopt,
       "read target encryption key: open /etc/tarnwick/secrets/targets.key: no such file or "
       "directory"},
      {"short", std::string(31, 'k'), "target encryption key must contain exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    std::filesystem::remove(f.Etc("secrets/targets.key"));
    if (c.key) {
      ASSERT_TRUE(base::WriteFileInPlace(f.Etc("secrets/targets.key"), *c.key, 0600));
    }
    EXPECT_FALSE(f.Start()) << c.name;
    EXPECT_EQ(f.child()->Wait(30s), 1) << c.name;
    EXPECT_NE(f.child()->Output().find(c.want), std::string::npos)
        << c.name << ": " << f.child()->Output();
  }
}

TEST(TargetStartup, StoreFilesAndTheFirstHealthPass) {
  ServerFixture f;
  // A stored Linux target on a loopback port where nothing listens, and an automation key file,
  // so the first pass runs Ansible and records the refusal.
  int port = FreePort();
  ASSERT_TRUE(base::WriteFileInPlace(f.Etc("secrets/ansible/id_ed25519"), "not a key\n", 0600));
  std::filesystem::create_directories(f.VarLib(""));
  std::string targets =
      "{\"targets\":[{\"id\":\"web01\",\"organisation_id\":\"org-a\",\"name\":\"Web\","
      "\"host\":\"127.0.0.1\",\"platform\":\"linux\",\"application\":\"nginx\",\"port\":" +
      std::to_string(port) + ",\"username\":\"deploy\",\"transport\":\"ssh\"}]}\n";
  ASSERT_TRUE(base::WriteFileInPlace(f.VarLib("targets.json"), targets, 0600));
  ASSERT_TRUE(f.Start()) << f.child()->Output();

  struct stat st {};
  ASSERT_EQ(::stat(f.VarLib("ansible").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string text;
  auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    text = base::ReadFile(f.VarLib("targets.json")).value_or("");
    if (text.find("\"health_status\"") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(text.find("\"health_status\": \"failed\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"health_message\": \"Target unreachable\""), std::string::npos) << text;
}

TEST(TargetStartup, FreshInstallationGetsAnEmptyTargetFile) {
  ServerFixture f;
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_EQ(base::ReadFile(f.VarLib("targets.json")).value_or(""), "{\"targets\":[]}\n");
}

}  // namespace
}  // namespace tarnwick::testing
