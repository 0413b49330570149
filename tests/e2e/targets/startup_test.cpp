// The real server with its target store: the key file must be there and exactly 32 bytes, the
// store's files appear at their fixed paths, and the health task checks the stored targets at
// once after start. A server stopped while such a check runs leaves neither the Ansible process
// nor its files behind, and a starting server removes what an earlier one left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "src/base/files.h"
#include "tests/support/seed_state.h"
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

// Whether the process exists and has not ended (a zombie that nobody reaped has ended).
bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

TEST(TargetStartup, StoppedDuringAHealthCheckLeavesNoRunBehind) {
  // A stand-in for Ansible that hangs as a check of an unresponsive target does, with a child of
  // its own in its process group, and notes both process ids.
  TempDir stubs;
  stubs.Write("bin/ansible",
              "#!/bin/sh\nsleep 600 &\necho $! > " + stubs / "grandchild.pid" + "\necho $$ > " +
                  stubs / "ansible.pid.tmp" + "\nmv " + stubs / "ansible.pid.tmp" + " " +
                  stubs / "ansible.pid" + "\nwait\n",
              0755);
  const char* path = std::getenv("PATH");
  struct Case {
    std::string name;
    std::function<void(ServerFixture&)> stop;
    int status;
  } cases[] = {
      {"stopped by the service manager",
       [](ServerFixture& f) { ::kill(f.child()->pid(), SIGTERM); }, 128 + SIGTERM},
      {"ended by a settings save",
       [](ServerFixture& f) {
         auto r = Fetch(f.port(), "POST", "/api/admin/connectors/enabled",
                        {kAdministratorKey, "Content-Type: application/json"},
                        R"({"name":"nothing","enabled":false})");
         EXPECT_EQ(r.status, 200) << r.body;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stubs / "ansible.pid");
    ServerFixture f({}, {{"PATH", stubs / "bin" + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(WriteIdentityState(f, AdministratorState("example.test")));
    ASSERT_TRUE(base::WriteFileInPlace(f.Etc("secrets/ansible/id_ed25519"), "not a key\n", 0600));
    ASSERT_TRUE(base::WriteFileInPlace(
        f.VarLib("targets.json"),
        "{\"targets\":[{\"id\":\"web01\",\"organisation_id\":\"org-1\",\"name\":\"Web\","
        "\"host\":\"127.0.0.1\",\"platform\":\"linux\",\"application\":\"nginx\",\"port\":22,"
        "\"username\":\"deploy\",\"transport\":\"ssh\"}]}\n",
        0600));
    // What an earlier process that ended in the middle of its runs left behind.
    const std::string run = f.VarLib("ansible/run");
    std::filesystem::create_directories(run + "/ssh-0123ab");
    ASSERT_TRUE(base::WriteFileInPlace(run + "/inventory-0123abcd.yml", "password", 0600));
    ASSERT_TRUE(base::WriteFileInPlace(run + "/tarnwick-extra-vars-0123abcd.yaml", "pw", 0600));
    ASSERT_TRUE(base::WriteFileInPlace(run + "/ssh-0123ab/placeholder", "", 0600));
    ASSERT_TRUE(base::WriteFileInPlace(f.VarLib("ansible/inventory-89abcdef.yml"), "pw", 0600));
    ASSERT_TRUE(base::WriteFileInPlace(f.VarLib("ansible/known_hosts"), "kept\n", 0600));

    ASSERT_TRUE(f.Start()) << f.child()->Output();
    // The first health pass runs at once and hangs in the stand-in.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!base::FileExists(stubs / "ansible.pid") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(base::FileExists(stubs / "ansible.pid")) << f.child()->Output();
    const pid_t ansible = std::stoi(*base::ReadFile(stubs / "ansible.pid"));
    const pid_t grandchild = std::stoi(*base::ReadFile(stubs / "grandchild.pid"));
    // Only this process's run is there now: its inventory, its connection cache and its local
    // temporary directory.
    auto names = Names(run);
    EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    for (const auto& n : names)
      EXPECT_TRUE(n.starts_with("inventory-") || n.starts_with("ssh-") || n.starts_with("local-"))
          << n;
    for (const char* gone : {"inventory-0123abcd.yml", "tarnwick-extra-vars-0123abcd.yaml"})
      EXPECT_FALSE(base::FileExists(run + "/" + gone)) << gone;
    EXPECT_FALSE(base::FileExists(f.VarLib("ansible/inventory-89abcdef.yml")));

    c.stop(f);
    EXPECT_EQ(f.child()->Wait(30s), c.status) << f.child()->Output();
    EXPECT_TRUE(EndsWithin(ansible, 10s)) << "ansible outlived the server";
    EXPECT_TRUE(EndsWithin(grandchild, 10s)) << "ansible's child outlived the server";
    EXPECT_TRUE(Names(run).empty()) << ::testing::PrintToString(Names(run));
    EXPECT_EQ(base::ReadFile(f.VarLib("ansible/known_hosts")).value_or(""), "kept\n");
    if (Alive(grandchild)) ::kill(grandchild, SIGKILL);
    if (Alive(ansible)) ::kill(ansible, SIGKILL);
  }
}

TEST(TargetStartup, FreshInstallationGetsAnEmptyTargetFile) {
  ServerFixture f;
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_EQ(base::ReadFile(f.VarLib("targets.json")).value_or(""), "{\"targets\":[]}\n");
}

}  // namespace
}  // namespace tarnwick::testing
