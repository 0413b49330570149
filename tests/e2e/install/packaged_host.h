// A Debian host of the test's own with the Tarnwick package installed for real: the calling
// thread (and every program it starts) moves into a private mount and network namespace, where
// /etc, /var and /usr are overlays whose changes land in a temporary directory and /run is empty,
// so `dpkg -i` and the maintainer scripts change nothing on the machine itself. Loopback is up
// and a connection to any 127.x.y.z address comes from that address, so that clients of several
// addresses can be told apart. `systemctl` is a stand-in that runs tarnwick.service as its unit
// file says (user, group, working directory, environment and environment file, umask, command)
// and nginx with the host's own configuration. An installation of the machine itself (its
// /etc/tarnwick, /var/lib/tarnwick, /var/backups/tarnwick, nginx site and `tarnwick` account) is
// hidden, as scripts/private-root hides it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {

// The Debian package of this build, made with CPack once for all the tests that need it (again
// when a program or a packaging file is newer).
std::string PackageFile();

class PackagedHost {
 public:
  PackagedHost();   // enters the namespaces; throws when they cannot be made
  ~PackagedHost();  // stops what runs in them

  // Installs the package with dpkg; its output.
  base::Result<base::ProcessResult> Install();
  // Runs a program inside, as root, with `env` added.
  base::Result<base::ProcessResult> Run(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::string& stdin_data = "");
  // Starts tarnwick.service through the stand-in and waits until it answers on 127.0.0.1:8080.
  bool StartService();
  // What the service wrote, and what systemctl was asked.
  std::string ServiceLog() const;
  std::vector<std::string> SystemctlCalls() const;

  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace tarnwick::testing
