/*
 * Builds the hosts that the deployment tests deploy to, as real sshd and nginx processes on
 * loopback addresses. EnterPrivateRoot comes first, because the set-up writes to fixed places such
 * as /etc/nginx/nginx.conf. LinuxTarget then prepares the account, a test CA, the site's first
 * certificate, nginx and a target store, in that order, each step using what earlier ones left.
 * SecondHost borrows the first target's CA and fingerprint probe, so it needs a LinuxTarget that
 * came up without error and outlives it. Both constructors report failure through `error`.
 */
#include "tests/e2e/deploy/deploy_env.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/keymaterial/pem.h"
#include "src/targets/bootstrap.h"
#include "src/verification/live.h"

#ifndef TARNWICK_SOURCE_DIR
#error TARNWICK_SOURCE_DIR must be defined
#endif

namespace tarnwick::deploytest {
namespace {

using namespace std::chrono_literals;
namespace paths = config::paths;
namespace fs = std::filesystem;

// Shared by nginx's configuration, the starting certificate and the second host's tmpfs mount,
// which have to agree on it.
constexpr const char* kCertDir = "/etc/tarnwick/certificates";

using tarnwick::testing::RunCommand;

std::string Failed(const std::string& what, const base::Result<base::ProcessResult>& r) {
  if (!r) return what + ": " + r.error().text();
  if (!r->success()) return what + ": " + r->ExitText() + ": " + r->stdout_text;
  return "";
}

std::string NginxConf(int port, const std::string& address = "127.0.0.1") {
  return fmt::format(
      "user root;\n"
      "worker_processes 1;\n"
      "pid /run/nginx.pid;\n"
      "error_log /var/log/nginx/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  server {{\n"
      "    listen {3}:{0} ssl;\n"
      "    server_name {1};\n"
      "    ssl_certificate {2}/{1}.pem;\n"
      "    ssl_certificate_key {2}/{1}.key;\n"
      "    location / {{ return 200 \"ok\\n\"; }}\n"
      "  }}\n"
      "}}\n",
      port, kSiteName, kCertDir, address);
}

}  // namespace

int EnterPrivateRoot(int argc, char** argv, const char* marker,
                     tarnwick::testing::PrivateRootOptions options) {
  int outer = tarnwick::testing::EnterPrivateRoot(argc, argv, marker, options);
  // Only the inner run, with a negative result and the marker set, goes on to append to
  // /etc/hosts. A result of 0 or more is the finished inner run's exit status and goes straight
  // back to the caller.
  if (outer >= 0 || std::getenv(marker) == nullptr) return outer;
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << kSiteName << "\n";
  return -1;
}

LinuxTarget::LinuxTarget(int https_port_wanted)
    : tmp_(std::make_unique<tarnwick::testing::TempDir>()),
      ssh_(std::make_unique<tarnwick::testing::SSHTarget>()) {
  // The service account reached over SSH on loopback, as an operator prepares a host.
  if (!ssh_->error.empty()) {
    // Each failure in this constructor returns at once and leaves later members at their defaults:
    // here `ca` and `store` are both still null. Check `error` before calling anything else.
    error = ssh_->error;
    return;
  }
  ssh_port = ssh_->port;

  // A test CA that the live check trusts, and the starting certificate of the site.
  ca = testca::TestCA::Create();
  std::string roots = tmp_->Write("roots.pem", ca->RootPEM(), 0644);
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto key = testca::NewRSAKey(2048);
  // The root follows the leaf in the same PEM text, as nginx expects of a chain file: the server's
  // own certificate first.
  starting_certificate = ca->Issue(key.get(), kSiteName, {kSiteName}) + ca->RootPEM();
  fs::create_directories(kCertDir);
  ::chmod(kCertDir, 0700);
  std::string base = std::string(kCertDir) + "/" + kSiteName;
  if (!base::WriteFileInPlace(base + ".pem", starting_certificate, 0644) ||
      !base::WriteFileInPlace(base + ".key", testca::PrivateKeyPEM(key.get()), 0600)) {
    error = "write the starting certificate";
    return;
  }

  https_port = https_port_wanted ? https_port_wanted : tarnwick::testing::FreePort();
  fs::create_directories("/var/log/nginx");
  if (!base::WriteFileInPlace("/etc/nginx/nginx.conf", NginxConf(https_port), 0644)) {
    error = "write nginx.conf";
    return;
  }
  // "daemon off;" keeps nginx in the foreground, so the Child holds the nginx master itself and
  // not a launcher that exits after forking.
  nginx_ = std::make_unique<tarnwick::testing::Child>(
      std::vector<std::string>{"/usr/sbin/nginx", "-g", "daemon off;"});
  if (!tarnwick::testing::WaitForPort(https_port, 10s)) {
    error = "nginx did not start: " + nginx_->Output();
    return;
  }

  auto s = targets::Store::Open(paths::kTargetsFile, paths::kTargetsKeyFile, paths::kAnsibleDir);
  if (!s) {
    error = s.error().text();
    return;
  }
  store = *s;
  targets::Target t;
  t.id = kTargetID;
  t.organisation_id = "org-deploy";
  t.name = "Web 01";
  t.host = "127.0.0.1";
  t.platform = "linux";
  t.application = "nginx";
  t.port = ssh_port;
  t.username = "tarnwick";
  if (auto st = store->Upsert(t, "", ""); !st) {
    error = st.error().text();
    return;
  }
  // Set only once everything else has succeeded, so Issue has its place to write only on a target
  // without error.
  artifacts.Root = tmp_->path() + "/artifacts";
}

LinuxTarget::~LinuxTarget() = default;

// Makes a new key on each call and has the CA sign a CSR for it, then stores leaf, key and CSR
// together. Nothing is deployed: nginx goes on serving its present certificate.
base::Result<artifacts::Written> LinuxTarget::Issue() {
  auto key = testca::NewRSAKey(2048);
  std::string csr = testca::MakeCSR(key.get(), kSiteName, {kSiteName});
  TW_TRY(std::string leaf, ca->SignCSR(csr));
  return artifacts.Write(kSiteName, leaf, testca::PrivateKeyPEM(key.get()), csr);
}

// A failure comes back as text in place of the fingerprint, so a comparison in a test fails and
// shows the reason.
std::string LinuxTarget::Fingerprint(const std::string& pem_file) {
  auto f = verification::certificateFingerprint(pem_file);
  return f ? *f : "unreadable: " + f.error().text();
}

std::string LinuxTarget::ServedFingerprint() {
  return ServedFingerprintAt("127.0.0.1", https_port);
}

std::string LinuxTarget::ServedFingerprintAt(const std::string& address, int port) {
  // -servername sends the site's name as SNI, since the connection itself is made to a bare
  // address.
  auto r = RunCommand({"openssl", "s_client", "-connect", address + ":" + std::to_string(port),
                       "-servername", kSiteName},
                      {}, std::string());
  if (!r) return "s_client: " + r.error().text();
  // s_client prints the server's leaf certificate, so the first PEM block in its output is the one
  // wanted.
  auto block = keymaterial::DecodeFirstPEM(r->stdout_text);
  if (!block) return "no certificate served";
  std::string file = tmp_->Write("served.pem", keymaterial::EncodePEM("CERTIFICATE", block->Bytes));
  return Fingerprint(file);
}

SecondHost::SecondHost(LinuxTarget& first, int port)
    : https_port(port), first_(first), tmp_(std::make_unique<tarnwick::testing::TempDir>()) {
  // Its own starting certificate of the site, and nginx on its own address.
  auto key = testca::NewRSAKey(2048);
  const std::string pem = tmp_->Write(
      "site.pem", first.ca->Issue(key.get(), kSiteName, {kSiteName}) + first.ca->RootPEM(), 0644);
  const std::string key_file = tmp_->Write("site.key", testca::PrivateKeyPEM(key.get()), 0600);
  const std::string conf = tmp_->Write("nginx.conf", NginxConf(https_port, kAddress), 0644);
  ssh_port = tarnwick::testing::FreePort();
  const std::string site = std::string(kCertDir) + "/" + kSiteName;
  // Everything the playbook changes on a host is this host's own: the site's files (and the
  // playbook's backups and restore copies beside them), nginx's configuration and its pid file.
  const std::string script = fmt::format(
      "set -e\n"
      "mount -t tmpfs -o mode=0700 tmpfs {0}\n"
      "cp {1} {2}.pem && cp {3} {2}.key && chmod 0600 {2}.key\n"
      "mount --bind {4} /etc/nginx/nginx.conf\n"
      "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/sshd\n"
      "/usr/sbin/nginx -g 'daemon off;' &\n"
      "exec /usr/sbin/sshd -D -e -p {5} -o ListenAddress={6} -o PidFile=none\n",
      kCertDir, pem, site, key_file, conf, ssh_port, kAddress);
  // The mounts come before the daemons start: nginx then reads this host's files and writes
  // /run/nginx.pid into the new /run, leaving the first host's pid file alone. Private propagation
  // keeps the mounts out of the parent namespace. nginx runs in the background, where `set -e`
  // does not notice its failure; the port wait below does. The final exec makes sshd take the
  // shell's place.
  host_ = std::make_unique<tarnwick::testing::Child>(std::vector<std::string>{
      "unshare", "--mount", "--propagation", "private", "sh", "-c", script});
  auto listening = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Both ports must accept a connection in the same pass. An early exit of the child ends the wait
  // at once instead of after 20 seconds.
  while (!(listening(ssh_port) && listening(https_port))) {
    if (std::chrono::steady_clock::now() > until || !host_->Running()) {
      error = "the second host did not start: " + host_->Output();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

SecondHost::~SecondHost() = default;

std::string SecondHost::ServedFingerprint() {
  // The probe runs through the first target and uses its temporary directory, so that target must
  // still exist.
  return first_.ServedFingerprintAt(kAddress, https_port);
}

std::string LinuxTarget::WaitServed(const std::string& expected) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string seen = ServedFingerprint();
  // Error texts from the probe count as a mismatch and are retried too, so a brief failure during
  // a reload does not end the wait. On timeout the caller gets the last value seen and has to
  // compare it.
  while (seen != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    seen = ServedFingerprint();
  }
  return seen;
}

std::string LinuxTarget::InventoryFile() {
  auto p = store->Inventory(kTargetID);
  // An empty string stands for a failed inventory; the store's error text is dropped.
  return p ? *p : std::string();
}

}  // namespace tarnwick::deploytest
