/*
 * Runs Pebble and its DNS server as child processes out of a temporary directory that holds their
 * certificates, configuration and logs, and makes and reads certificates with OpenSSL for the
 * tests. Pebble::Start goes from certificates to ports to DNS to configuration to Pebble itself,
 * because the later stages use files and ports of the earlier ones. It returns once the directory
 * URL answers. After that the object works from what Start stored: URLs come from the ports,
 * clients from the CA file, log searches from the directory. A ChallengeResponder has to be
 * started first if its port is to go into the configuration.
 */
#include "tests/e2e/acme/pebble.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/ca/letsencrypt/client.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

// Free loopback ports for Pebble's listeners and its DNS server's, each one different: a port
// that the kernel hands out for a moment can come back at the next ask, and two listeners on it
// keep Pebble from starting. Picked below the ephemeral range (testing::FreePort), so that no
// outgoing connection takes one before its program binds it.
std::vector<int> DistinctPorts(size_t n) {
  std::vector<int> ports;
  while (ports.size() < n) {
    const int port = testing::FreePort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// Runs a tool with `dir` as its working directory, which is why callers can pass bare names such
// as "ca.key". The combined output goes into the error, so a failing openssl call shows its own
// diagnostics. A tool that could not be run and one that exited with a failure both come back as
// errors.
base::Status run(const std::vector<std::string>& argv, const std::string& dir) {
  base::ProcessOptions o;
  o.argv = argv;
  o.dir = dir;
  o.combine_output = true;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
  if (!r) return std::move(r).error();
  if (!r->success()) return base::Error(argv[0] + " failed: " + r->stdout_text);
  return {};
}

}  // namespace

// The private key is freed before returning, so the request can be submitted but the resulting
// certificate cannot be used to serve. The names are joined into OpenSSL's extension syntax, so
// they must be plain DNS names: {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
base::Result<std::string> MakeCSR(const std::string& common_name,
                                  const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The request keeps its own copy of the subject, which is why `subject` is freed separately
  // below.
  X509_REQ_set_subject_name(req, subject);
  X509_REQ_set_pubkey(req, key);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req, exts);
  // Signing comes after the subject, key and extensions are set, because the signature covers
  // them. The call returns the signature's length, hence the comparison with 0.
  bool ok = X509_REQ_sign(req, key, EVP_sha256()) > 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ok = ok && PEM_write_bio_X509_REQ(bio.get(), req) == 1;
  // Frees the stack together with the extension pushed onto it, so `ext` must not be freed on its
  // own. The request holds an encoded copy.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_NAME_free(subject);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  if (!ok) return base::Error("make CSR failed");
  char* p = nullptr;
  // `p` points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length while `bio` is still alive.
  long len = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, len);
}

// Text without a readable certificate and a certificate without the extension both give an empty
// list. Entries of other kinds, such as IP addresses, are left out. Sorting lets a test compare
// the result whatever order the authority wrote the names in.
std::vector<std::string> CertificateNames(const std::string& pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()),
                                                &BIO_free);
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // `names` is null when the certificate has no subjectAltName; the loop is then skipped, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  X509_free(x);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns an empty string when the text holds no readable certificate. BN_bn2hex writes whole
// bytes in upper case, so the serial 0x0A1B comes out as "0A1B", is lowered to "0a1b" and loses
// its leading zero: "a1b".
std::string SerialHex(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()),
                                                &BIO_free);
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = base::ToLower(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(x);
  // A serial made up of zeros has no other digit to start from and becomes "0" rather than an
  // empty string.
  size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

// The object exists from the first line on, so an early return destroys it, and the destructor
// then stops the children started so far and clears the directory. `o.http_port` must already be
// the port where the challenge answers are served.
base::Result<std::unique_ptr<Pebble>> Pebble::Start(PebbleOptions o) {
  std::unique_ptr<Pebble> p(new Pebble());
  p->dir_ = (fs::temp_directory_path() / ("pebble-" + base::RandomHex(6))).string();
  fs::create_directories(p->dir_);
  const std::string& d = p->dir_;
  p->ca_file_ = d + "/ca.pem";

  // Test CA and a listener certificate for 127.0.0.1 and localhost.
  TW_CHECK(run({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                "ca.key",
                "-out",
                "ca.pem",
                "-days",
                "2",
                "-subj",
                "/CN=tarnwick test CA",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               d));
  TW_CHECK(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "listener.key", "-out", "listener.csr", "-subj", "/CN=localhost"},
               d));
  TW_CHECK(base::WriteFileInPlace(d + "/ext.cnf",
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                  "extendedKeyUsage=serverAuth\n",
                                  0644));
  TW_CHECK(
      run({"openssl", "x509", "-req", "-in", "listener.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-out", "listener.pem", "-days", "2", "-extfile", "ext.cnf"},
          d));

  // All five are drawn in one call, since DistinctPorts compares ports within a single call.
  const std::vector<int> ports = DistinctPorts(5);
  p->acme_port_ = ports[0];
  p->mgmt_port_ = ports[1];
  p->dns_port_ = ports[2];
  p->dns_mgmt_port_ = ports[3];
  // This port goes into the configuration as "tlsPort"; nothing started here listens on it.
  const int tls_port = ports[4];

  // Started ahead of Pebble, which is given this server's address on its command line.
  p->dns_ = std::make_unique<testing::Child>(
      std::vector<std::string>{"pebble-challtestsrv", "-dns01",
                               "127.0.0.1:" + std::to_string(p->dns_port_), "-http01", "",
                               "-https01", "", "-tlsalpn01", "", "-management",
                               "127.0.0.1:" + std::to_string(p->dns_mgmt_port_), "-defaultIPv4",
                               "127.0.0.1", "-defaultIPv6", ""},
      testing::ChildOptions{.log_path = d + "/challtestsrv.log"});

  // Builds the members of a JSON object: the keys a→x and b→y become "a":"x","b":"y". Quoted takes
  // care of characters that JSON needs escaped.
  std::string keys;
  for (const auto& [kid, mac] : o.eab_keys) {
    if (!keys.empty()) keys += ",";
    keys += base::json::Quoted(kid) + ":" + base::json::Quoted(mac);
  }
  // The directory path is put between quotes unescaped, so the temporary path must not hold quotes
  // or backslashes.
  std::string cfg = "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(p->acme_port_) +
                    "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(p->mgmt_port_) +
                    "\",\"certificate\":\"" + d + "/listener.pem\",\"privateKey\":\"" + d +
                    "/listener.key\",\"httpPort\":" + std::to_string(o.http_port) +
                    ",\"tlsPort\":" + std::to_string(tls_port) +
                    ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":" +
                    (o.eab_required ? "true" : "false") + ",\"externalAccountMACKeys\":{" + keys +
                    "}}}";
  TW_CHECK(base::WriteFileInPlace(d + "/pebble.json", cfg, 0644));
  std::map<std::string, std::string> env;
  // One of the two variables is set in either case, because Pebble left alone sleeps for a random
  // time before validating.
  if (o.va_sleep_seconds > 0)
    env["PEBBLE_VA_SLEEPTIME"] = std::to_string(o.va_sleep_seconds);
  else
    env["PEBBLE_VA_NOSLEEP"] = "1";
  if (!o.reject_nonces) env["PEBBLE_WFE_NONCEREJECT"] = "0";
  if (o.authz_reuse >= 0) env["PEBBLE_AUTHZREUSE"] = std::to_string(o.authz_reuse);
  p->pebble_ = std::make_unique<testing::Child>(
      std::vector<std::string>{"pebble", "-config", d + "/pebble.json", "-dnsserver",
                               "127.0.0.1:" + std::to_string(p->dns_port_)},
      testing::ChildOptions{.env = env, .log_path = d + "/pebble.log"});

  // Wait until the directory answers.
  auto http = p->client(std::chrono::seconds(2));
  // A started process is not yet a listening one, so the directory is polled. The pauses add up to
  // 15 seconds (150 times 100 ms), plus the time the requests themselves take, each under the
  // client's 2 second timeout.
  for (int i = 0; i < 150; ++i) {
    auto r = http->Get(base::Context(), p->directory_url());
    if (r && r->status == 200) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Error("pebble did not start: " + p->pebble_->Output());
}

// The children go before the directory because their logs and configuration are in it. Setting
// TARNWICK_KEEP_PEBBLE to any value keeps the directory for a look at the logs. The error_code
// overload reports a failed removal through `ec`, not by throwing out of a destructor.
Pebble::~Pebble() {
  pebble_.reset();
  dns_.reset();
  std::error_code ec;
  if (!dir_.empty() && !std::getenv("TARNWICK_KEEP_PEBBLE")) fs::remove_all(dir_, ec);
}

void Pebble::Signal(int sig) { pebble_->Kill(sig); }

// Reads the whole log anew at each call, and a log that cannot be read counts as 0. Matches do not
// overlap: "aa" is found twice in "aaaa". `text` must not be empty, since the search advances by
// its length.
int Pebble::CountInLog(std::string_view text) const {
  auto log = base::ReadFile(dir_ + "/pebble.log");
  if (!log) return 0;
  int n = 0;
  for (size_t at = 0; (at = log->find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// The count is checked before the clock, so text that is already there gives true even with a
// timeout of zero. The count covers the log from its start; to wait for a new entry, take
// CountInLog first and ask for one more.
bool Pebble::WaitForLog(std::string_view text, int count, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (CountInLog(text) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Pebble::directory_url() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}
boost::json::object Pebble::Connector(const std::string& email) const {
  return {{"name", "pebble"},
          {"directory_url", directory_url()},
          {"email", email},
          {"account_key_file", "/etc/tarnwick/secrets/pebble-account.key"},
          {"state_dir", "/var/lib/tarnwick/acme-pebble"},
          {"challenge_file", "/var/lib/tarnwick/acme-http01.json"}};
}
std::string Pebble::management_url() const {
  return "https://127.0.0.1:" + std::to_string(mgmt_port_);
}

std::shared_ptr<base::HttpClient> Pebble::client(std::chrono::milliseconds timeout) const {
  base::HttpClientOptions o;
  o.timeout = timeout;
  o.extra_ca_file = ca_file_;
  return std::make_shared<base::HttpClient>(o);
}

// Finds the certificate by serial, so SerialHex has to match Pebble's spelling of it. A
// certificate revoked for key compromise gives {"Revoked", 1}.
base::Result<std::pair<std::string, int>> Pebble::CertStatus(const std::string& leaf_pem) const {
  std::string serial = SerialHex(leaf_pem);
  TW_TRY(auto resp,
         client(std::chrono::seconds(10))
             ->Get(base::Context(), management_url() + "/cert-status-by-serial/" + serial));
  if (resp.status != 200)
    return base::Error("cert-status-by-serial " + serial + ": HTTP " + std::to_string(resp.status));
  TW_TRY(auto doc, base::json::Parse(resp.body));
  if (!doc.is_object()) return base::Error("cert-status: not an object");
  const auto& o = doc.get_object();
  std::string status = o.contains("Status") && o.at("Status").is_string()
                           ? std::string(o.at("Status").get_string())
                           : "";
  // -1 stands for a missing or non-integer reason; it cannot be mistaken for a real code, as those
  // start at 0.
  int reason = -1;
  if (o.contains("Reason") && o.at("Reason").is_int64()) reason = (int)o.at("Reason").get_int64();
  return std::make_pair(status, reason);
}

base::Result<std::unique_ptr<ChallengeResponder>> ChallengeResponder::Start(
    std::string challenge_file) {
  std::unique_ptr<ChallengeResponder> r(new ChallengeResponder());
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
  // The handler outlives this call, so it owns the file path by move. For
  // "/.well-known/acme-challenge/abc" the token is "abc".
  TW_TRY(r->server_,
         ca::acme::testing::LoopbackHTTP::Start([file = std::move(challenge_file), kPrefix](
                                                    const ca::acme::testing::LoopbackRequest& req)
                                                    -> ca::acme::testing::LoopbackResponse {
           if (req.method != "GET" || !base::HasPrefix(req.target, kPrefix))
             return {404, {{"Content-Type", "text/plain"}}, "not found\n"};
           std::string token = req.target.substr(kPrefix.size());
           // The file is consulted at each request, so the responder can start before the
           // connector has written any answer. An unknown token gets the same 404 as a wrong path.
           auto v = ca::letsencrypt::ChallengeValue(file, token);
           if (!v) return {404, {{"Content-Type", "text/plain"}}, "not found\n"};
           return {200, {{"Content-Type", "text/plain"}}, *v};
         }));
  return r;
}

}  // namespace tarnwick::e2e
