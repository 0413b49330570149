/*
 * These tests send requests to the notification endpoints as different roles and then check the
 * answer, the files in a temporary installation and the number of restarts. The real process exit
 * is replaced by a counter, so a save can run to its end inside the test. Refused saves are judged
 * by comparing all the files a save may write before and after, and accepted ones by reading the
 * stored section and secrets back. The mail test puts a recording notifier in place of a real one.
 */
#include "src/httpapi/notifications.h"

#include <sys/stat.h>

#include <atomic>

#include "src/config/config.h"
#include "src/config/rewrite.h"
#include "src/httpapi/api_harness_test.h"
#include "src/notify/notify.h"

namespace tarnwick::httpapi {
namespace {

using testing::APICase;

// A notifier that records the mails and can be told to fail.
class FakeNotifier : public notify::notificationSender {
 public:
  // While `fail` holds text, Send returns it as the error and records nothing; otherwise the mail
  // is kept in `sent`.
  base::Status Send(const std::string& subject, const std::string& body) override {
    if (!fail.empty()) return base::Error(fail);
    sent.push_back({subject, body});
    return {};
  }
  // The two other ways of sending succeed without a record, so a handler that used one of them
  // would leave `sent` empty and fail the mail test.
  base::Status SendOnce(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  base::Status SendTo(const std::vector<std::string>&, const std::string&,
                      const std::string&) override {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::string fail;
};

constexpr const char* kPath = "/api/admin/notifications";

class NotificationSettingsTest : public testing::APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    // A real restart would end the test process. The hook counts instead, and the exit code is
    // ignored.
    config::setRestartExitForTesting([this](int) { ++restarts_; });
  }
  void TearDown() override {
    // The hook from SetUp refers to this fixture, so it is replaced before the fixture goes away;
    // a restart that fires later then calls a function that touches nothing.
    config::setRestartExitForTesting([](int) {});
  }

  // A file that cannot be read yields a marker text, so "absent" and "empty" look different in a
  // snapshot.
  std::string File(const std::string& name) const {
    return base::ReadFile(dir_ / name).value_or(std::string("<missing>"));
  }
  // Every file of the temporary installation that a save may write, as it stands.
  std::string Snapshot() const {
    // The order is configuration, SMTP password, Google key, Microsoft secret. A test below builds
    // an expected snapshot by hand and depends on it.
    return File("config.json") + "|" + File("secrets/smtp-password") + "|" +
           File("secrets/google-service-account-key.pem") + "|" +
           File("secrets/microsoft-client-secret");
  }
  // Expects a configuration with a `notifications` object; without one the lookup throws and the
  // test fails.
  boost::json::object Section() const {
    auto doc = base::json::Parse(File("config.json"));
    return doc->as_object().at("notifications").as_object();
  }

  // Atomic because the restart may be counted from another thread while the test waits for it.
  std::atomic<int> restarts_{0};
};

TEST_F(NotificationSettingsTest, OnlyAdministrators) {
  std::vector<APICase> rows;
  // Each of these roles is refused on all three endpoints, and with the same code.
  for (const char* role : {"operator", "read_only", "vendor"}) {
    rows.push_back({role, "GET", kPath, "", 403, "admin_required"});
    rows.push_back({role, "POST", kPath, R"({"enabled":false})", 403, "admin_required"});
    rows.push_back({role, "POST", "/api/admin/notifications/test", "", 403, "admin_required"});
  }
  // Without a sign-in the answer is 401, so the caller is established before the role is looked
  // at.
  rows.push_back({"", "GET", kPath, "", 401, "unauthorized"});
  RunTable(rows);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(NotificationSettingsTest, ReadsDefaultsAndTheStoredSection) {
  auto r = Serve("organisation_admin", "GET", kPath);
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the complete text pins every member name, its order and its default, and shows that
  // secrets appear only as "configured" flags.
  EXPECT_EQ(
      r.body,
      R"({"enabled":false,"expiry":true,"from":"","google_private_key_configured":false,)"
      R"("google_sender":"","google_service_account_email":"","host":"","job_failures":true,)"
      R"("microsoft_client_id":"","microsoft_client_secret_configured":false,)"
      R"("microsoft_sender":"","microsoft_tenant_id":"","password_configured":false,"port":587,)"
      R"("provider":"custom_smtp","recipients":[],"security":"starttls","username":"",)"
      R"("vendor_approval":true})"
      "\n");

  // A section with untidy values must still be readable: the port is a string, a flag is not a
  // boolean, `google` is not an object, and the top-level recipient list is empty while `smtp` has
  // one.
  ASSERT_TRUE(base::WriteFileInPlace(
      srv_.ConfigPath,
      R"({"notifications":{"enabled":true,"provider":"  microsoft365 ","recipients":[],)"
      R"("smtp":{"host":" mail ","port":"2525","security":" TLS ","recipients":[" a@example.org ","",5]},)"
      R"("events":{"expiry":false,"job_failures":"yes"},"google":"not an object"}})",
      0600));
  dir_.Write("secrets/microsoft-client-secret", "");  // an empty file counts
  r = Serve("organisation_admin", "GET", kPath);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = Body(r).as_object();
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_EQ(v.at("provider"), "microsoft365");
  // The empty top-level list gives way to the one under `smtp`, where the address is trimmed and
  // the blank entry and the number are dropped.
  EXPECT_EQ(v.at("recipients"), boost::json::array{"a@example.org"});
  // The host is shown as stored, spaces included, while the provider and security values are
  // trimmed. Security also keeps its capitals.
  EXPECT_EQ(v.at("host"), " mail ");
  EXPECT_EQ(v.at("port"), 2525);
  EXPECT_EQ(v.at("security"), "TLS");
  EXPECT_EQ(v.at("expiry"), false);
  // "yes" is not a boolean, so the default of true is shown; the real false given for `expiry` is
  // respected.
  EXPECT_EQ(v.at("job_failures"), true);
  EXPECT_EQ(v.at("microsoft_client_secret_configured"), true);
  EXPECT_EQ(v.at("password_configured"), false);

  // This file is valid JSON but not an object, and the next one does not parse at all. Both are
  // reported with the same code.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "[1,2]", 0600));
  RunTable({{"organisation_admin", "GET", kPath, "", 500, "configuration_unavailable"}});
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "{not json", 0600));
  RunTable({{"organisation_admin", "GET", kPath, "", 500, "configuration_unavailable"}});
}

// A configuration file that is not a JSON object is "unavailable" to a save as to a read, with
// the parser's own text, and nothing is written.
TEST_F(NotificationSettingsTest, SaveOfAFileThatIsNotAnObject) {
  const struct {
    std::string file, message;
  } rows[] = {
      {"[1,2]", "configuration is not a JSON object"},
      {"null", "configuration is not a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, row.file, 0600));
    // The request is acceptable and brings a password, so only the file can be the reason for the
    // refusal, and a password written too early would show up.
    auto r = Serve("organisation_admin", "POST", kPath, R"({"enabled":false,"password":"pw"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Member(r, "code"), "configuration_unavailable");
    EXPECT_EQ(Member(r, "message"), row.message);
    EXPECT_EQ(File("config.json"), row.file);
  }
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "{not json", 0600));
  auto r = Serve("organisation_admin", "POST", kPath, R"({"enabled":false})");
  EXPECT_EQ(Member(r, "code"), "configuration_unavailable");
  // The wording here comes from the JSON parser, so the test asks only that some text is present.
  EXPECT_FALSE(Member(r, "message").empty());
  // This mainly guards the saves in the loop above, which carried a password; the last save had
  // none.
  EXPECT_FALSE(base::FileExists(dir_ / "secrets/smtp-password"));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(NotificationSettingsTest, RefusedSavesChangeNoFile) {
  // These are members without the surrounding braces, so a row can add more and close the object
  // itself. They describe a complete SMTP setup, so each row built on them fails for the one thing
  // it changes.
  const std::string smtp =
      R"("enabled":true,"recipients":["ops@example.org"],"host":"mail.example.org","from":"t@example.org")";
  const std::string ec_key = testca::PrivateKeyPEM(testca::NewECKey().get());
  auto quoted = [](const std::string& s) { return base::json::Quoted(s); };
  // 262144 is exactly the body limit of 256 << 10. With its two braces the request is 262146
  // bytes, and apart from the spaces it is just an empty object, so its size is what gets it
  // refused.
  const std::string big(262144, ' ');
  // Taken once before the table, so one comparison afterwards covers all the rows.
  const std::string before = Snapshot();
  // The rows go from unreadable requests to bad recipients and then to each provider's own rules.
  // The Microsoft rows first lack the sender, then have one that is no address, then have
  // everything but the client secret. The Google rows do the same with the account email, a sender
  // in angle brackets and the private key. Rows that alter `host` or `from` use WithMembers, since
  // the base text already holds those keys, while new members are simply appended.
  RunTable({
      {"organisation_admin", "POST", kPath, "{", 400, "invalid_request"},
      {"organisation_admin", "POST", kPath, R"({"enabled":true,"colour":"red"})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", kPath, R"({"port":"587"})", 400, "invalid_request"},
      {"organisation_admin", "POST", kPath, "{" + big + "}", 400, "invalid_request"},
      {"organisation_admin", "POST", kPath, R"({"recipients":["Ops <ops@example.org>"]})", 400,
       "recipient_invalid"},
      {"organisation_admin", "POST", kPath, R"({"enabled":true,"recipients":[" ",""]})", 400,
       "notification_invalid"},
      {"organisation_admin", "POST", kPath, "{" + WithMembers(smtp, R"("host":" ")") + "}", 400,
       "smtp_invalid"},
      {"organisation_admin", "POST", kPath, "{" + smtp + R"(,"port":65536})", 400, "smtp_invalid"},
      {"organisation_admin", "POST", kPath, "{" + smtp + R"(,"port":-1})", 400, "smtp_invalid"},
      {"organisation_admin", "POST", kPath, "{" + smtp + R"(,"security":"ssl"})", 400,
       "smtp_invalid"},
      {"organisation_admin", "POST", kPath,
       "{" + WithMembers(smtp, R"("from":"T <t@example.org>")") + "}", 400, "smtp_invalid"},
      {"organisation_admin", "POST", kPath, "{" + smtp + R"(,"username":"u"})", 400,
       "smtp_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"microsoft365","recipients":["a@example.org"],"microsoft_tenant_id":"t","microsoft_client_id":"c"})",
       400, "microsoft_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"microsoft365","recipients":["a@example.org"],"microsoft_tenant_id":"t","microsoft_client_id":"c","microsoft_sender":"box"})",
       400, "microsoft_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"microsoft365","recipients":["a@example.org"],"microsoft_tenant_id":"t","microsoft_client_id":"c","microsoft_sender":"m@example.org"})",
       400, "microsoft_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"google_workspace","recipients":["a@example.org"],"google_sender":"m@example.org"})",
       400, "google_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"google_workspace","recipients":["a@example.org"],"google_service_account_email":"sa@example.org","google_sender":"<m@example.org>"})",
       400, "google_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"google_workspace","recipients":["a@example.org"],"google_service_account_email":"sa@example.org","google_sender":"m@example.org"})",
       400, "google_invalid"},
      {"organisation_admin", "POST", kPath,
       R"({"enabled":true,"provider":"sendgrid","recipients":["a@example.org"]})", 400,
       "provider_invalid"},
      // Secrets the next start-up would refuse: blank ones and a key that is not RSA.
      {"organisation_admin", "POST", kPath, R"({"password":"   "})", 400, "smtp_invalid"},
      {"organisation_admin", "POST", kPath, R"({"microsoft_client_secret":" \n"})", 400,
       "microsoft_invalid"},
      {"organisation_admin", "POST", kPath, R"({"google_private_key":"\r\n \r\n"})", 400,
       "google_invalid"},
      {"organisation_admin", "POST", kPath, R"({"google_private_key":)" + quoted(ec_key) + "}", 400,
       "google_invalid"},
  });
  EXPECT_EQ(Snapshot(), before);
  // The snapshot looks at files only, so this separately shows that not even the directory for
  // secrets was created.
  EXPECT_FALSE(base::FileExists(dir_ / "secrets"));
  EXPECT_EQ(restarts_, 0);

  auto r = Serve("organisation_admin", "POST", kPath,
                 R"({"recipients":["a@example.org"," Vendor <v@example.org> "]})");
  EXPECT_EQ(Member(r, "message"), "invalid recipient: Vendor <v@example.org>");
  r = Serve("organisation_admin", "POST", kPath,
            R"({"google_private_key":)" + quoted(ec_key) + "}");
  EXPECT_EQ(Member(r, "message"),
            "invalid Google service account private key: RSA private key not found");
}

// A stored secret that the start-up would refuse (blank, or readable by others) is caught by the
// save, which runs the start-up's own checks with the secrets it would read.
TEST_F(NotificationSettingsTest, SaveRunsTheStartUpChecksOnStoredSecrets) {
  // A username needs a password, and the body gives none, so the save depends on the stored file.
  const std::string body =
      R"({"enabled":true,"recipients":["ops@example.org"],"host":"mail.example.org","from":"t@example.org","username":"u"})";
  // The content is only whitespace, so it counts as empty although the file has three bytes.
  dir_.Write("secrets/smtp-password", "  \n", 0600);
  const std::string before = Snapshot();
  auto r = Serve("organisation_admin", "POST", kPath, body);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Member(r, "code"), "notification_invalid");
  EXPECT_EQ(Member(r, "message"),
            "stored notification secret cannot be used: secret file is empty");
  // The password is now usable, but mode 0644 lets group and others read the file, which is enough
  // for a refusal.
  dir_.Write("secrets/smtp-password", "pw\n", 0644);
  r = Serve("organisation_admin", "POST", kPath, body);
  EXPECT_EQ(Member(r, "code"), "notification_invalid");
  // The expected text joins the untouched configuration, everything before the first separator, to
  // the password file the test itself has just rewritten. The other two secrets were never stored.
  EXPECT_EQ(Snapshot(), before.substr(0, before.find('|')) + "|pw\n|<missing>|<missing>");
  EXPECT_EQ(restarts_, 0);
  // With a usable stored password the same save goes through without repeating it.
  dir_.Write("secrets/smtp-password", "pw\n", 0600);
  RunTable({{"organisation_admin", "POST", kPath, body, 200, ""}});
}

TEST_F(NotificationSettingsTest, SaveWritesTheSectionAndSecretsThenRestarts) {
  // The key must be RSA, since an elliptic-curve key is refused as the previous tests show.
  const std::string key = testca::PrivateKeyPEM(testca::NewRSAKey(2048).get());
  std::string crlf_key;
  // The key is turned into CRLF form with an extra blank line at the end. The stored file must
  // equal the original, so both changes have to be undone.
  for (char c : key) crlf_key += c == '\n' ? std::string("\r\n") : std::string(1, c);
  crlf_key += "\r\n";
  // Nearly every value needs tidying: text has spaces or capitals, one recipient is blank and one
  // repeated, and port 0 stands for the default. `job_failures` is left out on purpose.
  boost::json::object body{
      {"enabled", true},
      {"provider", " CUSTOM_SMTP "},
      {"recipients", boost::json::array{" x@example.org ", "", "x@example.org", "y@example.org"}},
      {"host", " mail.example.org "},
      {"port", 0},
      {"security", " TLS "},
      {"username", " mailer "},
      {"password", " pass word "},
      {"from", "tarnwick@example.org"},
      {"google_private_key", crlf_key},
      {"microsoft_client_secret", "ms secret"},
      {"expiry", true},
      {"vendor_approval", true},
  };
  auto r = Serve("organisation_admin", "POST", kPath, boost::json::serialize(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"restarting\":true,\"saved\":true}\n");

  const std::string secrets = dir_ / "secrets";
  auto doc = base::json::Parse(File("config.json"));
  ASSERT_TRUE(doc);
  // The other members are still there, and every object is in key order.
  EXPECT_TRUE(doc->as_object().contains("vendor_portal"));
  EXPECT_TRUE(doc->as_object().contains("artifact_root"));
  // Serialising the parsed file again must give the same text, which pins the indentation, the key
  // order and the single newline at the end.
  EXPECT_EQ(File("config.json"), base::json::Serialize(*doc, 2, true) + "\n");
  // Recipients shrink to x and y, port 0 becomes 587, and " TLS " becomes "tls". The omitted
  // `job_failures` is stored as false, although a missing value is shown as true when read. The
  // blocks of the unused providers are written as well, each with the path of its secret file.
  EXPECT_EQ(
      boost::json::value(Section()),
      base::json::Parse(
          R"({"enabled":true,"events":{"expiry":true,"job_failures":false,"vendor_approval":true},)"
          R"("google":{"private_key_file":")" +
          secrets +
          R"(/google-service-account-key.pem","sender":"","service_account_email":""},)"
          R"("microsoft":{"client_id":"","client_secret_file":")" +
          secrets +
          R"(/microsoft-client-secret","sender":"","tenant_id":""},)"
          R"("provider":"custom_smtp","recipients":["x@example.org","y@example.org"],)"
          R"("smtp":{"from":"tarnwick@example.org","host":"mail.example.org","password_file":")" +
          secrets +
          R"(/smtp-password","port":587,"security":"tls","username":"mailer"},)"
          R"("state_path":"/var/lib/tarnwick/notification-state.json"})")
          .value());
  // The spaces around the password are kept in the file and one newline is added.
  EXPECT_EQ(File("secrets/smtp-password"), " pass word \n");
  EXPECT_EQ(File("secrets/google-service-account-key.pem"), key);  // LF line ends, one newline
  EXPECT_EQ(File("secrets/microsoft-client-secret"), "ms secret\n");
  struct stat st {};
  ASSERT_EQ(::stat((secrets + "/smtp-password").c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may read and write, nobody else may do
  // either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The restart happens some time after the answer, so the test polls up to 100 times at 20 ms,
  // two seconds in all, and then expects exactly one.
  for (int i = 0; i < 100 && restarts_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(restarts_, 1);

  // What was saved is what the start-up accepts.
  config::Notifications section;
  ASSERT_TRUE(base::json::Decode(boost::json::value(Section()), section));
  auto settings = notify::SettingsFromConfig(section);
  ASSERT_TRUE(settings) << settings.error().text();
  // The start-up trims what it reads, so the stored " pass word " with its newline becomes "pass
  // word"; the inner space stays.
  EXPECT_EQ(settings->Password, "pass word");
  EXPECT_TRUE(notify::Validate(*settings));
}

TEST_F(NotificationSettingsTest, LegacyPresetsAndDisabledSaves) {
  auto r = Serve(
      "organisation_admin", "POST", kPath,
      R"({"enabled":true,"provider":"gmail_legacy","recipients":["a@example.org"],)"
      R"("host":"evil.example.net","port":25,"security":"none","username":"me@gmail.com","password":"app-pw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto smtp = Section().at("smtp").as_object();
  // The preset decides the host, port and security and overrides the values sent. The sender
  // address is taken from the username, as the request gave no `from`.
  EXPECT_EQ(smtp.at("host"), "smtp.gmail.com");
  EXPECT_EQ(smtp.at("port"), 587);
  EXPECT_EQ(smtp.at("security"), "starttls");
  EXPECT_EQ(smtp.at("from"), "me@gmail.com");

  // Disabled: no checks, any provider text, the given secrets and the whole section written.
  r = Serve("organisation_admin", "POST", kPath,
            R"({"provider":"Carrier Pigeon","microsoft_client_secret":"s2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // `enabled` was left out of the request, which counts as false.
  EXPECT_EQ(Section().at("enabled"), false);
  EXPECT_EQ(Section().at("provider"), "carrier pigeon");
  // The recipient of the earlier save is gone: a save replaces the section and does not merge with
  // it. Secrets behave differently, as the next checks show.
  EXPECT_EQ(Section().at("recipients"), boost::json::array{});
  EXPECT_EQ(File("secrets/microsoft-client-secret"), "s2\n");
  EXPECT_EQ(File("secrets/smtp-password"), "app-pw\n");  // a save without it leaves it

  // Saving with no provider stores custom_smtp; "null" is an empty body.
  RunTable({{"organisation_admin", "POST", kPath, "null", 200, ""}});
  // The provider from the save before is not carried over either; an absent one becomes the
  // default.
  EXPECT_EQ(Section().at("provider"), "custom_smtp");
  EXPECT_EQ(Section().at("smtp").as_object().at("port"), 587);
}

TEST_F(NotificationSettingsTest, TestMail) {
  // The server starts without a notifier in this test, which is the state the 409 answer
  // describes.
  RunTable({{"organisation_admin", "POST", "/api/admin/notifications/test", "", 409,
             "notifications_disabled"}});
  auto notifier = std::make_shared<FakeNotifier>();
  srv_.Notifier = notifier;
  handler_ = nullptr;
  // The time has a fraction of a second, so the expected mail proves that it is dropped.
  clock_->Set(base::Time::FromCivil(2026, 12, 15, 16, 30, 5, 123456789));
  // The body is not JSON and still does no harm, because the handler never reads it.
  auto r = Serve("organisation_admin", "POST", "/api/admin/notifications/test", "ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"sent\":true}\n");
  ASSERT_EQ(notifier->sent.size(), 1u);
  EXPECT_EQ(notifier->sent[0].first, "Tarnwick test notification");
  EXPECT_EQ(notifier->sent[0].second,
            "This is a test email from Tarnwick.\n\nEmail notifications are configured and "
            "working.\nTime: 2026-12-15T16:30:05Z\n");
  // The error text must reach the client unchanged, with status 502 because the failure lies with
  // the mail server.
  notifier->fail = "535 5.7.8 Authentication credentials invalid";
  r = Serve("organisation_admin", "POST", "/api/admin/notifications/test");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Member(r, "code"), "notification_failed");
  EXPECT_EQ(Member(r, "message"), "535 5.7.8 Authentication credentials invalid");
}

}  // namespace
}  // namespace tarnwick::httpapi
