// A private installation for the administration tool's end-to-end tests: /etc and /var are
// overlays (scripts/private-root) whose files live in a temporary directory, with the service
// account `tarnwick` created inside them (the machine's own account, if any, is not seen there), a
// `systemctl` stub first on PATH that records its calls and keeps unit states in files (and runs
// stub/on-reload-UNIT or stub/on-stop-UNIT, when the test put one there, for a reload or a stop),
// and the real server started as the service account.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

class Installation {
 public:
  // `listen_port` 0 picks a free port; the configuration is complete for the server.
  explicit Installation(int listen_port = 0);
  ~Installation();

  const std::string& root() const { return root_; }
  std::string Etc(const std::string& rel) const { return root_ + "/etc/tarnwick/" + rel; }
  std::string VarLib(const std::string& rel) const { return root_ + "/var/lib/tarnwick/" + rel; }
  std::string Path(const std::string& abs) const { return root_ + abs; }
  // The identity state file and its journal, one after the other: where the server's changes to
  // the identity state land.
  std::string IdentityStateText() const {
    return base::ReadFile(VarLib("vendor-state.json")).value_or("") +
           base::ReadFile(VarLib("vendor-state.json.journal")).value_or("");
  }
  const std::string& dir() const { return dir_.path(); }
  int port() const { return port_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs tarnwick-admin with `args` inside the installation (in the running server's namespace
  // while it runs), as root unless `as_user` names another account.
  ToolResult Tool(const std::vector<std::string>& args, const std::string& stdin_data = "",
                  const std::string& as_user = "");
  // Runs tarnwick-admin with `args` in a network namespace of its own, where the real server (as
  // the service account) listens on the installation's port; `env_prefix` goes between `env` and
  // the tool: settings ("PATH=/nonexistent"), or a command that runs the tool given after it.
  ToolResult ToolBesideServer(const std::vector<std::string>& args,
                              const std::string& env_prefix = "");
  // Runs any program inside the installation.
  ToolResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = "");

  // "KEY=VALUE" entries added to the environment of every program run inside.
  std::vector<std::string> extra_env;

  // Unit states as the stub sees them, and what it was asked.
  void SetActive(const std::string& unit, bool active);
  bool Active(const std::string& unit) const;
  std::vector<std::string> SystemctlCalls() const;
  void ClearCalls();
  // What the `hostname` stub prints for "-I".
  void SetHostnameOutput(const std::string& text);

  // Moves the server's listen address to 127.0.0.1:`port` in the configuration (the server, when
  // running, keeps its address until it starts again).
  void SetListenPort(int port);
  // Sets `listen` of `vendor_portal` to `listen` (removes it when empty), a server with it being
  // reached on loopback at `port`.
  void SetListen(const std::string& listen, int port);

  // Starts the server as the service account with extra environment; false when it did not
  // listen.
  bool StartServer(std::map<std::string, std::string> env = {});
  void StopServer();
  bool ServerRunning();
  // The server's process; its mount namespace is the installation's while it runs.
  pid_t ServerPid() const;
  std::string ServerOutput() const;

  // The identity state as stored.
  boost::json::value State() const;

 private:
  TempDir dir_;
  std::string root_, stub_;
  int port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<Child> server_;
};

}  // namespace tarnwick::testing
