/*
 * Gives a test a private machine with an SSH server on it. EnterPrivateRoot makes the program run
 * twice: the outer run forks, waits and passes on the exit status, while the inner one, known by
 * an environment variable, finishes the mounts and goes on to the tests. An SSHTarget belongs in
 * that inner run, because its constructor replaces keys at fixed paths and runs the bootstrap
 * commands as root. It stops at the first step that fails, with the reason in `error`.
 */
#include "tests/support/ssh_target.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/targets/bootstrap.h"

#ifndef TARNWICK_SOURCE_DIR
#error TARNWICK_SOURCE_DIR must be defined
#endif

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace paths = config::paths;

// Empty on success, so that a caller can test the text itself.
std::string Failed(const std::string& what, const base::Result<base::ProcessResult>& r) {
  if (!r) return what + ": " + r.error().text();
  if (!r->success()) return what + ": " + r->ExitText() + ": " + r->stdout_text;
  return "";
}

}  // namespace

int EnterPrivateRoot(int argc, char** argv, const char* marker, PrivateRootOptions options) {
  // Listing the tests needs neither root nor the mounts, so it is let through before both.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return -1;
  if (!std::getenv(marker)) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "this program needs root for its private mount namespace\n");
      return 1;
    }
    char root_template[] = "/tmp/tw-private-root-XXXXXX";
    char* root = ::mkdtemp(root_template);
    if (!root) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(marker, "1", 1);
      // The link gives the path of the running binary whatever argv[0] says; the original
      // arguments follow from argv[1] on.
      std::vector<std::string> args = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root",
                                       root, fs::read_symlink("/proc/self/exe").string()};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      // Reached only when execv failed. _exit ends the copy without running the exit handlers it
      // shares with the parent.
      std::perror("execv private-root");
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The directory can go only after the inner run has ended. A failed removal is ignored, so the
    // status stays that of the tests; an inner run killed by a signal counts as 1.
    std::error_code ec;
    fs::remove_all(root, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("mount private /home and /run");
    return 1;
  }
  // unshare moves only the calling thread, and what it starts later, into the new namespace, so
  // this has to come before other threads exist.
  if (options.private_network) {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare network namespace");
      return 1;
    }
    auto up = RunCommand({"ip", "link", "set", "lo", "up"});
    if (!up || !up->success()) {
      std::fprintf(stderr, "ip link set lo up: %s\n",
                   up ? up->stdout_text.c_str() : up.error().text().c_str());
      return 1;
    }
  }
  // sshd needs this directory, and the empty file system just mounted on /run has hidden any
  // earlier one.
  fs::create_directories("/run/sshd");
  ::unlink("/etc/resolv.conf");
  // With the old name unlinked, this makes a new file instead of writing through a symbolic link,
  // which resolv.conf often is.
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
  return -1;
}

base::Result<base::ProcessResult> RunCommand(std::vector<std::string> argv,
                                             std::vector<std::string> env,
                                             std::optional<std::string> stdin_data) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env_add = std::move(env);
  o.stdin_data = std::move(stdin_data);
  // Standard error lands in stdout_text too, which is why Failed shows that text alone.
  o.combine_output = true;
  return base::RunProcess(base::Context::Background().WithTimeout(120s), o);
}

SSHTarget::SSHTarget() {
  tmp_.Write("stubs/systemctl", "#!/bin/sh\necho \"$*\" >> " + tmp_ / "systemctl.log" + "\n",
             0755);
  // The server's Ansible key pair and the target store's key, at the installation's paths.
  fs::create_directories(base::DirName(paths::kAnsibleKey));
  ::chmod(paths::kSecretsDir, 0700);
  ::unlink(paths::kAnsibleKey);
  ::unlink(paths::kAnsiblePublicKey);
  // ssh-keygen asks before it overwrites a key, hence the removal of both files above.
  if (auto e = Failed("ssh-keygen", RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                "-C", "tarnwick", "-f", paths::kAnsibleKey}));
      !e.empty()) {
    error = e;
    return;
  }
  if (!base::FileExists(paths::kTargetsKeyFile) &&
      !base::WriteFileInPlace(paths::kTargetsKeyFile, base::RandomBytes(32), 0600)) {
    error = "write the target store key";
    return;
  }
  // Has to follow ssh-keygen, since Bootstrap reads the public key from its file.
  if (auto e = Failed("bootstrap", Bootstrap("tarnwick")); !e.empty()) {
    error = e;
    return;
  }
  port = FreePort();
  // -D keeps sshd in the foreground, so that Child holds the server itself, and -e sends its log
  // to standard error, where Output finds it for the message below.
  sshd_ = std::make_unique<Child>(std::vector<std::string>{
      "/usr/sbin/sshd", "-D", "-e", "-p", std::to_string(port), "-o", "ListenAddress=127.0.0.1",
      "-o", "PidFile=none"});
  if (!WaitForPort(port, 10s)) error = "sshd did not start: " + sshd_->Output();
}

SSHTarget::~SSHTarget() = default;

base::Result<base::ProcessResult> SSHTarget::Bootstrap(const std::string& account,
                                                       const std::string& extra_path) const {
  auto pub = base::ReadFile(paths::kAnsiblePublicKey);
  if (!pub) return pub.error();
  std::string cmd = targets::LinuxBootstrapCommands(account, std::string(base::TrimSpace(*pub)));
  // The prefix is cut off by its length below, so other commands would lose their first five
  // characters.
  if (!cmd.starts_with("sudo ")) return base::Error("bootstrap commands do not start with sudo");
  const char* path = std::getenv("PATH");
  // With `extra_path` "/x" the search goes through /x, then the stubs, then the inherited path, so
  // a program in /x can even replace the stub.
  std::string search = (extra_path.empty() ? "" : extra_path + ":") + tmp_ / "stubs" + ":" +
                       (path ? path : "/usr/bin:/bin");
  return RunCommand({"sh", "-c", cmd.substr(std::string("sudo ").size())}, {"PATH=" + search});
}

std::string SSHTarget::SystemctlCalls() const {
  return base::ReadFile(tmp_ / "systemctl.log").value_or("");
}

}  // namespace tarnwick::testing
