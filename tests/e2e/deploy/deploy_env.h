// A Linux deployment target on loopback for the deployment tests and the benchmark: Debian's
// OpenSSH server with the service account that the bootstrap commands prepare, and nginx serving
// TLS with a starting certificate from the site files the Linux playbook replaces. Everything
// runs inside scripts/private-root (see EnterPrivateRoot), so accounts, sudoers rules, nginx's
// configuration and the installation's fixed paths exist only in a private mount namespace.
#pragma once

#include <memory>
#include <string>

#include "src/artifacts/store.h"
#include "src/base/error.h"
#include "src/targets/store.h"
#include "tests/support/ssh_target.h"
#include "tests/support/testsupport.h"
#include "tests/testca/testca.h"

namespace tarnwick::deploytest {

// The host name of the site; it resolves to 127.0.0.1 inside the private root.
inline constexpr const char* kSiteName = "site.deploy.test";
inline constexpr const char* kTargetID = "web-01";

// Re-runs this program inside scripts/private-root (with /home and /run private memory file
// systems, name lookups limited to /etc/hosts) and returns its exit status; returns -1 in the
// inner run, which then goes on. `marker` names the environment variable marking the inner run.
// `options` can add a network namespace of its own (see tarnwick::testing::EnterPrivateRoot).
int EnterPrivateRoot(int argc, char** argv, const char* marker,
                     tarnwick::testing::PrivateRootOptions options = {});

class LinuxTarget {
 public:
  // Prepares the account and starts sshd and nginx, which serves the site on 127.0.0.1 at
  // `https_port` (0: a free port); `error` is set when that failed.
  explicit LinuxTarget(int https_port = 0);
  ~LinuxTarget();

  std::string error;
  int ssh_port = 0;
  int https_port = 0;
  std::shared_ptr<testca::TestCA> ca;
  std::shared_ptr<targets::Store> store;
  artifacts::Store artifacts;
  std::string starting_certificate;  // PEM served before any deployment

  // A new key and certificate for the site, stored as an issuance would store them.
  base::Result<artifacts::Written> Issue();
  // The SHA-256 fingerprint of the leaf nginx serves now.
  std::string ServedFingerprint();
  // The same, of the leaf served at `address`:`port` for the site's name.
  std::string ServedFingerprintAt(const std::string& address, int port);
  // The served fingerprint once it is `expected`, or the last one seen after a minute: a reload
  // that nginx was asked for takes effect when its master gets to it, which on a busy machine
  // can be after the playbook has returned.
  std::string WaitServed(const std::string& expected);
  std::string Fingerprint(const std::string& pem_file);
  // The one-host inventory of the target, written by the target store.
  std::string InventoryFile();

 private:
  std::unique_ptr<tarnwick::testing::TempDir> tmp_;
  std::unique_ptr<tarnwick::testing::SSHTarget> ssh_;
  std::unique_ptr<tarnwick::testing::Child> nginx_;
};

// A second Linux host with the same site, on 127.0.0.2: sshd for the account that the first
// target's set-up prepared, and nginx serving the site on 127.0.0.2 at `https_port` from a
// starting certificate of its own. Both run in a mount namespace of their own, in which the
// site's certificate directory, nginx's configuration and /run are this host's, so a deployment
// to it changes nothing of the first. `error` is set when it did not start.
class SecondHost {
 public:
  static constexpr const char* kAddress = "127.0.0.2";
  SecondHost(LinuxTarget& first, int https_port);
  ~SecondHost();

  std::string error;
  int ssh_port = 0;
  int https_port = 0;
  // The SHA-256 fingerprint of the leaf this host's nginx serves now.
  std::string ServedFingerprint();

 private:
  LinuxTarget& first_;
  std::unique_ptr<tarnwick::testing::TempDir> tmp_;
  std::unique_ptr<tarnwick::testing::Child> host_;
};

}  // namespace tarnwick::deploytest
