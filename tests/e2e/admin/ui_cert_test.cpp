// ui-cert of the built tool against pebble, with the real server answering the HTTP-01 challenge
// as the service account and real nginx checking and then serving the installed site over TLS.
//
// The tool talks to Let's Encrypt's own directory address. Inside the private installation that
// name resolves (through its /etc/hosts) to a loopback address where an nginx of the test's own,
// with a certificate from pebble's test CA, hands the directory request to pebble.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/admin/installation.h"

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kDomain = "Console.Tarnwick.test";

base::Result<base::ProcessResult> run(const std::vector<std::string>& argv,
                                      const std::string& dir = "") {
  base::ProcessOptions o;
  o.argv = argv;
  o.dir = dir;
  o.combine_output = true;
  return base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
}

std::string nginxTemps(const std::string& dir) {
  return "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\nevents {}\nhttp {\n" +
         "access_log off;\nclient_body_temp_path " + dir + "/t1;\nproxy_temp_path " + dir +
         "/t2;\nfastcgi_temp_path " + dir + "/t3;\nuwsgi_temp_path " + dir +
         "/t4;\nscgi_temp_path " + dir + "/t5;\n";
}

class UICert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst_.StartServer()) << inst_.ServerOutput();
    auto p = e2e::Pebble::Start({.http_port = challenge_port_ ? challenge_port_ : inst_.port(),
                                 .reject_nonces = false,
                                 .authz_reuse = authz_reuse_});
    ASSERT_TRUE(p) << p.error().text();
    pebble_ = std::move(*p);

    // The Let's Encrypt names, served by nginx on a loopback address of their own.
    const std::string d = dir_.path();
    ASSERT_TRUE(base::WriteFileInPlace(d + "/ext.cnf",
                                       "subjectAltName=DNS:acme-v02.api.letsencrypt.org,DNS:acme-"
                                       "staging-v02.api.letsencrypt.org\n",
                                       0644));
    auto a =
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "le.key", "-out", "le.csr", "-subj", "/CN=acme-v02.api.letsencrypt.org"},
            d);
    ASSERT_TRUE(a && a->success());
    auto b = run({"openssl", "x509", "-req", "-in", "le.csr", "-CA", pebble_->dir() + "/ca.pem",
                  "-CAkey", pebble_->dir() + "/ca.key", "-CAcreateserial", "-out", "le.pem",
                  "-days", "2", "-extfile", "ext.cnf"},
                 d);
    ASSERT_TRUE(b && b->success()) << (b ? b->stdout_text : "");
    auto byte = [] {
      return static_cast<unsigned>(static_cast<unsigned char>(base::RandomBytes(1)[0]));
    };
    const std::string ip = "127." + std::to_string(1 + byte() % 250) + "." +
                           std::to_string(byte()) + "." + std::to_string(2 + byte() % 250);
    std::string acme = pebble_->directory_url();  // https://127.0.0.1:PORT/dir
    std::string conf = nginxTemps(d) + "server {\n listen " + ip + ":443 ssl;\n ssl_certificate " +
                       d + "/le.pem;\n ssl_certificate_key " + d +
                       "/le.key;\n location = /directory { proxy_pass " + acme +
                       "; proxy_ssl_verify off; }\n}\n}\n";
    ASSERT_TRUE(base::WriteFileInPlace(d + "/front.conf", conf, 0644));
    front_ = std::make_unique<Child>(
        std::vector<std::string>{"nginx", "-c", d + "/front.conf", "-g", "daemon off;"});
    auto hosts = base::ReadFile("/etc/hosts").value_or("127.0.0.1 localhost\n");
    ASSERT_TRUE(base::WriteFileInPlace(
        inst_.Path("/etc/hosts"),
        hosts + "\n" + ip + " acme-v02.api.letsencrypt.org acme-staging-v02.api.letsencrypt.org\n",
        0644));
    inst_.extra_env = {"SSL_CERT_FILE=" + pebble_->ca_file()};
    for (int i = 0; i < 100 && !base::FileExists(d + "/nginx.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(front_->Running()) << front_->Output();
  }

  Installation inst_;
  TempDir dir_;
  // Where pebble fetches the challenges (0: the server's own port), and the share of earlier
  // authorisations it reuses (-1: pebble's default).
  int challenge_port_ = 0;
  int authz_reuse_ = -1;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::unique_ptr<Child> front_;
};

// The challenges reach the server only through the installed site: nginx of the test's own serves
// /etc/nginx/conf.d/tarnwick.conf (its ports moved to loopback ports of the test) and is started
// afresh at every "systemctl reload nginx" of the tool, so each reload's site is the one served.
class UICertBehindNginx : public UICert {
 protected:
  UICertBehindNginx() {
    challenge_port_ = FreePort();
    authz_reuse_ = 0;  // every order is validated again
  }
  void SetUp() override {
    UICert::SetUp();
    if (HasFatalFailure()) return;
    const std::string d = dir_.path() + "/site";
    fs::create_directories(d);
    ASSERT_TRUE(base::WriteFileInPlace(d + "/nginx.conf",
                                       nginxTemps(d) + "include " + d + "/site.conf;\n}\n", 0644));
    const std::string port = std::to_string(challenge_port_);
    const std::string hook =
        "#!/bin/bash\nd=" + d +
        "\nsed -e 's/listen 443 ssl;/listen 127.0.0.1:" + std::to_string(FreePort()) +
        " ssl;/' -e 's/listen 80;/listen 127.0.0.1:" + port +
        ";/' -e '/listen \\[::\\]/d' /etc/nginx/conf.d/tarnwick.conf >$d/site.conf\n"
        "if [ -f $d/nginx.pid ]; then pid=$(cat $d/nginx.pid); kill $pid\n"
        "  while kill -0 $pid 2>/dev/null; do sleep 0.05; done; fi\n"
        "nginx -c $d/nginx.conf || exit 1\n"
        "until (echo >/dev/tcp/127.0.0.1/" +
        port + ") 2>/dev/null; do sleep 0.05; done\n";
    ASSERT_TRUE(base::WriteFileInPlace(inst_.dir() + "/stub/on-reload-nginx", hook, 0755));
    site_pid_ = d + "/nginx.pid";
  }
  void TearDown() override {
    if (auto pid = base::ReadFile(site_pid_))
      ::kill(static_cast<pid_t>(std::stol(std::string(base::TrimSpace(*pid)))), SIGTERM);
  }
  std::string site_pid_;
};

TEST_F(UICertBehindNginx, SiteFollowsANewListenAddress) {
  auto first = inst_.Tool({"ui-cert", "--domain", kDomain, "--email", "ops@example.com"});
  ASSERT_EQ(first.status, 0) << first.err << inst_.ServerOutput();

  // The server moves to another port; the installed site still names the old one.
  inst_.StopServer();
  const int old_port = inst_.port();
  inst_.SetListenPort(FreePort());
  ASSERT_TRUE(inst_.StartServer()) << inst_.ServerOutput();
  inst_.ClearCalls();

  auto again = inst_.Tool({"ui-cert", "--domain", kDomain, "--email", "ops@example.com"});
  ASSERT_EQ(again.status, 0) << again.err << inst_.ServerOutput();
  EXPECT_EQ(again.err, "");
  auto site = base::ReadFile(inst_.Path("/etc/nginx/conf.d/tarnwick.conf")).value_or("");
  EXPECT_EQ(site.find(":" + std::to_string(old_port) + ";"), std::string::npos) << site;
  EXPECT_NE(site.find("proxy_pass http://127.0.0.1:" + std::to_string(inst_.port()) + ";"),
            std::string::npos)
      << site;
  // Once with the site pointed at the new address before the order, once with the new site.
  const auto calls = inst_.SystemctlCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload nginx"), 2) << base::Join(calls, "\n");
}

TEST_F(UICert, InstallsTheSiteAndNginxServesTheConsole) {
  auto r = inst_.Tool(
      {"ui-cert", "--domain", std::string(" ") + kDomain + " ", "-email=ops@example.com"});
  ASSERT_EQ(r.status, 0) << r.err << inst_.ServerOutput();
  EXPECT_EQ(r.out, std::string("Tarnwick UI certificate installed: https://") + kDomain +
                       "/admin/\nCertificate: /etc/tarnwick/tls/fullchain.pem\n");
  // nginx was reloaded twice: with the plain site for the challenge, then with the TLS site.
  const auto calls = inst_.SystemctlCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload nginx"), 2) << base::Join(calls, "\n");
  EXPECT_EQ(calls.back(), "reload nginx");
  struct stat st;
  ASSERT_EQ(::stat(inst_.Etc("tls/fullchain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(inst_.Etc("tls/privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::HasPrefix(base::ReadFile(inst_.Etc("tls/privkey.pem")).value_or(""),
                              "-----BEGIN RSA PRIVATE KEY-----"));
  auto chain = base::ReadFile(inst_.Etc("tls/fullchain.pem")).value_or("");
  EXPECT_EQ(e2e::CertificateNames(chain), std::vector<std::string>{"console.tarnwick.test"});
  // The account key and the challenge file are the server's, which answered the challenge.
  ASSERT_EQ(::stat(inst_.Etc("secrets/letsencrypt-account-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst_.uid());
  ASSERT_EQ(::stat(inst_.VarLib("acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst_.uid());

  // The packaged template's placeholder is the one the command fills.
  auto site = base::ReadFile(inst_.Path("/etc/nginx/conf.d/tarnwick.conf")).value_or("");
  EXPECT_NE(site.find(std::string("server_name ") + kDomain + ";"), std::string::npos) << site;
  EXPECT_EQ(site.find("__"), std::string::npos) << site;
  EXPECT_EQ(site.find("{{"), std::string::npos) << site;
  // Both upstreams (the console and the challenge route) are the server's configured listen
  // address.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = site.find(needle); at != std::string::npos; at = site.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("proxy_pass "), 2u) << site;
  EXPECT_EQ(count("proxy_pass http://127.0.0.1:" + std::to_string(inst_.port()) + ";"), 2u) << site;

  // nginx with that site (moved to loopback ports) serves the console over TLS with the new
  // certificate, passing requests to the server through the upstream the command wrote.
  const int tls_port = FreePort();
  std::string local = site;
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;"},
           {"listen [::]:443 ssl;", ""},
           {"listen 80;", "listen 127.0.0.1:" + std::to_string(FreePort()) + ";"},
           {"listen [::]:80;", ""}}) {
    for (size_t at = local.find(from); at != std::string::npos;
         at = local.find(from, at + to.size()))
      local.replace(at, from.size(), to);
  }
  const std::string d = dir_.path() + "/console";
  fs::create_directories(d);
  ASSERT_TRUE(base::WriteFileInPlace(d + "/nginx.conf", nginxTemps(d) + local + "}\n", 0644));
  Child console({"nsenter", "-t", std::to_string(inst_.ServerPid()), "-m", "--", "nginx", "-c",
                 d + "/nginx.conf", "-g", "daemon off;"});
  ASSERT_TRUE(WaitForPort(tls_port, std::chrono::seconds(10))) << console.Output();
  auto roots = pebble_->client(std::chrono::seconds(10))
                   ->Get(base::Context(), pebble_->management_url() + "/roots/0");
  ASSERT_TRUE(roots && roots->status == 200);
  ASSERT_TRUE(base::WriteFileInPlace(d + "/root.pem", roots->body, 0644));
  auto curl = run({"curl", "-sS", "--cacert", d + "/root.pem", "--resolve",
                   "console.tarnwick.test:" + std::to_string(tls_port) + ":127.0.0.1",
                   "https://console.tarnwick.test:" + std::to_string(tls_port) + "/healthz"});
  ASSERT_TRUE(curl);
  EXPECT_TRUE(curl->success()) << curl->stdout_text;
  EXPECT_EQ(curl->stdout_text, "{\"status\":\"ok\"}\n");
}

TEST_F(UICert, FailedNginxTestLeavesTheEarlierSite) {
  // Another site that nginx refuses makes the configuration test fail.
  fs::create_directories(inst_.Path("/etc/nginx/conf.d"));
  ASSERT_TRUE(base::WriteFileInPlace(inst_.Path("/etc/nginx/conf.d/broken.conf"),
                                     "this is not nginx;\n", 0644));
  auto r = inst_.Tool({"ui-cert", "--domain", kDomain, "--email", "ops@example.com"});
  EXPECT_EQ(r.status, 1);
  // The plain site for the challenge could not be put in place either (the challenge reached the
  // server on its own port here): a warning first, then the failure.
  EXPECT_TRUE(base::HasPrefix(r.err,
                              "warning: the plain HTTP site for the challenge is not in place: "
                              "nginx configuration test failed: "))
      << r.err;
  const size_t failure = r.err.find("\nnginx configuration test failed: ");
  ASSERT_NE(failure, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("broken.conf", failure), std::string::npos) << r.err;
  // No site file was there before: the new one is removed again.
  EXPECT_FALSE(base::FileExists(inst_.Path("/etc/nginx/conf.d/tarnwick.conf")));
  EXPECT_TRUE(base::FileExists(inst_.Etc("tls/fullchain.pem")));

  ASSERT_TRUE(base::WriteFileInPlace(inst_.Path("/etc/nginx/conf.d/tarnwick.conf"),
                                     "# earlier site\n", 0644));
  auto again = inst_.Tool({"ui-cert", "--domain", kDomain, "--email", "ops@example.com"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(base::ReadFile(inst_.Path("/etc/nginx/conf.d/tarnwick.conf")).value_or(""),
            "# earlier site\n");
  for (const auto& call : inst_.SystemctlCalls()) EXPECT_NE(call, "reload nginx");
}

TEST_F(UICert, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;
  } cases[] = {
      {{"ui-cert", "--domain", " "}, 1, "ui-cert requires --domain and --email\n"},
      {{"ui-cert", "--domain", "x.example.com"}, 1, "ui-cert requires --domain and --email\n"},
      {{"ui-cert", "--nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of ui-cert:\n"},
      {{"ui-cert", "--domain", "*.tarnwick.test", "--email", "ops@example.com"}, 1, "wildcard"},
  };
  for (const auto& c : cases) {
    auto r = inst_.Tool(c.args);
    EXPECT_EQ(r.status, c.status) << base::Join(c.args, " ") << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(inst_.Etc("tls")));
  EXPECT_FALSE(fs::exists(inst_.Path("/etc/nginx/conf.d/tarnwick.conf")));
}

}  // namespace
}  // namespace tarnwick::testing
