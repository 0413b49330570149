// ui-cert: a Let's Encrypt certificate for the web console, obtained through the Let's Encrypt
// connector with the HTTP-01 challenge answered by the running server, stored under
// /etc/tarnwick/tls, and the console's nginx site installed from the packaged template.
#include <sys/stat.h>
#include <unistd.h>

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
// The one placeholder of the packaged template.
constexpr std::string_view kDomainPlaceholder = "__DOMAIN__";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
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

  std::string chain;
  {
    // The account key, the order records and the challenge file are the server's too: the
    // server answers the challenge from that file and reuses the account.
    AsServiceAccount as_service({paths::kSecretsDir, paths::kACMEStateDir});
    auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
    ca::Request req;
    req.CSR = key->CSRPEM;
    req.CommonName = domain;
    auto id = (*connector)->Request(ctx, req);
    if (!id) fail(id.error().text());
    auto pem = (*connector)->Download(ctx, *id);
    if (!pem) fail(pem.error().text());
    chain = std::move(*pem);
  }

  if (!base::FileExists(kTLSDir) && ::mkdir(kTLSDir, 0750) != 0 && errno != EEXIST)
    fail(base::PathError("mkdir", kTLSDir, errno).text());
  if (auto st = base::WriteFileInPlace(kChainFile, chain, 0644); !st) fail(st.error().text());
  if (auto st = base::WriteFileInPlace(kKeyFile, key->KeyPEM, 0600); !st) fail(st.error().text());

  std::string template_path =
      base::FileExists(paths::kNginxTemplate) ? paths::kNginxTemplate : kLocalTemplate;
  auto tmpl = base::ReadFile(template_path, 1 << 20);
  if (!tmpl) fail(tmpl.error().text());
  std::string site = replaceAll(*tmpl, kDomainPlaceholder, domain);

  auto previous = base::ReadFile(kSiteFile, 1 << 20);
  bool had_previous = previous.has_value() && !previous->empty();
  if (auto st = base::WriteFileInPlace(kSiteFile, site, 0644); !st) fail(st.error().text());
  auto test = run({"nginx", "-t"});
  if (!test || !test->success()) {
    // Leave nginx as it was: an invalid site file would also break its next reload or start.
    if (had_previous)
      (void)base::WriteFileInPlace(kSiteFile, *previous, 0644);
    else
      ::unlink(kSiteFile);
    std::string output =
        test ? std::string(base::TrimSpace(test->stdout_text)) : test.error().text();
    fail("nginx configuration test failed: " + output);
  }
  auto reload = run({"systemctl", "reload", "nginx"});
  if (!reload || !reload->success())
    fail("nginx reload failed: " +
         (reload ? std::string(base::TrimSpace(reload->stdout_text)) : reload.error().text()));
  out("Tarnwick UI certificate installed: https://" + domain +
      "/admin/\nCertificate: " + kChainFile + "\n");
  return 0;
}

}  // namespace tarnwick::admin
