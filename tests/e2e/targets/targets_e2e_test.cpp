// The target store against the real thing: Debian's OpenSSH server on a free loopback port and
// real Ansible. The whole test runs inside scripts/private-root, so the accounts, sudoers rules,
// SSH configuration and the installation's fixed paths it creates exist only in a private mount
// namespace; /home and /run are private memory file systems there, and name lookups go to a
// loopback resolver that does not exist, so no query leaves the machine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/targets/bootstrap.h"
#include "src/targets/store.h"
#include "tests/support/testsupport.h"

#ifndef TARNWICK_SOURCE_DIR
#error TARNWICK_SOURCE_DIR must be defined
#endif

namespace tarnwick::targets {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::Child;
using tarnwick::testing::TempDir;
namespace paths = config::paths;

constexpr const char* kInside = "TW_TARGETS_E2E_PRIVATE_ROOT";
constexpr const char* kPasswordUser = "pwuser";
constexpr const char* kPassword = "0x10";  // a number to a plain INI or YAML reader

base::ProcessResult RunCmd(std::vector<std::string> argv, std::vector<std::string> env = {},
                           std::optional<std::string> stdin_data = {}) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env_add = std::move(env);
  o.stdin_data = std::move(stdin_data);
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(120s), o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::ProcessResult{};
}

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

// The preparation commands of the bootstrap endpoint, run as the operator would paste them (the
// test runs as root already, so without the leading "sudo"). A stub "systemctl" first on the
// search path stands in for the service manager; `extra_path` can put more stubs before it.
base::ProcessResult RunBootstrap(const std::string& account, const std::string& stubs,
                                 const std::string& extra_path = "") {
  std::string pub(base::TrimSpace(Read(paths::kAnsiblePublicKey)));
  std::string cmd = LinuxBootstrapCommands(account, pub);
  EXPECT_TRUE(cmd.starts_with("sudo sh -c '"));
  std::string path =
      (extra_path.empty() ? "" : extra_path + ":") + stubs + ":" + std::string(std::getenv("PATH"));
  return RunCmd({"sh", "-c", cmd.substr(std::string("sudo ").size())}, {"PATH=" + path});
}

class TargetsE2E : public ::testing::Test {
 protected:
  static inline TempDir* tmp_ = nullptr;
  static inline Child* sshd_ = nullptr;
  static inline int port_ = 0;

  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    tmp_->Write("stubs/systemctl", "#!/bin/sh\necho \"$*\" >> " + *tmp_ / "systemctl.log" + "\n",
                0755);
    // The server's own Ansible key pair and the target store's key, at the installation's paths.
    std::filesystem::create_directories(base::DirName(paths::kAnsibleKey));
    ::chmod(paths::kSecretsDir, 0700);
    auto keygen = RunCmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarnwick", "-f",
                          paths::kAnsibleKey});
    ASSERT_TRUE(keygen.success()) << keygen.stdout_text;
    ASSERT_TRUE(base::WriteFileInPlace(paths::kTargetsKeyFile, base::RandomBytes(32), 0600));

    // The key account, prepared by the bootstrap commands.
    auto boot = RunBootstrap("tarnwick", *tmp_ / "stubs");
    ASSERT_EQ(boot.exit_code, 0) << boot.stdout_text;

    // A password account whose sudo asks for its password.
    auto add = RunCmd({"useradd", "--create-home", "--shell", "/bin/bash", kPasswordUser});
    ASSERT_TRUE(add.success()) << add.stdout_text;
    auto pw = RunCmd({"chpasswd"}, {}, std::string(kPasswordUser) + ":" + kPassword + "\n");
    ASSERT_TRUE(pw.success()) << pw.stdout_text;
    ASSERT_TRUE(base::WriteFileInPlace("/etc/sudoers.d/pwuser",
                                       std::string(kPasswordUser) + " ALL=(ALL) ALL\n", 0440));

    port_ = tarnwick::testing::FreePort();
    sshd_ = new Child({"/usr/sbin/sshd", "-D", "-e", "-p", std::to_string(port_), "-o",
                       "ListenAddress=127.0.0.1", "-o", "PidFile=none"});
    ASSERT_TRUE(tarnwick::testing::WaitForPort(port_, 10s)) << sshd_->Output();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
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
  EXPECT_NE(Read(*tmp_ / "systemctl.log").find("reload"), std::string::npos);

  // A second run keeps keys the account already had and adds ours only once.
  {
    std::ofstream(home + "/.ssh/authorized_keys", std::ios::app) << "ssh-ed25519 AAAAother other\n";
  }
  auto again = RunBootstrap("tarnwick", *tmp_ / "stubs");
  ASSERT_EQ(again.exit_code, 0) << again.stdout_text;
  EXPECT_EQ(Read(home + "/.ssh/authorized_keys"), pub + "\nssh-ed25519 AAAAother other\n");
}

TEST_F(TargetsE2E, BootstrapRefusesSystemAccountsAndUncheckedSudoers) {
  // "daemon" exists on every Debian system with a UID below UID_MIN.
  std::string before = Read("/etc/passwd");
  auto sys = RunBootstrap("daemon", *tmp_ / "stubs");
  EXPECT_NE(sys.exit_code, 0);
  EXPECT_NE(sys.stdout_text.find("refusing to prepare the system account daemon"),
            std::string::npos)
      << sys.stdout_text;
  EXPECT_FALSE(base::FileExists("/usr/sbin/.ssh/authorized_keys"));
  EXPECT_EQ(Read("/etc/passwd"), before);

  // A sudoers rule that visudo does not pass never takes effect, and no temporary is left.
  tmp_->Write("failing-visudo/visudo", "#!/bin/sh\necho 'parse error' >&2\nexit 1\n", 0755);
  auto bad = RunBootstrap("svcnew", *tmp_ / "stubs", *tmp_ / "failing-visudo");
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
      // First, before a good login leaves an SSH control master that the same host, port and
      // user would share.
      {"pw-wrong", "failed", "Authentication failed"},
      // Reached by password: host key learnt, sudo answered with the same password, and the
      // password reaches SSH as the text it is.
      {"pw-ok", "healthy", "Management channel authenticated"},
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

// Runs the tests inside scripts/private-root: re-executes this program there, then makes /home
// and /run private and points name lookups at loopback before any test starts.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && !std::getenv(tarnwick::targets::kInside)) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "this test needs root for its private mount namespace\n");
      return 1;
    }
    char root_template[] = "/tmp/tw-targets-e2e-XXXXXX";
    char* root = ::mkdtemp(root_template);
    if (!root) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(tarnwick::targets::kInside, "1", 1);
      std::vector<std::string> args = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root",
                                       root, "/proc/self/exe"};
      args[2] = std::filesystem::read_symlink("/proc/self/exe").string();
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      std::perror("execv private-root");
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (!listing) {
    if (::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      std::perror("mount private /home and /run");
      return 1;
    }
    std::filesystem::create_directories("/run/sshd");
    ::unlink("/etc/resolv.conf");
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    // A service account's home is often missing or read-only: every Ansible run must do without.
    ::setenv("HOME", "/proc/tarnwick-no-home", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
