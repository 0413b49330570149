// The target store against the real thing: Debian's OpenSSH server on a free loopback port and
// real Ansible. The whole test runs inside scripts/private-root, so the accounts, sudoers rules,
// SSH configuration and the installation's fixed paths it creates exist only in a private mount
// namespace; /home and /run are private memory file systems there, and name lookups go to a
// loopback resolver that does not exist, so no query leaves the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/targets/store.h"
#include "tests/support/ssh_target.h"
#include "tests/support/testsupport.h"

namespace tarnwick::targets {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::SSHTarget;
using tarnwick::testing::TempDir;
namespace paths = config::paths;

constexpr const char* kInside = "TW_TARGETS_E2E_PRIVATE_ROOT";
constexpr const char* kPasswordUser = "pwuser";
constexpr const char* kPassword = "0x10";  // a number to a plain INI or YAML reader
constexpr const char* kNoPasswordSudoUser = "pwsudo";

base::ProcessResult RunCmd(std::vector<std::string> argv, std::vector<std::string> env = {},
                           std::optional<std::string> stdin_data = {}) {
  auto r = tarnwick::testing::RunCommand(std::move(argv), std::move(env), std::move(stdin_data));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::ProcessResult{};
}

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

class TargetsE2E : public ::testing::Test {
 protected:
  static inline SSHTarget* host_ = nullptr;
  static inline TempDir* tmp_ = nullptr;
  static inline int port_ = 0;

  static void SetUpTestSuite() {
    // The key account prepared by the bootstrap commands, reached through sshd on loopback.
    host_ = new SSHTarget();
    ASSERT_TRUE(host_->error.empty()) << host_->error;
    tmp_ = &host_->dir();
    port_ = host_->port;

    // A password account whose sudo asks for its password.
    auto add = RunCmd({"useradd", "--create-home", "--shell", "/bin/bash", kPasswordUser});
    ASSERT_TRUE(add.success()) << add.stdout_text;
    auto pw = RunCmd({"chpasswd"}, {}, std::string(kPasswordUser) + ":" + kPassword + "\n");
    ASSERT_TRUE(pw.success()) << pw.stdout_text;
    ASSERT_TRUE(base::WriteFileInPlace("/etc/sudoers.d/pwuser",
                                       std::string(kPasswordUser) + " ALL=(ALL) ALL\n", 0440));
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    tmp_ = nullptr;
  }

  // The bootstrap commands run for `account`, with `extra_path` before the stubs.
  static base::ProcessResult RunBootstrap(const std::string& account,
                                          const std::string& extra_path = "") {
    auto r = host_->Bootstrap(account, extra_path);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::ProcessResult{};
  }

  // The store at the installation's fixed paths, as the server opens it.
  static std::shared_ptr<Store> ServerStore() {
    auto s = Store::Open(paths::kTargetsFile, paths::kTargetsKeyFile, paths::kAnsibleDir);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // The same files, on an installation without the SSH automation key.
  static std::shared_ptr<Store> PasswordStore() {
    StoreOptions o;
    o.ssh_key_path = *tmp_ / "no-automation-key";
    auto s = Store::Open(paths::kTargetsFile, paths::kTargetsKeyFile, paths::kAnsibleDir, o);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  static Target Linux(std::string id, std::string user, int port = 0) {
    Target t;
    t.id = std::move(id);
    t.organisation_id = "org-e2e";
    t.name = t.id;
    t.host = "127.0.0.1";
    t.platform = "linux";
    t.port = port ? port : port_;
    t.username = std::move(user);
    return t;
  }
};

TEST_F(TargetsE2E, BootstrapPreparedTheAccount) {
  std::string home = "/home/tarnwick";
  std::string pub(base::TrimSpace(Read(paths::kAnsiblePublicKey)));
  EXPECT_EQ(Read(home + "/.ssh/authorized_keys"), pub + "\n");
  EXPECT_EQ(Read("/etc/sudoers.d/tarnwick"), "tarnwick ALL=(ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(Read("/etc/ssh/sshd_config.d/60-tarnwick.conf"),
            "Match User tarnwick\n    PubkeyAuthentication yes\n    PasswordAuthentication no\n"
            "    AuthenticationMethods publickey\n");
  EXPECT_NE(host_->SystemctlCalls().find("reload"), std::string::npos);

  // A second run keeps keys the account already had and adds ours only once.
  {
    std::ofstream(home + "/.ssh/authorized_keys", std::ios::app) << "ssh-ed25519 AAAAother other\n";
  }
  auto again = RunBootstrap("tarnwick");
  ASSERT_EQ(again.exit_code, 0) << again.stdout_text;
  EXPECT_EQ(Read(home + "/.ssh/authorized_keys"), pub + "\nssh-ed25519 AAAAother other\n");
}

TEST_F(TargetsE2E, BootstrapRefusesSystemAccountsAndUncheckedSudoers) {
  // "daemon" exists on every Debian system with a UID below UID_MIN.
  std::string before = Read("/etc/passwd");
  auto sys = RunBootstrap("daemon");
  EXPECT_NE(sys.exit_code, 0);
  EXPECT_NE(sys.stdout_text.find("refusing to prepare the system account daemon"),
            std::string::npos)
      << sys.stdout_text;
  EXPECT_FALSE(base::FileExists("/usr/sbin/.ssh/authorized_keys"));
  EXPECT_EQ(Read("/etc/passwd"), before);

  // A sudoers rule that visudo does not pass never takes effect, and no temporary is left.
  tmp_->Write("failing-visudo/visudo", "#!/bin/sh\necho 'parse error' >&2\nexit 1\n", 0755);
  auto bad = RunBootstrap("svcnew", *tmp_ / "failing-visudo");
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(Read("/etc/sudoers.d/tarnwick"), "svcnew ALL=(ALL) NOPASSWD: ALL\n");
  for (const auto& e : std::filesystem::directory_iterator("/etc/sudoers.d")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick")) << e.path();
  }
}

TEST_F(TargetsE2E, KeyTargetIsHealthy) {
  auto store = ServerStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Upsert(Linux("web01", "tarnwick"), "", ""));
  auto c = store->CheckHealth("web01", 60s);
  ASSERT_TRUE(c.status) << c.status.error().text();
  EXPECT_EQ(c.result.status, "healthy");
  EXPECT_EQ(c.result.message, "Management channel authenticated");
  // The host key was learnt on first contact into the installation's known-hosts file, and
  // Ansible's own files stayed under its directory although this process has no usable home.
  EXPECT_NE(Read(std::string(paths::kAnsibleDir) + "/known_hosts").find("ssh-ed25519"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(std::string(paths::kAnsibleDir) + "/home/.ansible"));
  auto stored = store->Get("org-e2e", "web01");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->health_status, "healthy");
}

TEST_F(TargetsE2E, PasswordTargetsAndTheirFailures) {
  auto store = PasswordStore();
  ASSERT_TRUE(store);
  int refused_port = tarnwick::testing::FreePort();
  Target unknown = Linux("unknown-host", kPasswordUser);
  unknown.host = "no-such-host.invalid";
  ASSERT_TRUE(store->Upsert(Linux("pw-ok", kPasswordUser), kPassword, ""));
  ASSERT_TRUE(store->Upsert(Linux("pw-wrong", kPasswordUser), "not-the-password", ""));
  ASSERT_TRUE(store->Upsert(Linux("pw-refused", kPasswordUser, refused_port), kPassword, ""));
  ASSERT_TRUE(store->Upsert(unknown, kPassword, ""));

  struct Case {
    std::string id, status, message;
  } cases[] = {
      // Reached by password: host key learnt, sudo answered with the same password, and the
      // password reaches SSH as the text it is.
      {"pw-ok", "healthy", "Management channel authenticated"},
      // Right after that good sign-in to the same host and user: the connection it opened is
      // not reused for another password.
      {"pw-wrong", "failed", "Authentication failed"},
      {"pw-refused", "failed", "Target unreachable"},
      {"unknown-host", "failed", "Target unreachable"},
  };
  for (const auto& c : cases) {
    auto r = store->CheckHealth(c.id, 60s);
    EXPECT_EQ(r.result.status, c.status) << c.id;
    EXPECT_EQ(r.result.message, c.message) << c.id;
    EXPECT_EQ(static_cast<bool>(r.status), c.status == "healthy") << c.id;
  }
}

TEST_F(TargetsE2E, AWrongPasswordRightAfterTheRightOneFails) {
  // Two targets of the same host, port and user, one with the right password and one with a
  // wrong one (in another organisation), checked one right after the other as the health pass
  // checks them: a connection that the right password opened must never serve the wrong one.
  // Once for an account whose sudo asks for the password, once for one whose sudo does not.
  auto add = RunCmd({"useradd", "--create-home", "--shell", "/bin/bash", kNoPasswordSudoUser});
  ASSERT_TRUE(add.success()) << add.stdout_text;
  auto pw = RunCmd({"chpasswd"}, {}, std::string(kNoPasswordSudoUser) + ":" + kPassword + "\n");
  ASSERT_TRUE(pw.success()) << pw.stdout_text;
  ASSERT_TRUE(base::WriteFileInPlace(
      "/etc/sudoers.d/pwsudo", std::string(kNoPasswordSudoUser) + " ALL=(ALL) NOPASSWD: ALL\n",
      0440));
  auto store = PasswordStore();
  ASSERT_TRUE(store);
  for (const std::string user : {kPasswordUser, kNoPasswordSudoUser}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(store->Upsert(Linux("right-" + user, user), kPassword, ""));
    Target guess = Linux("guess-" + user, user);
    guess.organisation_id = "org-other";
    ASSERT_TRUE(store->Upsert(guess, "not-the-password", ""));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto right = store->CheckHealth("right-" + user, 60s);
      EXPECT_EQ(right.result.status, "healthy") << right.result.message;
      auto wrong = store->CheckHealth("guess-" + user, 60s);
      EXPECT_EQ(wrong.result.status, "failed");
      EXPECT_EQ(wrong.result.message, "Authentication failed");
    }
  }
  // Each check's connection cache went with it.
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths::kAnsibleRunDir, ec))
    left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(TargetsE2E, TemplateValuesAreNeverRendered) {
  std::string marker = tmp_->path() + "/marker";
  std::string inject = "{{ lookup('pipe', 'touch " + marker + "') }}";
  for (auto store : {PasswordStore(), ServerStore()}) {
    ASSERT_TRUE(store);
    // As the connection password, the application password and the user name.
    ASSERT_TRUE(store->Upsert(Linux("inject-pw", kPasswordUser), inject, inject));
    ASSERT_TRUE(store->Upsert(Linux("inject-user", inject), inject, ""));
    for (std::string id : {"inject-pw", "inject-user"}) {
      auto r = store->CheckHealth(id, 60s);
      EXPECT_EQ(r.result.status, "failed") << id;
    }
    auto secret = store->ApplicationSecret("inject-pw");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, inject);
    EXPECT_FALSE(base::FileExists(marker));
  }
  // The ids and hosts that would carry the same payload are refused before they are stored.
  auto store = ServerStore();
  Target bad_id = Linux("{{lookup('pipe','touch " + marker + "')}}", "tarnwick");
  EXPECT_FALSE(store->Upsert(bad_id, "", ""));
  Target bad_host = Linux("bad-host", "tarnwick");
  bad_host.host = "-oProxyCommand=touch " + marker;
  EXPECT_FALSE(store->Upsert(bad_host, "", ""));
  EXPECT_FALSE(base::FileExists(marker));
}

}  // namespace
}  // namespace tarnwick::targets

// Runs the tests inside scripts/private-root, with /home and /run private and name lookups
// pointed at loopback before any test starts.
int main(int argc, char** argv) {
  int outer = tarnwick::testing::EnterPrivateRoot(argc, argv, tarnwick::targets::kInside);
  if (outer >= 0) return outer;
  // A service account's home is often missing or read-only: every Ansible run must do without.
  if (std::getenv(tarnwick::targets::kInside)) ::setenv("HOME", "/proc/tarnwick-no-home", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
