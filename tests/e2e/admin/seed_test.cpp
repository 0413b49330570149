// The dispatch, the option parser, seed, setup-link and recover admin of the built tool against a
// private installation, with the real server started as the service account afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "tests/e2e/admin/installation.h"

namespace tarnwick::testing {
namespace {

std::vector<std::string> seedArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"-organisation",
                                "Example Ltd",
                                "-vendor",
                                "Acme Vendors",
                                "-domain",
                                " Shop.Example.COM. ",
                                "-cidr",
                                "198.51.100.0/24",
                                "--vendor-email",
                                "vendor@example.net",
                                "-admin-email=Admin@Example.com"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(AdminDispatch, SeedRefusalsAndOptionErrors) {
  Installation inst;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // in standard error
  } cases[] = {
      {{}, 1, "organisation and vendor are required\n"},
      {{"Preflight"}, 1, "organisation and vendor are required\n"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of "},
      {{"-renewal-before-days", "many"}, 2, "invalid value \"many\" for flag -renewal-before-days"},
      {{"-h"}, 0, "  -renewal-before-days int\n    \treplacement window (default 30)\n"},
      {seedArgs({"-domain", "*.example.com"}), 1, "domain must be a valid DNS domain\n"},
      {seedArgs({"-domain", "example.c"}), 1, "domain must be a valid DNS domain\n"},
      {seedArgs({"-cidr", "198.51.100.7"}), 1, "cidr must be a valid IPv4 or IPv6 network\n"},
      {seedArgs({"-admin-email", "Admin <admin@example.com>"}), 1,
       "vendor-email and admin-email must be valid plain email addresses\n"},
      {seedArgs({"-renewal-before-days", "0"}), 1,
       "renewal-before-days must be between 1 and 3650\n"},
      {seedArgs({"-renewal-before-days=3651"}), 1,
       "renewal-before-days must be between 1 and 3650\n"},
  };
  for (const auto& c : cases) {
    auto r = inst.Tool(c.args);
    EXPECT_EQ(r.status, c.status) << base::Join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << base::Join(c.args, " ") << "\n" << r.err;
  }
  EXPECT_FALSE(base::FileExists(inst.VarLib("vendor-state.json")));
}

TEST(AdminDispatch, RootCommandsRefuseOtherUsers) {
  Installation inst;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"backup", "--bogus"}, "backup must be run as root\n"},
      {{"restore"}, "restore must be run as root\n"},
      {{"setup-link"}, "setup-link must be run as root\n"},
      {{"recover", "doctor"}, "recover must be run as root\n"},
      {{"ui-cert", "--nosuch"}, "ui-cert must be run as root\n"},
  };
  for (const auto& c : cases) {
    auto r = inst.Tool(c.args, "", "tarnwick");
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.want);
  }
  EXPECT_FALSE(base::FileExists(inst.Etc("bootstrap.env")));
  EXPECT_TRUE(inst.SystemctlCalls().empty());
}

TEST(AdminSeed, ServerStartsAsServiceAccountAndAcceptsTheKeys) {
  Installation inst;
  auto r = inst.Tool(seedArgs({"-require-approval=false", "-renewal-before-days", "3650"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(base::HasSuffix(r.out, "}\n"));
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::smatch m;
  std::regex line(
      R"(^\{"admin_api_key":"ak-(\d{8}T\d{6}0{9})\.[A-Za-z0-9_-]{43}","assignment_id":"assignment-\1","organisation_id":"org-\1","vendor_api_key":"vk-\1\.[A-Za-z0-9_-]{43}","vendor_id":"vendor-\1","warning":"API keys are shown once; store them securely"\}\n$)");
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;

  // The state file is the service account's from the start, with the server's mode.
  struct stat st;
  ASSERT_EQ(::stat(inst.VarLib("vendor-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst.uid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = inst.State().as_object();
  const auto& policy = state.at("policies").as_array().at(0).as_object();
  EXPECT_EQ(policy.at("allowed_domains").as_array().at(0), "shop.example.com");
  EXPECT_EQ(policy.at("approval_mode"), "automatic");
  EXPECT_EQ(policy.at("renewal_before_days"), 3650);
  const auto& ids = state.at("identities").as_array();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.at(0).at("role"), "vendor");
  EXPECT_EQ(ids.at(1).at("email"), "Admin@Example.com");

  ASSERT_TRUE(inst.StartServer()) << inst.ServerOutput();
  std::string admin_key(doc->at("admin_api_key").as_string());
  auto who =
      Fetch(inst.port(), "GET", "/api/session/whoami", {"Authorization: Bearer " + admin_key});
  EXPECT_EQ(who.status, 200) << who.body << inst.ServerOutput();
  EXPECT_NE(who.body.find("\"role\":\"organisation_admin\""), std::string::npos) << who.body;
  // A change by the server itself (a sign-in attempt is recorded) still writes the file.
  auto login = Fetch(inst.port(), "POST", "/api/session/login", {"Content-Type: application/json"},
                     R"({"email":"x@example.com","password":"p"})");
  EXPECT_EQ(login.status, 401);
  inst.StopServer();
  EXPECT_NE(inst.IdentityStateText().find("x@example.com"), std::string::npos)
      << inst.ServerOutput();

  // A second seed leaves the file byte for byte as it was.
  std::string before = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  auto again = inst.Tool(seedArgs());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "state already contains organisations; refusing to overwrite\n");
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or("?"), before);
}

TEST(AdminSeed, RefusedWhileTheServiceRuns) {
  Installation inst;
  inst.SetActive("tarnwick.service", true);
  auto r = inst.Tool(seedArgs());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tarnwick.service is running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("systemctl stop tarnwick.service"), std::string::npos) << r.err;
  EXPECT_FALSE(base::FileExists(inst.VarLib("vendor-state.json")));
}

// The link's host is the host's first address and has no port while the server listens on the
// default address, which the proxy in front serves. A server configured to listen elsewhere is
// reached at that address, its port included (a wildcard host becomes the host's first address):
// the last link, to a server on another loopback port, is opened as printed.
TEST(AdminSetupLink, TokenIsAcceptedByTheServer) {
  Installation inst;
  const int port = inst.port();
  const std::string p = std::to_string(port);
  ASSERT_EQ(inst.Tool(seedArgs()).status, 0);
  struct Case {
    std::string listen;
    std::string hostname;
    std::string address;
  } cases[] = {
      {"", "fd00::5 192.0.2.10\n", "[fd00::5]"},
      {"127.0.0.1:8080", "192.0.2.10 fd00::5\n", "192.0.2.10"},
      {"127.0.0.1:8080", "", "127.0.0.1"},
      {":" + p, "192.0.2.10\n", "192.0.2.10:" + p},
      {"0.0.0.0:" + p, "", "127.0.0.1:" + p},
      {"[::]:" + p, "fd00::5 192.0.2.10\n", "[fd00::5]:" + p},
      {"[::1]:" + p, "192.0.2.10\n", "[::1]:" + p},
      {"192.0.2.10:" + p, "198.51.100.7\n", "192.0.2.10:" + p},
      {"127.0.0.1:" + p, "192.0.2.10\n", "127.0.0.1:" + p},
  };
  std::string token, expires, address;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    inst.SetListen(c.listen, port);
    inst.SetHostnameOutput(c.hostname);
    base::Time before = base::Time::Now().TruncateToSeconds();
    auto r = inst.Tool({"setup-link", "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex(
            R"(Tarnwick setup URL \(expires (\S+)\):\nhttp://(\S+)/setup/([A-Za-z0-9_-]{43})\n)")))
        << r.out;
    EXPECT_EQ(m[2].str(), c.address);
    address = m[2].str();
    expires = m[1].str();
    token = m[3].str();
    auto exp = base::ParseRFC3339(expires);
    ASSERT_TRUE(exp);
    EXPECT_GE(exp->Unix() - before.Unix(), 1800);
    EXPECT_LE(exp->Unix() - before.Unix(), 1810);
    EXPECT_EQ(
        base::ReadFile(inst.Etc("bootstrap.env")).value_or(""),
        "TARNWICK_BOOTSTRAP_TOKEN=" + token + "\nTARNWICK_BOOTSTRAP_EXPIRES=" + expires + "\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(inst.Etc("bootstrap.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(inst.SystemctlCalls().back(), "restart tarnwick.service");

  // The service manager hands the file to the server as its environment; the link is opened at
  // the address it names.
  ASSERT_TRUE(inst.StartServer(
      {{"TARNWICK_BOOTSTRAP_TOKEN", token}, {"TARNWICK_BOOTSTRAP_EXPIRES", expires}}))
      << inst.ServerOutput();
  ASSERT_EQ(address, "127.0.0.1:" + p);
  EXPECT_EQ(Fetch(port, "GET", "/setup/" + token).status, 303);
  EXPECT_EQ(Fetch(inst.port(), "GET", "/setup/" + std::string(43, 'A')).status, 410);
  inst.StopServer();

  // A failed restart keeps the new file and says so.
  inst.SetHostnameOutput("");
  std::string fail_file = inst.dir() + "/stub/fail-restart-tarnwick.service";
  ASSERT_TRUE(base::WriteFileInPlace(fail_file, "", 0644));
  auto failed = inst.Tool({"setup-link"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(base::HasPrefix(failed.err,
                              "setup link created but tarnwick.service could not be restarted: "))
      << failed.err;
}

TEST(AdminRecover, AdminResetClearsLockOutAndSignsIn) {
  Installation inst;
  ASSERT_EQ(inst.Tool(seedArgs()).status, 0);
  // Lock the administrator out and give it a session, as repeated failures and a sign-in would.
  auto state = inst.State().as_object();
  auto& admin = state["identities"].as_array()[1].as_object();
  admin["enabled"] = false;
  admin["failed_login_count"] = 9;
  admin["locked_until"] = base::Time::Now().Add(std::chrono::hours(1)).RFC3339();
  std::string admin_id(admin["id"].as_string());
  state["sessions"] =
      boost::json::array{boost::json::object{{"token_sha256", std::string(64, 'a')},
                                             {"identity_id", admin_id},
                                             {"created_at", "2026-01-01T00:00:00Z"},
                                             {"expires_at", "2099-01-01T00:00:00Z"},
                                             {"last_used_at", "2026-01-01T00:00:00Z"},
                                             {"revoked", false}},
                         boost::json::object{{"token_sha256", std::string(64, 'b')},
                                             {"identity_id", "other"},
                                             {"created_at", "2026-01-01T00:00:00Z"},
                                             {"expires_at", "2099-01-01T00:00:00Z"},
                                             {"last_used_at", "2026-01-01T00:00:00Z"},
                                             {"revoked", false}}};
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("vendor-state.json"),
                                     base::json::Serialize(state, 2), 0600));

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;
  } refusals[] = {
      {{"recover"}, "", "usage: "},
      {{"recover", "Doctor"}, "", "usage: "},
      {{"recover", "admin", "--email", "admin@example.com"},
       "",
       "usage: tarnwick-admin recover admin --email "},
      {{"recover", "admin", "--email", "admin@example.com", "--generate", "--password-stdin"},
       "",
       "usage: tarnwick-admin recover admin --email "},
      {{"recover", "admin", "--email", "admin@example.com", "--password-stdin"},
       "  elevenchars  \n",
       "new password must contain at least 12 characters\n"},
      {{"recover", "admin", "--email", "vendor@example.net", "--generate"},
       "",
       "local Administrator account not found\n"},
  };
  for (const auto& c : refusals) {
    auto r = inst.Tool(c.args, c.input);
    EXPECT_EQ(r.status, c.args.size() <= 2 ? 2 : 1) << base::Join(c.args, " ");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }

  inst.SetActive("tarnwick.service", true);
  auto busy = inst.Tool({"recover", "admin", "--email", "ADMIN@example.com", "--generate"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("tarnwick.service is running"), std::string::npos) << busy.err;
  inst.SetActive("tarnwick.service", false);

  const std::string password = "correct horse battery";
  auto r = inst.Tool({"recover", "admin", "--email", " ADMIN@example.com ", "--password-stdin"},
                     "  " + password + "  \nignored\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Local Administrator password reset for admin@example.com. Existing sessions were "
            "revoked.\n");
  auto after = inst.State().as_object();
  const auto& a = after.at("identities").as_array()[1].as_object();
  EXPECT_EQ(a.at("enabled"), true);
  EXPECT_EQ(a.if_contains("locked_until"), nullptr);
  ASSERT_EQ(after.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(after.at("sessions").as_array()[0].at("identity_id"), "other");
  const auto& ev = after.at("audit_events").as_array().back().as_object();
  EXPECT_EQ(ev.at("type"), "recovery.admin_password_reset");
  EXPECT_TRUE(base::HasPrefix(std::string(ev.at("id").as_string()), "audit-recovery-"));
  struct stat st;
  ASSERT_EQ(::stat(inst.VarLib("vendor-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst.uid());

  ASSERT_TRUE(inst.StartServer()) << inst.ServerOutput();
  auto login = Fetch(inst.port(), "POST", "/api/session/login", {"Content-Type: application/json"},
                     R"({"email":"admin@example.com","password":")" + password + "\"}");
  EXPECT_EQ(login.status, 200) << login.body;
  inst.StopServer();

  // A generated password signs in too, and setup-link now refuses.
  auto gen = inst.Tool({"recover", "admin", "--email", "admin@example.com", "--generate"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      gen.out, m, std::regex(R"(New password \(shown once\): ([A-Za-z0-9_-]{32})\n$)")))
      << gen.out;
  std::string generated = m[1].str();
  ASSERT_TRUE(inst.StartServer()) << inst.ServerOutput();
  EXPECT_EQ(Fetch(inst.port(), "POST", "/api/session/login", {"Content-Type: application/json"},
                  R"({"email":"admin@example.com","password":")" + generated + "\"}")
                .status,
            200);
  inst.StopServer();
  auto link = inst.Tool({"setup-link"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, "Tarnwick is already configured; setup-link is unavailable\n");
}

}  // namespace
}  // namespace tarnwick::testing
