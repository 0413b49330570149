// tarnwick-admin: the operator's administration tool on the server's host. The first argument
// names a command; anything else (or nothing) runs the seed command, which creates the first
// organisation, vendor, assignment, policy and the two identities with their API keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/tarnwick-admin/tool.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "src/config/paths.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::admin {
namespace {

// Trimmed, without one trailing ".", lower case.
std::string normaliseDomain(std::string_view v) {
  std::string d(base::TrimSpace(v));
  if (!d.empty() && d.back() == '.') d.pop_back();
  return base::ToLower(d);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alpha(char c) { return c >= 'a' && c <= 'z'; }

// One or more labels of 1 to 63 letters, digits and hyphens beginning and ending with a letter or
// digit, each followed by a dot, then a last label of 2 to 63 letters (compared in lower case).
bool validDomain(std::string_view domain) {
  std::string d = base::ToLower(domain);
  auto labels = base::Split(d, ".");
  if (labels.size() < 2) return false;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    const auto& l = labels[i];
    if (l.empty() || l.size() > 63 || !alnum(l.front()) || !alnum(l.back())) return false;
    for (char c : l)
      if (!alnum(c) && c != '-') return false;
  }
  const auto& last = labels.back();
  if (last.size() < 2 || last.size() > 63) return false;
  for (char c : last)
    if (!alpha(c)) return false;
  return true;
}

bool validCIDR(std::string_view v) {
  if (v.find('/') == std::string_view::npos) return false;
  return base::IPNetwork::Parse(v).has_value();
}

// The host and port of the setup link. With the default listen address (none configured, or
// 127.0.0.1:8080) the link names the host's first address and no port, as the proxy in front
// serves it. A server configured to listen elsewhere is reached at that address: its host (the
// host's first address for a wildcard host) and its port, so that the link works as printed.
std::string setupLinkAddress(std::string_view listen, const std::string& host) {
  if (listen.empty() || listen == "127.0.0.1:8080") return host;
  std::string_view listen_host, port;
  if (listen.front() == '[') {
    const size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return host;
    listen_host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return host;
    listen_host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  // Not an address the server could listen on: the server does not start, and the link stays as
  // it is without a listen address.
  if (port.empty()) return host;
  if (listen_host.empty() || listen_host == "0.0.0.0" || listen_host == "::")
    return host + ":" + std::string(port);
  if (listen_host.find(':') != std::string_view::npos)
    return "[" + std::string(listen_host) + "]:" + std::string(port);
  return std::string(listen_host) + ":" + std::string(port);
}

// The stamp of one seed run: UTC "YYYYMMDDTHHMMSS" and nine zeros.
std::string seedStamp(base::Time now) {
  auto c = now.UTC();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d000000000", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

}  // namespace

int seedCommand(const std::string& program, const std::vector<std::string>& args) {
  OptionSet set(program);
  set.Text("state", kDefaultStatePath, "absolute vendor state path");
  set.Text("organisation", "", "organisation name");
  set.Text("vendor", "", "vendor name");
  set.Text("domain", "", "allowed DNS domain");
  set.Text("cidr", "", "allowed vendor CIDR");
  set.Text("vendor-email", "", "vendor identity email");
  set.Text("admin-email", "", "organisation administrator email");
  set.Int("renewal-before-days", 30, "replacement window");
  set.Bool("require-approval", true, "require organisation approval");
  parseStopOnError(set, args);

  const std::string organisation = set.text("organisation");
  const std::string vendor_name = set.text("vendor");
  const std::string domain = normaliseDomain(set.text("domain"));
  const std::string cidr = set.text("cidr");
  const std::string vendor_email = set.text("vendor-email");
  const std::string admin_email = set.text("admin-email");
  const int64_t days = set.integer("renewal-before-days");
  if (base::TrimSpace(organisation).empty() || base::TrimSpace(vendor_name).empty())
    fail("organisation and vendor are required");
  if (!validDomain(domain)) fail("domain must be a valid DNS domain");
  if (!validCIDR(cidr)) fail("cidr must be a valid IPv4 or IPv6 network");
  if (!base::PlainAddress(vendor_email) || !base::PlainAddress(admin_email))
    fail("vendor-email and admin-email must be valid plain email addresses");
  if (days < 1 || days > 3650) fail("renewal-before-days must be between 1 and 3650");

  const std::string stamp = seedStamp(base::Time::Now());
  const std::string vendor_secret = secret();
  const std::string admin_secret = secret();

  identity::State state;
  identity::Organisation org;
  org.id = "org-" + stamp;
  org.name = organisation;
  identity::Vendor v;
  v.id = "vendor-" + stamp;
  v.name = vendor_name;
  v.enabled = true;
  identity::Identity vi;
  vi.id = "identity-vendor-" + stamp;
  vi.vendor_id = v.id;
  vi.organisation_id = org.id;
  vi.email = vendor_email;
  vi.role = std::string(identity::kRoleVendor);
  vi.key_id = "vk-" + stamp;
  vi.key_sha256 = identity::HashAPIKey(vendor_secret);
  vi.enabled = true;
  identity::Identity ai;
  ai.id = "identity-admin-" + stamp;
  ai.organisation_id = org.id;
  ai.email = admin_email;
  ai.role = std::string(identity::kRoleOrganisationAdmin);
  ai.key_id = "ak-" + stamp;
  ai.key_sha256 = identity::HashAPIKey(admin_secret);
  ai.enabled = true;
  identity::Assignment as;
  as.id = "assignment-" + stamp;
  as.organisation_id = org.id;
  as.vendor_id = v.id;
  as.allowed_cidrs = {cidr};
  as.enabled = true;
  identity::Policy p;
  p.id = "policy-" + stamp;
  p.assignment_id = as.id;
  p.allowed_domains = {domain};
  p.replacement_only = true;
  p.preserve_names_on_replace = true;
  p.approval_mode = std::string(set.boolean("require-approval") ? identity::kApprovalRequired
                                                                : identity::kApprovalAutomatic);
  p.renewal_before_days = days;
  p.maximum_requests = 3;
  p.rate_window_seconds = 600;
  p.allow_generated_private_key = false;
  p.provider = "sectigo";
  state.organisations = {org};
  state.vendors = {v};
  state.identities = {vi, ai};
  state.assignments = {as};
  state.policies = {p};

  refuseWhileServiceActive("seed");
  const std::string path = set.text("state");
  {
    // The server reads and replaces this file as the service account.
    AsServiceAccount as_service(path.starts_with("/")
                                    ? std::vector<std::string>{base::DirName(path)}
                                    : std::vector<std::string>{});
    auto store = identity::Store::OpenStore(path);
    if (!store) fail(store.error().text());
    if (!(*store)->Snapshot()->organisations.empty())
      fail("state already contains organisations; refusing to overwrite");
    if (auto st = (*store)->Replace(std::move(state)); !st) fail(st.error().text());
  }

  boost::json::object res{
      {"admin_api_key", ai.key_id + "." + admin_secret},
      {"assignment_id", as.id},
      {"organisation_id", org.id},
      {"vendor_api_key", vi.key_id + "." + vendor_secret},
      {"vendor_id", v.id},
      {"warning", "API keys are shown once; store them securely"},
  };
  printJSON(res);
  return 0;
}

// First-run setup link: a new token in the setup file, the server restarted so that it reads it,
// and the link printed.
int setupLink() {
  requireRoot("setup-link must be run as root");
  if (auto text = base::ReadFile(lenientStatePath(), 256u << 20)) {
    if (auto st = identity::DecodeState(*text)) {
      for (const auto& id : st->identities)
        if (id.role == identity::kRoleOrganisationAdmin && !id.password_hash.empty())
          fail("Tarnwick is already configured; setup-link is unavailable");
    }
  }
  const std::string token = secret();
  const std::string expires =
      base::Time::Now().TruncateToSeconds().Add(std::chrono::minutes(30)).RFC3339();
  if (!base::FileExists(config::paths::kEtcDir)) {
    if (::mkdir(config::paths::kEtcDir, 0750) != 0 && errno != EEXIST)
      fail(base::PathError("mkdir", config::paths::kEtcDir, errno).text());
  }
  {
    const char* path = config::paths::kBootstrapFile;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) fail(base::PathError("open", path, errno).text());
    std::string data =
        "TARNWICK_BOOTSTRAP_TOKEN=" + token + "\nTARNWICK_BOOTSTRAP_EXPIRES=" + expires + "\n";
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    int e = errno;
    if (::close(fd) != 0 && ok) ok = false, e = errno;
    if (!ok) fail(base::PathError("write", path, e).text());
    // Run as root, the tool owns a file it creates; this only hands back one that was left with
    // another owner, and the token is written either way.
    base::Discard(
        ::chown(path, 0, static_cast<gid_t>(-1)),
        "only hands back a file left with another owner; the token is written either way");
  }
  if (auto st = systemctl({"restart", kServiceUnit}); !st)
    fail("setup link created but tarnwick.service could not be restarted: " + st.error().text());
  std::string host = "127.0.0.1";
  if (auto r = run({"hostname", "-I"}, false); r && r->success()) {
    auto fields = base::Split(std::string(base::TrimSpace(r->stdout_text)), " ");
    for (auto& f : fields) {
      std::string t(base::TrimSpace(f));
      if (t.empty()) continue;
      host = t;
      break;
    }
  }
  // An IPv6 address needs brackets in a URL's host.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string address = setupLinkAddress(lenientPortalText("listen"), host);
  out("Tarnwick setup URL (expires " + expires + "):\nhttp://" + address + "/setup/" + token +
      "\n");
  return 0;
}

}  // namespace tarnwick::admin

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  using namespace tarnwick::admin;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "tarnwick-admin";
  std::string word = args.empty() ? "" : args[0];
  std::vector<std::string> rest =
      args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  try {
    if (word == "preflight") return preflightCommand(rest);
    if (word == "ui-cert") return uiCertCommand(rest);
    if (word == "recover") return recoveryCommand(rest);
    if (word == "backup") return backupCommand(rest);
    if (word == "restore") return restoreCommand(rest);
    if (word == "setup-link") return setupLink();
    return seedCommand(program, args);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
