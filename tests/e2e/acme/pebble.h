// Pebble, the ACME test authority, with pebble-challtestsrv as its DNS (every name resolves to
// 127.0.0.1), started on free loopback ports with a listener certificate from a test CA made here
// with openssl, and stopped on destruction.
//
// Pebble validates HTTP-01 challenges by fetching http://<name>:<http_port>/.well-known/
// acme-challenge/<token>. Whatever serves the challenge file on that port answers it: today the
// ChallengeResponder below; the real server's challenge route can take its place unchanged by
// listening on `http_port`.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpclient.h"
#include "src/ca/acme/testing/loopback_http.h"
#include "tests/support/testsupport.h"

namespace tarnwick::e2e {

struct PebbleOptions {
  // Port where the HTTP-01 answers are served.
  int http_port = 0;
  bool eab_required = false;
  std::map<std::string, std::string> eab_keys{};
  // Keep Pebble's default rejection of a share of valid nonces (false: PEBBLE_WFE_NONCEREJECT=0).
  bool reject_nonces = true;
  // PEBBLE_AUTHZREUSE (percentage of valid authorizations reused); negative keeps the default.
  int authz_reuse = -1;
  // Above 0: Pebble's validation sleeps up to this many seconds before each check
  // (PEBBLE_VA_SLEEPTIME), as a slow authority does; 0: it never sleeps (PEBBLE_VA_NOSLEEP).
  int va_sleep_seconds = 0;
};

class Pebble {
 public:
  static base::Result<std::unique_ptr<Pebble>> Start(PebbleOptions options);
  ~Pebble();

  std::string directory_url() const;
  std::string management_url() const;
  // This Pebble as the server's ACME connector "pebble", a member of "acme_providers", with its
  // account key, state and challenge file at the server's fixed paths.
  boost::json::object Connector(const std::string& email = "ops@example.test") const;
  // The test CA that signed the listener certificate (trust this to talk to Pebble).
  const std::string& ca_file() const { return ca_file_; }
  // An HTTP client trusting the test CA.
  std::shared_ptr<base::HttpClient> client(std::chrono::milliseconds timeout) const;
  // The certificate's revocation status from the management interface: {"Status", "Reason"}.
  base::Result<std::pair<std::string, int>> CertStatus(const std::string& leaf_pem) const;
  const std::string& dir() const { return dir_; }
  // Sends `sig` to the Pebble process: SIGSTOP pauses it (it answers nothing, connections stay
  // open), SIGCONT lets it go on.
  void Signal(int sig);
  // Waits until Pebble's log holds `text` at least `count` times; false when `timeout` passed.
  bool WaitForLog(std::string_view text, int count, std::chrono::milliseconds timeout) const;
  // How often Pebble's log holds `text`.
  int CountInLog(std::string_view text) const;

 private:
  Pebble() = default;
  std::string dir_;
  std::string ca_file_;
  int acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, dns_mgmt_port_ = 0;
  std::unique_ptr<testing::Child> pebble_, dns_;
};

// Serves "/.well-known/acme-challenge/{token}" from the challenge file through ChallengeValue,
// as the server's challenge route does.
class ChallengeResponder {
 public:
  static base::Result<std::unique_ptr<ChallengeResponder>> Start(std::string challenge_file);
  int port() const { return server_->port(); }
  size_t requests() const { return server_->requests(); }

 private:
  std::unique_ptr<ca::acme::testing::LoopbackHTTP> server_;
};

// A CSR with a fresh P-256 key for `common_name` and the DNS names `names`.
base::Result<std::string> MakeCSR(const std::string& common_name,
                                  const std::vector<std::string>& names);
// The DNS names of the first certificate of a PEM text, sorted.
std::vector<std::string> CertificateNames(const std::string& pem);

// The hexadecimal serial of the first certificate of a PEM text, as Pebble writes it.
std::string SerialHex(const std::string& pem);

}  // namespace tarnwick::e2e
