// Test helper: a local HTTPS stand-in for the Sectigo API (fake_sectigo.py), started on a free
// loopback port with a test CA made by openssl in a temporary directory.
//
//   FakeSectigo fake;                       // starts it; ok() tells whether that worked
//   fake.Set(R"({"pending_polls": 2})");    // steer it
//   auto reqs = fake.Requests();            // what it received
//
// The test CA signs both the fake's TLS certificate and the certificates it issues; clients
// trust it through ca_file() (HttpClientOptions::extra_ca_file, or SSL_CERT_FILE for a child
// process).
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "src/base/httpclient.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {

class FakeSectigo {
 public:
  FakeSectigo();
  ~FakeSectigo();
  FakeSectigo(const FakeSectigo&) = delete;
  FakeSectigo& operator=(const FakeSectigo&) = delete;

  // Empty when the fake is running, else why it is not.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string api_base() const { return base_url() + "/api/ssl/v1"; }
  std::string auth_url() const { return base_url() + "/oauth2/token"; }
  // The test CA's certificate (PEM file).
  std::string ca_file() const { return tmp_ / "ca.pem"; }
  // The temporary directory, removed by the destructor; tests may put their own files in it.
  const std::string& dir() const { return tmp_.path(); }
  std::string client_id() const { return "tarnwick-client"; }
  std::string client_secret() const { return "tarnwick-secret"; }

  // Merges settings (a JSON object text) into the fake's; false when the fake refused them.
  bool Set(const std::string& json_object);
  // Forgets requests, tokens and certificates, and restores the default settings.
  bool Reset();
  // Every request received since the start or the last Reset, oldest first: objects with
  // "method", "path", "headers" (object) and "body".
  boost::json::array Requests();
  // A client that trusts the test CA.
  std::shared_ptr<base::HttpClient> Client() const { return http_; }

 private:
  std::string error_;
  TempDir tmp_;
  std::unique_ptr<Child> child_;  // stopped before the directory is removed
  int port_ = 0;
  std::shared_ptr<base::HttpClient> http_;
};

// Runs openssl with the arguments; empty on success, else its output.
std::string RunOpenSSL(const std::vector<std::string>& args);

}  // namespace tarnwick::testing
