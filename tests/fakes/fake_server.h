// Test helper: starts one of the local CA fakes (tests/fakes/<api>/fake.py) on a free loopback
// port, talks to its control routes, and stops it when destroyed.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpclient.h"

namespace tarnwick::fakes {

// One request as the fake received it.
struct Received {
  std::string method;
  std::string path;  // without the query
  std::string query;
  boost::json::object headers;  // lower-case names
  std::string body;

  std::string Header(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  boost::json::value Json() const;
};

class FakeServer {
 public:
  // Starts tests/fakes/<api>/fake.py with its state in a fresh temporary directory. `settings`
  // are "key=JSON" pairs handed to --set.
  static base::Result<std::unique_ptr<FakeServer>> Start(const std::string& api,
                                                         std::vector<std::string> settings = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "https://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The fake's test CA (PEM file), to be trusted by the client.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // An HTTP client that trusts the fake's CA, with this overall time-out.
  std::shared_ptr<base::HttpClient> Client(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<Received> Requests() const;
  void ClearRequests() const;
  // Merges a JSON object into the fake's settings.
  void Configure(const boost::json::object& settings) const;
  // Queues a canned answer for the next request whose method and path prefix match.
  void Script(const std::string& method, const std::string& path_prefix, int status,
              const std::string& body, double delay_seconds = 0,
              const std::string& content_type = "application/json",
              const boost::json::object& headers = {}) const;
  void ScriptBytes(const std::string& method, const std::string& path_prefix, int status,
                   const std::string& bytes, const std::string& content_type) const;

 private:
  FakeServer() = default;
  void Control(const std::string& method, const std::string& path, const std::string& body) const;

  std::string dir_;
  std::string url_;
  std::string ca_file_;
  int port_ = 0;
  std::shared_ptr<base::HttpClient> control_;
  std::jthread runner_;
};

// Test material made with openssl: a fresh RSA 2048 key (the engine refuses a caller's CSR with a
// key the artifact store cannot keep before it asks the authority) and a CSR for `common_name`
// with the given DNS names (the common name first).
struct TestCSR {
  std::string key_pem;
  std::string csr_pem;
};
base::Result<TestCSR> MakeCSR(const std::string& common_name, const std::vector<std::string>& sans);

// Makes a ZIP archive (bytes) of (name, content) pairs, in order.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// A fresh temporary directory (removed by the caller when it wants).
std::string TempDir(const std::string& prefix);

}  // namespace tarnwick::fakes
