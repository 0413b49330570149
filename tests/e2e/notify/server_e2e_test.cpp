// The notification service inside the real server: the start-up builds it from the
// configuration (reading the secret of the transport the provider selects), the expiry check
// mails through aiosmtpd, and the once-only ledger holds across a restart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/base/files.h"
#include "src/base/time.h"
#include "src/identity/store.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/e2e/notify/local_smtpd.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

boost::json::object notifications(boost::json::object section) {
  boost::json::object n{{"enabled", true},
                        {"state_path", "/var/lib/tarnwick/notification-state.json"},
                        {"recipients", boost::json::array{"ops@example.org"}}};
  for (const auto& kv : section) n[kv.key()] = kv.value();
  return boost::json::object{{"notifications", n}};
}

model::Certificate certificate(const std::string& id, const std::string& name, base::Time expires) {
  model::Certificate c;
  c.id = id;
  c.owner_id = "org-1";
  c.common_name = name;
  c.provider = "letsencrypt";
  c.status = "active";
  c.expires_at = expires;
  c.created_at = c.updated_at = base::Time::Now();
  return c;
}

void addCertificate(const ServerFixture& server, const model::Certificate& c) {
  auto repo = repository::jsonfile::Repository::Open(server.VarLib("control-state.json"));
  ASSERT_TRUE(repo) << repo.error().text();
  ASSERT_TRUE((*repo)->CreateCertificate(base::Context(), c));
}

// Mails whose subject line names `name`.
std::vector<ReceivedMail> mailsAbout(const LocalSMTPD& smtpd, const std::string& name) {
  std::vector<ReceivedMail> out;
  for (auto& m : smtpd.Mails())
    if (m.data.find("Subject: Tarnwick: Certificate expires in 10 day(s) - " + name + "\r\n") !=
        std::string::npos)
      out.push_back(m);
  return out;
}

bool waitForMail(const LocalSMTPD& smtpd, const std::string& name) {
  for (int i = 0; i < 300; ++i) {
    if (!mailsAbout(smtpd, name).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(NotificationServer, ExpiryMailGoesOutOnceAcrossARestart) {
  LocalSMTPD smtpd({"plain"});
  ASSERT_TRUE(smtpd.ok()) << smtpd.failure();
  ServerFixture server(
      notifications({{"provider", "custom_smtp"},
                     {"smtp", boost::json::object{{"host", "127.0.0.1"},
                                                  {"port", smtpd.port("plain")},
                                                  {"security", "none"},
                                                  {"from", "tarnwick@example.org"}}},
                     {"events", boost::json::object{{"expiry", true}, {"job_failures", true}}}}));
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.org")));
  const base::Time expires = base::Time::Now().Add(24h * 10 + 12h);
  addCertificate(server, certificate("cert-aaaaaaaaaaaaaaaaaaaaaaaa", "a.example.org", expires));

  ASSERT_TRUE(server.Start()) << server.child()->Output();
  ASSERT_TRUE(waitForMail(smtpd, "a.example.org")) << server.child()->Output();
  // The ledger is written once the mail is handed over (a mail is never lost to a stop between
  // the two), so on a busy machine it can come a moment after the mail.
  const auto c = expires.UTC();
  const std::string key = fmt::format(
      "cert:cert-aaaaaaaaaaaaaaaaaaaaaaaa:expiry:{:04d}{:02d}{:02d}:14", c.year, c.month, c.day);
  base::Result<std::string> ledger = base::Error("not read yet");
  for (int i = 0; i < 300; ++i) {
    ledger = base::ReadFile(server.VarLib("notification-state.json"));
    if (ledger && ledger->find("\"" + key + "\": ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ledger) << ledger.error().text();
  EXPECT_NE(ledger->find("\"" + key + "\": "), std::string::npos) << *ledger;
  server.Stop();

  // After the restart the first pass reaches a.example.org before b.example.org (the listing
  // is ordered by name), so b's mail arriving means a's key was looked at again and not sent.
  addCertificate(server, certificate("cert-bbbbbbbbbbbbbbbbbbbbbbbb", "b.example.org", expires));
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  ASSERT_TRUE(waitForMail(smtpd, "b.example.org")) << server.child()->Output();
  EXPECT_EQ(mailsAbout(smtpd, "a.example.org").size(), 1u);
  auto mail = mailsAbout(smtpd, "a.example.org").at(0);
  EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"ops@example.org"});
  EXPECT_NE(mail.data.find("\r\n\r\nCertificate: a.example.org\r\nExpires: "), std::string::npos);
}

// Every spelling of a provider that the notification service accepts reads that transport's
// secret at start-up; before, only the exact texts did, and the server refused to start.
TEST(NotificationServer, StartUpReadsTheSecretOfTheNormalisedProvider) {
  for (const char* provider : {" Microsoft365 ", "microsoft", "MICROSOFT365"}) {
    ServerFixture server(notifications(
        {{"provider", provider},
         {"microsoft", boost::json::object{
                           {"tenant_id", "tenant"},
                           {"client_id", "client"},
                           {"client_secret_file", "/etc/tarnwick/secrets/microsoft-client-secret"},
                           {"sender", "alerts@example.org"}}}}));
    base::WriteFileInPlace(server.Etc("secrets/microsoft-client-secret"), "s3cret\n", 0600).value();
    EXPECT_TRUE(server.Start()) << provider << ": " << server.child()->Output();
  }
}

TEST(NotificationServer, StartUpRefusesBadSettingsOnlyWhenEnabled) {
  boost::json::object bad{{"state_path", "var/lib/tarnwick/notification-state.json"},
                          {"smtp", boost::json::object{{"host", "127.0.0.1"},
                                                       {"port", 25},
                                                       {"security", "none"},
                                                       {"from", "tarnwick@example.org"}}}};
  ServerFixture refused(notifications(bad));
  EXPECT_FALSE(refused.Start());
  EXPECT_NE(refused.child()->Output().find("notification state path must be absolute"),
            std::string::npos)
      << refused.child()->Output();

  bad["enabled"] = false;
  ServerFixture off(notifications(bad));
  EXPECT_TRUE(off.Start()) << off.child()->Output();
}

// The settings saved through the endpoint take effect through the restart: before it the test
// mail is refused, after it the restarted server mails through aiosmtpd.
TEST(NotificationServer, SettingsSaveRestartsIntoAWorkingNotifier) {
  LocalSMTPD smtpd({"plain"});
  ASSERT_TRUE(smtpd.ok()) << smtpd.failure();
  ServerFixture server;
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.org")));
  const std::vector<std::string> auth = {kAdministratorKey,
                                         "Content-Type: application/json"};
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  auto r = Fetch(server.port(), "POST", "/api/admin/notifications/test", auth);
  EXPECT_EQ(r.status, 409) << r.body;

  boost::json::object body{{"enabled", true},
                           {"provider", "custom_smtp"},
                           {"recipients", boost::json::array{"ops@example.org"}},
                           {"host", "127.0.0.1"},
                           {"port", smtpd.port("plain")},
                           {"security", "none"},
                           {"username", LocalSMTPD::kUser},
                           {"password", LocalSMTPD::kPassword},
                           {"from", "tarnwick@example.org"}};
  r = Fetch(server.port(), "POST", "/api/admin/notifications", auth, boost::json::serialize(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"restarting\":true,\"saved\":true}\n");
  EXPECT_EQ(server.child()->Wait(std::chrono::seconds(20)), 1);  // the restart ends the process
  auto secret = base::ReadFile(server.Etc("secrets/smtp-password"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, std::string(LocalSMTPD::kPassword) + "\n");

  ASSERT_TRUE(server.Start()) << server.child()->Output();
  r = Fetch(server.port(), "POST", "/api/admin/notifications/test", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  auto mails = smtpd.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].data.find("Subject: Tarnwick test notification\r\n"), std::string::npos);
  EXPECT_EQ(smtpd.Logins("plain"), std::vector<std::string>{"user"});
  r = Fetch(server.port(), "GET", "/api/admin/notifications", auth);
  EXPECT_NE(r.body.find("\"password_configured\":true"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tarnwick::testing
