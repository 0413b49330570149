// The console behind the packaged nginx site on a fresh installation of the package: `ui-cert`
// obtains the first certificate from Pebble through port 80 of the host's own nginx (the plain
// site takes the challenge to the server before any certificate exists), installs the TLS site
// whose upstream is the configured listen address, and Chromium, connecting from an address of
// its own, signs in over TLS, makes a change with the session cookie and sees its own address.
// A vendor outside its approved network is still refused through the proxy, forged
// X-Forwarded-For or not.
#include <gtest/gtest.h>

#include <regex>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/browser/browser_runner.h"
#include "tests/e2e/install/packaged_host.h"

namespace tarnwick::testing {
namespace {

constexpr const char* kDomain = "console.tarnwick.test";

std::string output(const base::Result<base::ProcessResult>& r) {
  return r ? r->stdout_text + r->stderr_text : r.error().text();
}

TEST(ConsoleBehindNginx, FreshInstallationSignsInOverTLSWithTheClientsAddress) {
  ASSERT_EQ(BrowserMissing(), "");
  PackagedHost host;
  auto installed = host.Install();
  ASSERT_TRUE(installed && installed->success()) << output(installed);
  auto admin = [&](const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/tarnwick-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return host.Run(argv, env);
  };

  // A first organisation with a vendor approved from 127.0.0.2 only, and an administrator with a
  // password.
  auto seed = admin({"-organisation", "Example Ltd", "-vendor", "Acme", "-domain", "example.com",
                     "-cidr", "127.0.0.2/32", "-vendor-email", "v@example.net", "-admin-email",
                     "admin@example.com"});
  ASSERT_TRUE(seed && seed->success()) << output(seed);
  auto keys = base::json::Parse(seed->stdout_text);
  ASSERT_TRUE(keys && keys->is_object());
  const std::string vendor_key(keys->at("vendor_api_key").as_string());
  auto reset = admin({"recover", "admin", "--email", "admin@example.com", "--generate"});
  ASSERT_TRUE(reset && reset->success()) << output(reset);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reset->stdout_text, m,
                                std::regex("New password \\(shown once\\): (\\S+)\n")));
  const std::string password = m[1];
  ASSERT_TRUE(host.StartService()) << host.ServiceLog();

  // Pebble validates on port 80 of the console's name, which nginx serves. Let's Encrypt's
  // directory name reaches Pebble through a site of nginx's own with a certificate of Pebble's
  // test CA, which the tool is given to trust.
  auto pebble = e2e::Pebble::Start({.http_port = 80, .reject_nonces = false});
  ASSERT_TRUE(pebble) << pebble.error().text();
  const std::string d = host.dir();
  ASSERT_TRUE(base::WriteFileInPlace(d + "/ext.cnf",
                                     "subjectAltName=DNS:acme-v02.api.letsencrypt.org\n", 0644));
  auto key = host.Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", d + "/le.key", "-out", d + "/le.csr", "-subj",
                       "/CN=acme-v02.api.letsencrypt.org"});
  ASSERT_TRUE(key && key->success()) << output(key);
  auto cert = host.Run({"openssl", "x509", "-req", "-in", d + "/le.csr", "-CA",
                        (*pebble)->dir() + "/ca.pem", "-CAkey", (*pebble)->dir() + "/ca.key",
                        "-CAcreateserial", "-out", d + "/le.pem", "-days", "2", "-extfile",
                        d + "/ext.cnf"});
  ASSERT_TRUE(cert && cert->success()) << output(cert);
  ASSERT_TRUE(base::WriteFileInPlace(
      "/etc/nginx/conf.d/letsencrypt-directory.conf",
      "server {\n listen 443 ssl;\n server_name acme-v02.api.letsencrypt.org;\n ssl_certificate " +
          d + "/le.pem;\n ssl_certificate_key " + d +
          "/le.key;\n location = /directory { proxy_pass " + (*pebble)->directory_url() +
          "; proxy_ssl_verify off; }\n}\n",
      0644));
  const std::string hosts = base::ReadFile("/etc/hosts").value_or("127.0.0.1 localhost\n");
  ASSERT_TRUE(base::WriteFileInPlace(
      "/etc/hosts", hosts + "\n127.0.0.9 acme-v02.api.letsencrypt.org\n127.0.0.2 " + kDomain + "\n",
      0644));
  auto nginx = host.Run({"systemctl", "start", "nginx"});
  ASSERT_TRUE(nginx && nginx->success()) << output(nginx);

  auto ui = admin({"ui-cert", "--domain", kDomain, "--email", "ops@example.com"},
                  {{"SSL_CERT_FILE", (*pebble)->ca_file()}});
  ASSERT_TRUE(ui && ui->success()) << output(ui) << host.ServiceLog();
  EXPECT_EQ(ui->stderr_text, "");
  const std::string site = base::ReadFile("/etc/nginx/conf.d/tarnwick.conf").value_or("");
  EXPECT_NE(site.find("listen 443 ssl;"), std::string::npos) << site;
  EXPECT_NE(site.find("proxy_pass http://127.0.0.1:8080;"), std::string::npos) << site;

  // Chromium from 127.0.0.2, where the console's name points.
  auto r = RunScenario("behind_nginx.mjs", {{"TARNWICK_URL", std::string("https://") + kDomain},
                                            {"TARNWICK_EMAIL", "admin@example.com"},
                                            {"TARNWICK_PASSWORD", password},
                                            {"TARNWICK_CLIENT_IP", "127.0.0.2"}});
  EXPECT_EQ(r.status, 0) << r.output << host.ServiceLog();

  // The vendor through the proxy: refused from 127.0.0.3, also when it claims to be 127.0.0.2;
  // let in from 127.0.0.2, where the server sees it.
  auto vendor = [&](const std::string& from, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl",        "-sk",
                                     "--interface", from,
                                     "-w",          "\n%{http_code}",
                                     "-H",          "Authorization: Bearer " + vendor_key};
    for (const auto& h : extra) argv.insert(argv.end(), {"-H", h});
    argv.push_back(std::string("https://") + kDomain + "/api/vendor/whoami");
    auto c = host.Run(argv);
    return c ? c->stdout_text : c.error().text();
  };
  const std::string refused = vendor("127.0.0.3", {});
  EXPECT_TRUE(base::HasSuffix(refused, "\n403")) << refused;
  EXPECT_NE(refused.find("source_ip_denied"), std::string::npos) << refused;
  const std::string forged = vendor("127.0.0.3", {"X-Forwarded-For: 127.0.0.2"});
  EXPECT_TRUE(base::HasSuffix(forged, "\n403")) << forged;
  const std::string allowed = vendor("127.0.0.2", {"X-Forwarded-For: 198.51.100.7"});
  EXPECT_TRUE(base::HasSuffix(allowed, "\n200")) << allowed;
  EXPECT_NE(allowed.find("\"source_ip\":\"127.0.0.2\""), std::string::npos) << allowed;
}

}  // namespace
}  // namespace tarnwick::testing
