// A private OpenLDAP directory for the end-to-end tests: Debian's slapd with a temporary
// configuration and database, listening on a free loopback port, loaded with the test users.
#pragma once

#include <memory>
#include <string>

#include "tests/support/testsupport.h"

namespace tarnwick::testing {

class Slapd {
 public:
  // The directory's suffix and its service account.
  static constexpr const char* kBase = "dc=example,dc=org";
  static constexpr const char* kServiceDN = "cn=svc,dc=example,dc=org";
  static constexpr const char* kServicePassword = "service-pass-4711";

  // Writes the configuration, loads `ldif` (entries below kBase; the base entry and the service
  // account are added first) with slapadd and starts slapd. ok() tells whether it listens.
  explicit Slapd(const std::string& ldif);
  bool ok() const { return ok_; }
  // Why it did not start.
  const std::string& failure() const { return failure_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Child> child_;
};

// Wrappers "ldapsearch" and "ldapwhoami" in a directory of their own that append every argument
// vector they get (one argument a line, each run introduced by "== <name>") to a log, then run the
// real programs.
class RecordingClients {
 public:
  RecordingClients();
  // The directory to put first on PATH.
  const std::string& bin() const { return bin_; }
  std::string log() const;

 private:
  TempDir dir_;
  std::string bin_;
  std::string log_;
};

}  // namespace tarnwick::testing
