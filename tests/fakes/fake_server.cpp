/*
 * Runs a Python fake of a certificate authority as a child process, drives it over HTTPS, and
 * makes the CSRs and ZIP archives that tests feed in. Start launches the script on a background
 * thread and waits for a port file in the server's temporary directory; only then does it set the
 * address, the CA path and the control client that Control and Requests depend on. The child's
 * output goes to fake.log in the same directory once the process has ended, so the log's
 * appearance before the port means a failed start. Destruction ends the thread first and removes
 * the directory afterwards.
 */
#include "tests/fakes/fake_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/context.h"
#include "src/base/json.h"
#include "src/base/process.h"

#ifndef TARNWICK_SOURCE_DIR
#error "TARNWICK_SOURCE_DIR must name the source tree"
#endif

namespace tarnwick::fakes {

namespace fs = std::filesystem;

// Gives an empty string for a header that is absent or not a JSON string. The lookup is
// case-sensitive and the names are stored in lower case, so ask for "content-type", not
// "Content-Type".
std::string Received::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// A body that is the JSON literal null gives the same result as one that does not parse.
boost::json::value Received::Json() const {
  auto v = base::json::Parse(body);
  return v ? *v : boost::json::value();
}

std::string TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of `templ`,
  // and the returned pointer refers to that buffer. A failure comes back as an empty string, which
  // callers have to check.
  char* made = mkdtemp(templ.data());
  return made ? std::string(made) : std::string();
}

namespace {

// A file that cannot be opened reads as an empty string; Start relies on this when it times out
// before a log exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string B64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(const std::string& api,
                                                            std::vector<std::string> settings) {
  // Owned from here on, so each early return below runs the destructor, which stops the child if
  // it was started and removes the directory.
  std::unique_ptr<FakeServer> s(new FakeServer());
  s->dir_ = TempDir("tw-fake-" + api);
  if (s->dir_.empty()) return base::Error("cannot make a temporary directory");
  std::string script = std::string(TARNWICK_SOURCE_DIR) + "/tests/fakes/" + api + "/fake.py";
  if (!fs::exists(script)) return base::Error("no fake " + script);
  base::ProcessOptions opts;
  opts.argv = {"python3", script, "--dir", s->dir_};
  // Each setting becomes its own pair of arguments: "pending_polls=2" is passed as --set
  // pending_polls=2.
  for (auto& kv : settings) {
    opts.argv.push_back("--set");
    opts.argv.push_back(kv);
  }
  opts.combine_output = true;
  opts.max_output_bytes = 1 << 20;
  std::string log_path = s->dir_ + "/fake.log";
  // The options and the log path are captured by copy because the thread outlives this function.
  // RunProcess blocks until the child exits or the stop token fires, and the log is written only
  // after that.
  s->runner_ = std::jthread([opts, log_path](std::stop_token st) {
    auto ctx = base::Context::Background().WithStop(st);
    auto r = base::RunProcess(ctx, opts);
    std::ofstream log(log_path);
    if (r)
      log << r->stdout_text << "\n" << r->ExitText() << "\n";
    else
      log << r.error().text() << "\n";
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  fs::path port_file = fs::path(s->dir_) / "port";
  while (!fs::exists(port_file)) {
    // A log file means the child has already ended, so there is no point in waiting out the 30
    // seconds.
    if (std::chrono::steady_clock::now() > deadline || fs::exists(log_path)) {
      return base::Error("fake " + api + " did not start: " + ReadAll(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s->port_ = std::stoi(ReadAll(port_file));
  s->url_ = "https://127.0.0.1:" + std::to_string(s->port_);
  s->ca_file_ = s->dir_ + "/ca.pem";
  // Must come after ca_file_ is set, because Client copies that path into the options of the new
  // client.
  s->control_ = s->Client(std::chrono::seconds(10));
  return s;
}

FakeServer::~FakeServer() {
  // Not joinable when Start gave up before launching the thread. Joining before the removal
  // matters, as the thread still writes fake.log into the directory on its way out.
  if (runner_.joinable()) {
    runner_.request_stop();
    runner_.join();
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::shared_ptr<base::HttpClient> FakeServer::Client(std::chrono::milliseconds timeout) const {
  base::HttpClientOptions o;
  o.timeout = timeout;
  o.extra_ca_file = ca_file_;
  return std::make_shared<base::HttpClient>(o);
}

void FakeServer::Control(const std::string& method, const std::string& path,
                         const std::string& body) const {
  base::HttpRequest req;
  req.method = method;
  req.url = url_ + path;
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto r = control_->Do(base::Context::Background(), req);
  // Accepts the whole 2xx range: 204 / 100 is 2 and passes, 404 / 100 is 4 and throws. Throwing
  // stops a test whose fake could not be prepared, since the callers return nothing to check.
  if (!r || r->status / 100 != 2) {
    throw std::runtime_error("fake control " + path +
                             " failed: " + (r ? r->StatusText() : r.error().text()));
  }
}

std::vector<Received> FakeServer::Requests() const {
  auto r = control_->Get(base::Context::Background(), url_ + "/_fake/requests");
  std::vector<Received> out;
  // A failed query gives an empty list, the same as a fake that saw no requests.
  if (!r || r->status != 200) return out;
  auto doc = base::json::Parse(r->body);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : doc->get_array()) {
    // Each entry must carry all the fields read here, since at() throws for a missing key.
    const auto& o = item.get_object();
    Received rec;
    rec.method = std::string(o.at("method").get_string());
    rec.path = std::string(o.at("path").get_string());
    rec.query = std::string(o.at("query").get_string());
    rec.headers = o.at("headers").get_object();
    rec.body = std::string(o.at("body").get_string());
    out.push_back(std::move(rec));
  }
  return out;
}

void FakeServer::ClearRequests() const { Control("DELETE", "/_fake/requests", ""); }

void FakeServer::Configure(const boost::json::object& settings) const {
  Control("POST", "/_fake/config", boost::json::serialize(settings));
}

void FakeServer::Script(const std::string& method, const std::string& path_prefix, int status,
                        const std::string& body, double delay_seconds,
                        const std::string& content_type, const boost::json::object& headers) const {
  boost::json::object o{
      {"method", method},       {"path", path_prefix},          {"status", status},  {"body", body},
      {"delay", delay_seconds}, {"content_type", content_type}, {"headers", headers}};
  Control("POST", "/_fake/script", boost::json::serialize(o));
}

void FakeServer::ScriptBytes(const std::string& method, const std::string& path_prefix, int status,
                             const std::string& bytes, const std::string& content_type) const {
  boost::json::object o{{"method", method},
                        {"path", path_prefix},
                        {"status", status},
                        {"body_b64", B64(bytes)},
                        {"content_type", content_type}};
  Control("POST", "/_fake/script", boost::json::serialize(o));
}

base::Result<TestCSR> MakeCSR(const std::string& common_name,
                              const std::vector<std::string>& sans) {
  std::string dir = TempDir("tw-csr");
  // The common name is repeated as the first DNS name: "a.test" with {"b.test"} gives
  // subjectAltName=DNS:a.test,DNS:b.test.
  std::string san = "subjectAltName=DNS:" + common_name;
  for (const auto& s : sans) san += ",DNS:" + s;
  base::ProcessOptions o;
  // With -nodes the key is written unencrypted, so openssl does not stop to ask for a passphrase.
  o.argv = {"openssl",
            "req",
            "-new",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-keyout",
            dir + "/key.pem",
            "-out",
            dir + "/req.csr",
            "-subj",
            "/CN=" + common_name,
            "-addext",
            san};
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(30)), o);
  TestCSR out;
  if (r && r->success()) {
    out.key_pem = ReadAll(dir + "/key.pem");
    out.csr_pem = ReadAll(dir + "/req.csr");
  }
  // Placed after the files are read and before the error returns, so the directory goes on success
  // and on failure alike.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!r) return std::move(r).error();
  if (!r->success()) return base::Error("openssl req: " + r->stderr_text + r->stdout_text);
  return out;
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  size_t used = 0;
  size_t cap = 1 << 20;
  // libarchive writes into a fixed buffer that cannot grow, so the room is reserved up front. One
  // entry with a 5-byte name and 100 bytes of content gives 1048576 + 361 = 1048937, which is then
  // doubled.
  for (const auto& e : entries) cap += e.second.size() + e.first.size() + 256;
  std::string out(cap * 2, '\0');  // stored entries never grow beyond their size plus headers
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A last block of one byte means no padding, so `used` ends up as the exact archive size.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    // Name, size and type have to be set before archive_write_header, which builds the entry's
    // header from them.
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory and brings `used` to its final value, so the buffer
  // may be cut only after this.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace tarnwick::fakes
