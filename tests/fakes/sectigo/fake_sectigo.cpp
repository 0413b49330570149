#include "tests/fakes/sectigo/fake_sectigo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "src/base/context.h"
#include "src/base/process.h"

extern char** environ;

namespace tarnwick::testing {

std::string RunOpenSSL(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.combine_output = true;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
  if (!r) return r.error().text();
  if (!r->success()) return r->ExitText() + ": " + r->stdout_text;
  return "";
}

FakeSectigo::FakeSectigo() {
  char tmpl[] = "/tmp/fake-sectigo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string ca_key = dir_ + "/ca.key", ca = dir_ + "/ca.pem";
  const std::string key = dir_ + "/server.key", csr = dir_ + "/server.csr",
                    cert = dir_ + "/server.pem", ext = dir_ + "/server.ext";
  {
    std::ofstream f(ext);
    f << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
         "extendedKeyUsage=serverAuth\n";
  }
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

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv = {"python3", FAKE_SECTIGO_SCRIPT, "--cert", cert,       "--key",
                                   key,       "--ca-cert",         ca,       "--ca-key", ca_key};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    error_ = "cannot start python3";
    return;
  }
  // The first line is "LISTENING <port>".
  std::string line;
  char c;
  while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("LISTENING ", 0) != 0) {
    error_ = "fake did not start: " + line;
    return;
  }
  port_ = std::atoi(line.c_str() + 10);
  base::HttpClientOptions ho;
  ho.timeout = std::chrono::seconds(30);
  ho.extra_ca_file = ca;
  http_ = std::make_shared<base::HttpClient>(ho);
}

FakeSectigo::~FakeSectigo() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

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
