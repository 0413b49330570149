// ui-cert: a Let's Encrypt certificate for the web console, obtained through the Let's Encrypt
// connector with the HTTP-01 challenge answered by the running server, stored under
// /etc/tarnwick/tls, and the console's nginx site installed from the packaged template.
//
// On a fresh installation nginx has no site that takes port 80 to the server, and the TLS site
// cannot pass `nginx -t` before its certificate exists: so when no site is installed yet, a plain
// site that passes the challenge path to the server is installed and nginx reloaded before the
// order, and the TLS site replaces it once the certificate is stored. A site that is installed
// already has its upstreams pointed at the server's current listen address before the order, so
// that the challenge reaches the server after a change of that address.
//
// `systemctl reload nginx` returns before nginx has applied the reload: its master reads the
// configuration and starts new workers in the background, and the old workers go on taking
// connections until the master tells them to stop. On a busy host that takes seconds, and the
// authority's validation, or the browser the command's success sends the operator to, would meet
// the old site. So each reload is waited for until it has taken effect.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "cmd/tarnwick-admin/nginx_site.h"
#include "cmd/tarnwick-admin/tool.h"
#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/ca/letsencrypt/client.h"
#include "src/config/paths.h"
#include "src/keymaterial/keymaterial.h"

namespace tarnwick::admin {
namespace {

namespace paths = config::paths;
constexpr const char* kStagingDirectoryURL =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
constexpr const char* kTLSDir = "/etc/tarnwick/tls";
constexpr const char* kChainFile = "/etc/tarnwick/tls/fullchain.pem";
constexpr const char* kKeyFile = "/etc/tarnwick/tls/privkey.pem";
constexpr const char* kSiteFile = "/etc/nginx/conf.d/tarnwick.conf";
constexpr const char* kLocalTemplate = "packaging/client.nginx.tls.conf";
constexpr const char* kLocalPlainTemplate = "packaging/client.nginx.http.conf";

// Where Debian's nginx.conf has the master write its process id.
constexpr const char* kNginxPidFile = "/run/nginx.pid";
constexpr auto kReloadWait = std::chrono::seconds(60);

// The process ids of the workers that take connections for the running nginx master: its
// children titled "nginx: worker process" (one told to stop is titled "... is shutting down" and
// takes no new connections). Empty when no master runs.
std::set<pid_t> acceptingNginxWorkers() {
  std::set<pid_t> workers;
  auto text = base::ReadFile(kNginxPidFile, 64);
  if (!text) return workers;
  const std::string_view digits = base::TrimSpace(*text);
  pid_t master = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), master);
  if (ec != std::errc() || end != digits.data() + digits.size() || master <= 0) return workers;
  if (::kill(master, 0) != 0 && errno != EPERM) return workers;
  const std::string parent = std::to_string(master);
  std::error_code dir_error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", dir_error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (e != std::errc() || p != name.data() + name.size()) continue;
    // The parent is the second field after the title in parentheses, which may itself hold
    // spaces and parentheses.
    auto stat = base::ReadFile(entry.path().string() + "/stat", 4096);
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = base::Split(std::string(base::TrimSpace(stat->substr(close + 1))), " ");
    if (fields.size() < 2 || fields[1] != parent) continue;
    auto title = base::ReadFile(entry.path().string() + "/cmdline", 4096);
    if (title && base::HasPrefix(*title, "nginx: worker process") &&
        title->find("shutting down") == std::string::npos)
      workers.insert(pid);
  }
  return workers;
}

// Reloads nginx and waits until the reload has taken effect: no worker of the earlier
// configuration takes connections any more, and one of the new does. A master that cannot be
// seen is not waited for; one that still has its old workers after a minute (a configuration it
// would not apply, say) is warned about, and the command goes on.
base::Result<base::ProcessResult> reloadNginx() {
  const std::set<pid_t> before = acceptingNginxWorkers();
  auto reload = run({"systemctl", "reload", "nginx"});
  if (!reload || !reload->success() || before.empty()) return reload;
  const auto deadline = std::chrono::steady_clock::now() + kReloadWait;
  for (;;) {
    const std::set<pid_t> now = acceptingNginxWorkers();
    if (!now.empty() &&
        std::none_of(now.begin(), now.end(), [&](pid_t p) { return before.count(p) != 0; }))
      return reload;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  err("warning: nginx has not applied the reload after a minute; its earlier site may still "
      "answer\n");
  return reload;
}

// The installed template, else the one of the source tree (relative to the working directory).
std::string templatePath(const char* installed, const char* local) {
  return base::FileExists(installed) ? installed : local;
}

// Installs the plain site when no site is there, so that port 80 reaches the server's challenge
// route; true when it stays in place. Whatever keeps it from working is only warned about: port
// 80 may reach the server by other means, and the order then tells whether the challenge got
// through.
bool installPlainSite(const std::string& domain, const std::string& listen) {
  auto current = base::ReadFile(kSiteFile, 1 << 20);
  if (current && !current->empty()) return false;
  auto warn = [](const std::string& why) {
    err("warning: the plain HTTP site for the challenge is not in place: " + why + "\n");
    return false;
  };
  auto tmpl =
      base::ReadFile(templatePath(paths::kNginxPlainTemplate, kLocalPlainTemplate), 1 << 20);
  if (!tmpl) return warn(tmpl.error().text());
  if (auto st = base::WriteFileInPlace(kSiteFile, fillSite(*tmpl, domain, listen), 0644); !st)
    return warn(st.error().text());
  auto test = run({"nginx", "-t"});
  if (!test || !test->success()) {
    ::unlink(kSiteFile);
    return warn("nginx configuration test failed: " +
                (test ? std::string(base::TrimSpace(test->stdout_text)) : test.error().text()));
  }
  auto reload = reloadNginx();
  if (!reload || !reload->success())
    warn("nginx reload failed: " +
         (reload ? std::string(base::TrimSpace(reload->stdout_text)) : reload.error().text()));
  return true;
}

// Points an installed site's upstreams at the server's listen address before the order: a site
// of an earlier run still sends port 80's challenges to the address the server listened on
// then. Returns the site's earlier content when it was rewritten (and nginx reloaded), so that a
// failed order can put it back; a rewrite that nginx refuses is undone and only warned about.
std::optional<std::string> retargetInstalledSite(const std::string& listen) {
  auto current = base::ReadFile(kSiteFile, 1 << 20);
  if (!current || current->empty()) return std::nullopt;
  const std::string site = retargetSite(*current, listen);
  if (site == *current) return std::nullopt;
  auto warn = [](const std::string& why) {
    err("warning: the installed site still passes to an earlier address: " + why + "\n");
  };
  if (auto st = base::WriteFileInPlace(kSiteFile, site, 0644); !st) {
    warn(st.error().text());
    return std::nullopt;
  }
  auto test = run({"nginx", "-t"});
  if (!test || !test->success()) {
    base::Discard(
        base::WriteFileInPlace(kSiteFile, *current, 0644),
        "the command reports nginx's refusal; putting the site back is the best it can add");
    warn("nginx configuration test failed: " +
         (test ? std::string(base::TrimSpace(test->stdout_text)) : test.error().text()));
    return std::nullopt;
  }
  auto reload = reloadNginx();
  if (!reload || !reload->success())
    warn("nginx reload failed: " +
         (reload ? std::string(base::TrimSpace(reload->stdout_text)) : reload.error().text()));
  return std::move(*current);
}

}  // namespace

int uiCertCommand(const std::vector<std::string>& args) {
  requireRoot("ui-cert must be run as root");
  OptionSet set("ui-cert");
  set.Text("domain", "", "public DNS name for the Tarnwick UI");
  set.Text("email", "", "Let's Encrypt account email");
  set.Bool("staging", false, "use the Let's Encrypt staging directory");
  parseStopOnError(set, args);
  const std::string domain(base::TrimSpace(set.text("domain")));
  const std::string email(base::TrimSpace(set.text("email")));
  if (domain.empty() || email.empty()) fail("ui-cert requires --domain and --email");

  keymaterial::SubjectInput subject;
  subject.CommonName = base::ToLower(domain);
  auto key = keymaterial::GenerateSubject(subject);
  if (!key) fail(key.error().text());

  ca::letsencrypt::Config cfg;
  cfg.DirectoryURL =
      set.boolean("staging") ? kStagingDirectoryURL : ca::letsencrypt::kProductionDirectoryURL;
  cfg.Email = email;
  cfg.AccountKeyFile = paths::kACMEAccountKey;
  cfg.StateDir = paths::kACMEStateDir;
  cfg.ChallengeFile = paths::kChallengeFile;
  auto connector = ca::letsencrypt::New(cfg);
  if (!connector) fail(connector.error().text());
  const std::string listen = lenientPortalText("listen");
  const bool plain = installPlainSite(domain, listen);
  const std::optional<std::string> retargeted =
      plain ? std::nullopt : retargetInstalledSite(listen);
  // Until the TLS site is written, a failure takes the plain site away again, or puts the earlier
  // site back: nginx is left as it was.
  auto abandon = [&](const std::string& message) {
    if (plain) ::unlink(kSiteFile);
    // The command fails with `message` either way: a site that cannot be put back, or a reload
    // refused here, leaves nginx running as it is.
    if (retargeted)
      base::Discard(base::WriteFileInPlace(kSiteFile, *retargeted, 0644),
                    "the command fails with its message either way; nginx keeps running as it is");
    if (plain || retargeted)
      base::Discard(run({"systemctl", "reload", "nginx"}),
                    "the command fails with its message either way; nginx keeps running as it is");
    fail(message);
  };

  std::string chain;
  std::optional<std::string> order_error;
  {
    // The account key, the order records and the challenge file are the server's too: the
    // server answers the challenge from that file and reuses the account.
    AsServiceAccount as_service({paths::kSecretsDir, paths::kACMEStateDir});
    auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
    ca::Request req;
    req.CSR = key->CSRPEM;
    req.CommonName = domain;
    if (auto id = (*connector)->Request(ctx, req); !id) {
      order_error = id.error().text();
    } else if (auto pem = (*connector)->Download(ctx, *id); !pem) {
      order_error = pem.error().text();
    } else {
      chain = std::move(*pem);
    }
  }
  if (order_error) abandon(*order_error);

  if (!base::FileExists(kTLSDir) && ::mkdir(kTLSDir, 0750) != 0 && errno != EEXIST)
    abandon(base::PathError("mkdir", kTLSDir, errno).text());
  if (auto st = base::WriteFileInPlace(kChainFile, chain, 0644); !st) abandon(st.error().text());
  if (auto st = base::WriteFileInPlace(kKeyFile, key->KeyPEM, 0600); !st)
    abandon(st.error().text());

  auto tmpl = base::ReadFile(templatePath(paths::kNginxTemplate, kLocalTemplate), 1 << 20);
  if (!tmpl) abandon(tmpl.error().text());
  const std::string site = fillSite(*tmpl, domain, listen);

  auto previous = base::ReadFile(kSiteFile, 1 << 20);
  bool had_previous = previous.has_value() && !previous->empty();
  if (auto st = base::WriteFileInPlace(kSiteFile, site, 0644); !st) fail(st.error().text());
  auto test = run({"nginx", "-t"});
  if (!test || !test->success()) {
    // Leave nginx as it was: an invalid site file would also break its next reload or start.
    // The command reports nginx's refusal; putting the old file back is the best it can add.
    if (had_previous)
      base::Discard(
          base::WriteFileInPlace(kSiteFile, *previous, 0644),
          "the command reports nginx's refusal; putting the old file back is the best it can add");
    else
      ::unlink(kSiteFile);
    std::string output =
        test ? std::string(base::TrimSpace(test->stdout_text)) : test.error().text();
    fail("nginx configuration test failed: " + output);
  }
  auto reload = reloadNginx();
  if (!reload || !reload->success())
    fail("nginx reload failed: " +
         (reload ? std::string(base::TrimSpace(reload->stdout_text)) : reload.error().text()));
  out("Tarnwick UI certificate installed: https://" + domain +
      "/admin/\nCertificate: " + kChainFile + "\n");
  return 0;
}

}  // namespace tarnwick::admin
