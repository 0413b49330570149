// The staff console in a real browser against the real server: each flow is one scenario script
// (tests/e2e/browser/*.mjs) that drives Chromium through the page as a user would.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/identity/password.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/browser/browser_runner.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kSetupToken[] = "browser-setup-token-0123456789abcdef";

// An organisation with one staff member of each role, a second administrator for the one-time
// code flow, and a vendor allowed from loopback.
identity::State StaffState() {
  const auto stored = identity::newStoredPassword(kPassword);
  identity::State s;
  s.organisations.push_back(
      {.id = "org-1", .name = "Example Ltd", .country = "GB", .master_domains = {"example.test"}});
  auto person = [&](std::string id, std::string email, std::string role) {
    identity::Identity i;
    i.id = std::move(id);
    i.organisation_id = "org-1";
    i.email = std::move(email);
    i.role = std::move(role);
    i.enabled = true;
    i.password_salt = stored.salt;
    i.password_hash = stored.hash;
    return i;
  };
  s.identities.push_back(person("ident-admin", "admin@example.test", "organisation_admin"));
  s.identities.push_back(person("ident-otp", "otp@example.test", "organisation_admin"));
  s.identities.push_back(person("ident-operator", "operator@example.test", "operator"));
  s.identities.push_back(person("ident-readonly", "readonly@example.test", "read_only"));
  s.vendors.push_back({.id = "vendor-1", .name = "Acme Installers", .enabled = true});
  s.assignments.push_back({.id = "assignment-1",
                           .organisation_id = "org-1",
                           .vendor_id = "vendor-1",
                           .allowed_cidrs = {"127.0.0.1/32"},
                           .enabled = true});
  identity::Identity v = person("ident-vendor", "vendor@acme.test", "vendor");
  v.vendor_id = "vendor-1";
  s.identities.push_back(v);
  return s;
}

// A configuration with one ACME connector, "lab", that offers revocation; it is never reached.
boost::json::object LabConnector() {
  return boost::json::object{
      {"acme_providers", boost::json::array{boost::json::object{
                             {"name", "lab"},
                             {"directory_url", "https://127.0.0.1:9/directory"},
                             {"email", "ops@example.test"},
                             {"account_key_file", "/etc/tarnwick/secrets/lab-account.key"},
                             {"state_dir", "/var/lib/tarnwick/acme-lab"},
                             {"challenge_file", "/var/lib/tarnwick/acme-http01.json"}}}}};
}

class ConsoleBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = BrowserMissing(); !missing.empty()) GTEST_FAIL() << missing;
  }

  // A server whose identity state is StaffState(), changed by `change` when given.
  void StartStaffServer(const boost::json::object& extra = {},
                        std::map<std::string, std::string> env = {},
                        const std::function<void(identity::State&)>& change = nullptr) {
    server_ = std::make_unique<ServerFixture>(extra, std::move(env));
    identity::State state = StaffState();
    if (change) change(state);
    ASSERT_TRUE(base::WriteFileInPlace(server_->VarLib("identity-state.json"),
                                       identity::EncodeState(state), 0600));
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  }

  std::map<std::string, std::string> Env() const {
    return {{"TARNWICK_URL", "http://127.0.0.1:" + std::to_string(server_->port())},
            {"TARNWICK_PASSWORD", kPassword},
            {"TARNWICK_ADMIN_EMAIL", "admin@example.test"},
            {"TARNWICK_OTP_EMAIL", "otp@example.test"},
            {"TARNWICK_OPERATOR_EMAIL", "operator@example.test"},
            {"TARNWICK_READONLY_EMAIL", "readonly@example.test"},
            {"TARNWICK_VENDOR_EMAIL", "vendor@acme.test"}};
  }

  void Scenario(const std::string& script, std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    auto r = RunScenario(script, env);
    EXPECT_EQ(r.status, 0) << script << " output:\n"
                           << r.output << "\nserver output:\n"
                           << server_->child()->Output();
  }

  std::unique_ptr<ServerFixture> server_;
};

// Plays the service manager for scenarios that save settings: a save ends the server on purpose,
// and the supervisor starts it again on the same port and installation, as systemd does. The
// output of every run is kept.
class Supervisor {
 public:
  explicit Supervisor(ServerFixture& server)
      : server_(server), thread_([this](std::stop_token stop) { Watch(stop); }) {}
  ~Supervisor() { Stop(); }

  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  int restarts() const { return restarts_; }
  // What every run of the server wrote, the current one last. Only after Stop.
  std::string Output() const { return earlier_ + server_.child()->Output(); }

 private:
  void Watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!server_.child()->Running()) {
        earlier_ += server_.child()->Output() + "\n[restarted by the supervisor]\n";
        ++restarts_;
        if (!server_.Start()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  ServerFixture& server_;
  std::string earlier_;
  std::atomic<int> restarts_ = 0;
  std::jthread thread_;
};

TEST_F(ConsoleBrowser, FirstRunSetupThroughTheForm) {
  server_ = std::make_unique<ServerFixture>(
      boost::json::object{},
      std::map<std::string, std::string>{{"TARNWICK_BOOTSTRAP_TOKEN", kSetupToken}});
  {
    std::ofstream(server_->Etc("bootstrap.env"))
        << "TARNWICK_BOOTSTRAP_TOKEN=" << kSetupToken << "\n";
  }
  ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  Scenario("setup.mjs", {{"TARNWICK_SETUP_TOKEN", kSetupToken}});
}

// The flows of signed-in staff, each in a fresh browser against one server.
TEST_F(ConsoleBrowser, StaffFlows) {
  StartStaffServer();
  Scenario("signin.mjs");
  Scenario("vendor.mjs");
  Scenario("deeplink.mjs");
  Scenario("readonly.mjs");
  Scenario("theme.mjs");
  Scenario("signout.mjs");
}

// Every page through the navigation that 1440, 800 and 390 px wide windows show.
TEST_F(ConsoleBrowser, NavigationAtEveryWidth) {
  StartStaffServer();
  Scenario("narrow.mjs");
}

// The overview's counters, and a session that ends while the console is open.
TEST_F(ConsoleBrowser, OverviewCountersAndSessionEnd) {
  StartStaffServer();
  Scenario("overview.mjs");
  Scenario("session.mjs");
}

// The organisation profile with the banner, team access, and vendor onboarding with its token,
// offering the one configured CA adapter; an issued request of the vendor in the state, for the
// request tables.
TEST_F(ConsoleBrowser, OrganisationTeamAndVendorOnboarding) {
  StartStaffServer(LabConnector(), {}, [](identity::State& s) {
    identity::RequestRecord r;
    r.id = "vreq-1";
    r.identity_id = "ident-vendor";
    r.organisation_id = "org-1";
    r.vendor_id = "vendor-1";
    r.common_name = "portal.example.test";
    r.source_ip = "127.0.0.1";
    r.status = "succeeded";
    r.created_at = base::Time::Now();
    r.provider = "lab";
    r.expires_at = r.created_at.AddDays(60);
    r.handoff_status = "issued";
    s.requests.push_back(r);
  });
  Scenario("organisation.mjs");
  Scenario("onboarding.mjs");
}

// The settings views; their saves end the server, which the supervisor starts again, and the
// page comes back by itself.
TEST_F(ConsoleBrowser, SettingsViewsAndTheRestartWait) {
  StartStaffServer();
  Supervisor supervisor(*server_);
  auto r = RunScenario("settings.mjs", Env());
  supervisor.Stop();
  EXPECT_EQ(r.status, 0) << "settings.mjs output:\n"
                         << r.output << "\nserver output:\n"
                         << supervisor.Output();
  EXPECT_GE(supervisor.restarts(), 1) << "the save did not restart the server";
  const auto saved = base::json::Parse(*base::ReadFile(server_->ConfigPath()));
  ASSERT_TRUE(saved.ok());
  const auto& n = saved->as_object().at("notifications").as_object();
  EXPECT_EQ(n.at("provider"), "custom_smtp");
  EXPECT_EQ(n.at("smtp").as_object().at("host"), "127.0.0.1");
  EXPECT_FALSE(base::FileExists(server_->Etc("secrets/google-service-account-key.pem")));
}

// The certificates view with more certificates than one slice of its table, at widths from
// 1440 px down to 800 px, with a connector that offers revocation (it is never reached: nothing
// is issued).
TEST_F(ConsoleBrowser, CertificateListAtSizeAndWidth) {
  StartStaffServer(LabConnector());
  Scenario("certlist.mjs");
}

// The views over the bulk and activity endpoints.
TEST_F(ConsoleBrowser, BulkPreviewAndActivityExport) {
  StartStaffServer();
  Scenario("bulk.mjs");
  Scenario("activity.mjs");
}

// Adding a certificate and renewing it from the certificates view; Pebble validates the names
// over HTTP-01 on the server's own port.
TEST_F(ConsoleBrowser, CertificateCreatedAndRenewedThroughPebble) {
  TempDir dir;
  const std::string ca_copy = dir / "pebble-ca.pem";
  server_ = std::make_unique<ServerFixture>(
      boost::json::object{}, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
  auto pebble = e2e::Pebble::Start({.http_port = server_->port()});
  ASSERT_TRUE(pebble.ok()) << pebble.error().text();
  ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile((*pebble)->ca_file()), 0644));
  auto cfg = base::json::Parse(*base::ReadFile(server_->ConfigPath()));
  ASSERT_TRUE(cfg.ok());
  boost::json::object& c = cfg->as_object();
  c["poll_seconds"] = 1;
  c["scheduler_seconds"] = 1;
  c["acme_providers"] = boost::json::array{(*pebble)->Connector()};
  ASSERT_TRUE(base::WriteFileInPlace(server_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));
  ASSERT_TRUE(base::WriteFileInPlace(server_->VarLib("identity-state.json"),
                                     identity::EncodeState(StaffState()), 0600));
  ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  Scenario("certificates.mjs");
}

}  // namespace
}  // namespace tarnwick::testing
