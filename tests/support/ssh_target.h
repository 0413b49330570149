// A Linux host on loopback for the end-to-end tests that reach one over SSH: the program re-runs
// itself inside scripts/private-root, where accounts, sudoers rules, SSH configuration and the
// installation's fixed paths exist only in a private mount namespace, then prepares the service
// account with the target bootstrap commands and starts Debian's OpenSSH server on a free
// loopback port.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {

struct PrivateRootOptions {
  // Also a network namespace of its own with only loopback up, so that fixed ports (443, 8080)
  // are free for the test's own programs.
  bool private_network = false;
};

// Re-runs this program inside scripts/private-root (with /home and /run private memory file
// systems, and name lookups going to a loopback resolver that does not exist, so only /etc/hosts
// answers) and returns its exit status; returns -1 in the inner run, which then goes on, and for
// a listing of the tests. `marker` names the environment variable that marks the inner run.
int EnterPrivateRoot(int argc, char** argv, const char* marker, PrivateRootOptions options = {});

// Runs a program with a two-minute limit, standard output and error together.
base::Result<base::ProcessResult> RunCommand(std::vector<std::string> argv,
                                             std::vector<std::string> env = {},
                                             std::optional<std::string> stdin_data = {});

class SSHTarget {
 public:
  // The server's Ansible key pair and the target store's key at the installation's fixed paths,
  // the account "tarnwick" prepared by the bootstrap commands, and sshd listening on `port`;
  // `error` tells what failed.
  SSHTarget();
  ~SSHTarget();
  SSHTarget(const SSHTarget&) = delete;
  SSHTarget& operator=(const SSHTarget&) = delete;

  // Runs the bootstrap commands for `account` as an operator pastes them (without the leading
  // "sudo": the test is root already). A stub "systemctl" that logs its arguments comes first on
  // the search path, after `extra_path` when given.
  base::Result<base::ProcessResult> Bootstrap(const std::string& account,
                                              const std::string& extra_path = "") const;
  // What the stub "systemctl" was asked, one call a line.
  std::string SystemctlCalls() const;
  TempDir& dir() { return tmp_; }

  std::string error;
  int port = 0;

 private:
  TempDir tmp_;
  std::unique_ptr<Child> sshd_;
};

}  // namespace tarnwick::testing
