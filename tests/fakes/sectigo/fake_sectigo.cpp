/*
 * Makes a throwaway CA and a server certificate with the openssl command, runs the Python fake as
 * a child process on them, and talks to it over HTTPS. The constructor does the whole setup in
 * order and stops at the first failure, leaving its text in error_. http_ is created as the last
 * step, so a null http_ means the setup did not finish; Set, Reset and Requests test it before
 * they call the fake's /_fake/ paths.
 */
#include "tests/fakes/sectigo/fake_sectigo.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "src/base/context.h"
#include "src/base/process.h"

namespace tarnwick::testing {

std::string RunOpenSSL(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.combine_output = true;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
  if (!r) return r.error().text();
  // The added ": " keeps a failure's text non-empty even when openssl printed nothing, since
  // callers read an empty string as success.
  if (!r->success()) return r->ExitText() + ": " + r->stdout_text;
  return "";
}

FakeSectigo::FakeSectigo() {
  const std::string& dir = tmp_.path();
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem";
  const std::string key = dir + "/server.key", csr = dir + "/server.csr",
                    cert = dir + "/server.pem", ext = dir + "/server.ext";
  {
    // The enclosing block closes the stream, so the extensions are on disk before openssl reads
    // them through -extfile.
    std::ofstream f(ext);
    f << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
         "extendedKeyUsage=serverAuth\n";
  }
  // The order matters: the third command signs the second's request with the key and certificate
  // that the first one made.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days",
            "2", "-subj", "/CN=Tarnwick Sectigo Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"},
           {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
            "/CN=127.0.0.1"},
           {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
            cert, "-days", "2", "-extfile", ext}}) {
    if (auto e = RunOpenSSL(args); !e.empty()) {
      error_ = "openssl: " + e;
      return;
    }
  }

  child_ = std::make_unique<Child>(std::vector<std::string>{"python3", FAKE_SECTIGO_SCRIPT,
                                                            "--cert", cert, "--key", key,
                                                            "--ca-cert", ca, "--ca-key", ca_key});
  // No port is passed to the child, so it is learnt from the child's own output; base_url() is
  // usable only after that.
  auto port = child_->WaitForLine("LISTENING ", std::chrono::seconds(60));
  if (!port) {
    error_ = "fake did not start: " + child_->Output();
    return;
  }
  port_ = std::atoi(port->c_str());
  base::HttpClientOptions ho;
  ho.timeout = std::chrono::seconds(30);
  ho.extra_ca_file = ca;
  http_ = std::make_shared<base::HttpClient>(ho);
}

FakeSectigo::~FakeSectigo() = default;

bool FakeSectigo::Set(const std::string& json_object) {
  if (!http_) return false;
  auto r =
      http_->Post(base::Context(), base_url() + "/_fake/settings", "application/json", json_object);
  return r && r->status == 200;
}

bool FakeSectigo::Reset() {
  if (!http_) return false;
  auto r = http_->Post(base::Context(), base_url() + "/_fake/reset", "application/json", "{}");
  return r && r->status == 200;
}

// An empty array also answers a failed call, a status other than 200 and a body that is not a JSON
// array.
boost::json::array FakeSectigo::Requests() {
  if (!http_) return {};
  auto r = http_->Get(base::Context(), base_url() + "/_fake/requests");
  if (!r || r->status != 200) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec || !v.is_array()) return {};
  return v.get_array();
}

}  // namespace tarnwick::testing
