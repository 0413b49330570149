// A machine that carries a Tarnwick installation of its own (tests/e2e/localrun/installed-host:
// the system account `tarnwick` and other files in /etc/tarnwick, /var/lib/tarnwick,
// /var/backups/tarnwick, the nginx site and a staging directory of a killed restore in /var/tmp,
// all inside a private mount namespace): a private run of scripts/run reads none of it, and the
// tests that make an installation or a target account of their own pass there without a skip.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "src/base/files.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSource = TARNWICK_SOURCE_DIR;
const std::string kBinary = TARNWICK_BINARY_DIR;
const std::string kHost = kSource + "/tests/e2e/localrun/installed-host";
const std::string kServer = kBinary + "/cmd/tarnwick-server/tarnwick-server";

// The process of process group `group` that runs `exe`; -1 when there is none.
pid_t findInGroup(pid_t group, const std::string& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec).string() != exe || ec) continue;
    const int pgid = ::getpgid(std::stoi(name));
    if (pgid == group) return std::stoi(name);
  }
  return -1;
}

base::ProcessResult inside(pid_t pid, const std::string& script) {
  base::ProcessOptions o;
  o.argv = {"nsenter", "-t", std::to_string(pid), "-m", "--", "sh", "-c", script};
  o.combine_output = true;
  auto r = base::RunProcess(base::Context().WithTimeout(60s), o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::ProcessResult{};
}

TEST(HostInstallation, PrivateRunReadsNothingOfIt) {
  TempDir host, local;
  const int port = FreePort();
  Child run({kHost, host.path(), kSource + "/scripts/run"},
            {{"TARNWICK_BUILD", kBinary},
             {"TARNWICK_LOCAL", local.path()},
             {"TARNWICK_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(run.WaitForLine("Tarnwick: open ", 60s)) << run.Output();
  ASSERT_TRUE(WaitForPort(port, 60s)) << run.Output();
  const pid_t server = findInGroup(run.pid(), fs::canonical(kServer).string());
  ASSERT_GT(server, 0) << run.Output();

  // Started as the service unit starts it, with glibc's malloc arenas limited.
  const std::string environ =
      base::ReadFile("/proc/" + std::to_string(server) + "/environ").value_or("");
  EXPECT_NE(environ.find(std::string("MALLOC_ARENA_MAX=2\0", 19)), std::string::npos);

  // What the server sees: its own configuration, and nothing of the host's installation.
  auto own = inside(server, "cat /etc/tarnwick/config.json");
  EXPECT_NE(own.stdout_text.find("\"listen\": \"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos)
      << own.stdout_text;
  auto seen =
      inside(server,
             "grep -rl 'host installation' /etc/tarnwick /var/lib/tarnwick "
             "/var/backups/tarnwick /etc/nginx/conf.d /var/tmp/tarnwick-restore-* 2>/dev/null; "
             "getent passwd tarnwick; true");
  EXPECT_EQ(seen.stdout_text, "") << "the private run sees the host's installation";
  // The host's installation is there for the machine itself (the namespace of installed-host).
  EXPECT_TRUE(fs::exists(host / "etc/tarnwick/config.json"));
  EXPECT_TRUE(fs::exists(host / "var/tmp/tarnwick-restore-host1/etc/tarnwick/secrets/targets.key"));
  EXPECT_NE(run.Output().find("First-run setup"), std::string::npos) << run.Output();
}

// The tests that create the service account in their private installation (the administration
// tool's) or prepare a target account `tarnwick` over SSH (the target store's), run on that host.
TEST(HostInstallation, AccountTestsPassBesideTheHostAccount) {
  struct Case {
    std::string binary, filter;
  } cases[] = {
      {"tests/e2e/admin/e2e_admin_seed_test",
       "AdminSeed.ServerStartsAsServiceAccountAndAcceptsTheKeys"},
      {"tests/e2e/admin/e2e_admin_backup_test",
       "AdminBackup.RoundTripRestoresEveryRecordForTheServiceAccount"},
      {"tests/e2e/targets/targets_e2e_test", "TargetsE2E.BootstrapPreparedTheAccount"},
  };
  for (const auto& c : cases) {
    TempDir host;
    Child t({kHost, host.path(), kBinary + "/" + c.binary, "--gtest_filter=" + c.filter});
    const int status = t.Wait(std::chrono::minutes(8));
    const std::string out = t.Output();
    EXPECT_EQ(status, 0) << c.binary << "\n" << out;
    // Exactly the one test named: a filter that matches nothing passes with no test run.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << c.binary << "\n" << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << c.binary << "\n" << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << c.binary << "\n" << out;
  }
}

}  // namespace
}  // namespace tarnwick::testing
