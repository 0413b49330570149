// A managed certificate's life through the HTTP API alone, against the real server and a real
// Pebble: the first administrator is set up and signs in, saves the organisation profile,
// creates a certificate, asks for its renewal and watches the job list until the control loop
// has issued it through Pebble (whose HTTP-01 checks the server's challenge route answers); the
// certificate is then "active" with its next renewal and an armed one-shot schedule at that
// time. Revoking it through the API revokes it at Pebble and disarms the schedule. A renewal lead
// as long as the validity renews at two thirds of it, after the issuance and after a save of the
// renewal policy alike, so that a save does not order again at once.
#include <gtest/gtest.h>

#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-certificates-setup-token-0123456789";
constexpr char kPassword[] = "certificate administrator password";
constexpr char kJSON[] = "Content-Type: application/json";

base::Time TimeOf(const boost::json::value& v, std::string_view key) {
  auto t = base::ParseRFC3339(StringMember(v, key));
  EXPECT_TRUE(t.ok()) << key << " of " << boost::json::serialize(v);
  return t ? *t : base::Time();
}
std::string SessionCookie(const HTTPAnswer& a) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& c = it->second;
    if (c.rfind("tarnwick_session=", 0) == 0) return "Cookie: " + c.substr(0, c.find(';'));
  }
  return "";
}
// The one element of `list` whose `key` is `value`, or null.
boost::json::value Find(const boost::json::value& list, std::string_view key,
                        const std::string& value) {
  boost::json::value found;
  for (const auto& e : list.as_array())
    if (StringMember(e, key) == value) found = e;
  return found;
}

class CertificateLifeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server trusts Pebble's listener through SSL_CERT_FILE, a copy of Pebble's test CA.
    const std::string ca_copy = dir_ / "pebble-ca.pem";
    server_ = std::make_unique<ServerFixture>(
        boost::json::object{{"poll_seconds", 1}, {"scheduler_seconds", 1}},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy},
                                           {"TARNWICK_BOOTSTRAP_TOKEN", kToken}});
    ASSERT_TRUE(base::WriteFileInPlace(server_->Etc("bootstrap.env"),
                                       std::string("TARNWICK_BOOTSTRAP_TOKEN=") + kToken + "\n",
                                       0600));
    // Pebble validates names over HTTP-01 on the server's own port.
    auto pebble = e2e::Pebble::Start({.http_port = server_->port()});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);
    ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile(pebble_->ca_file()), 0644));

    auto cfg = base::json::Parse(*base::ReadFile(server_->ConfigPath()));
    ASSERT_TRUE(cfg.ok());
    cfg->as_object()["acme_providers"] = boost::json::array{pebble_->Connector()};
    ASSERT_TRUE(
        base::WriteFileInPlace(server_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  }

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::vector<std::string> headers = {cookie_};
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(server_->port(), method, target, headers, body);
  }

  // The first-run setup link, the first administrator, and a sign-in with the new password.
  void SignIn() {
    auto link = Fetch(server_->port(), "GET", std::string("/setup/") + kToken);
    ASSERT_EQ(link.status, 303) << link.body;
    std::string setup_cookie;
    auto range = link.headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.rfind("tarnwick_bootstrap=", 0) == 0)
        setup_cookie = "Cookie: " + it->second.substr(0, it->second.find(';'));
    auto created = Fetch(server_->port(), "POST", "/api/setup/admin", {setup_cookie, kJSON},
                         std::string(R"({"organisation":"Example Ltd","name":"Ada",)") +
                             R"("email":"ada@example.test","password":")" + kPassword +
                             R"(","accept_eula":true})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto login =
        Fetch(server_->port(), "POST", "/api/session/login", {kJSON},
              std::string(R"({"email":"ada@example.test","password":")") + kPassword + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    cookie_ = SessionCookie(login);
    ASSERT_FALSE(cookie_.empty());
  }

  // Polls the job list until the job has ended; returns its last listed state.
  boost::json::value WaitForJob(const std::string& id) {
    boost::json::value job;
    for (int i = 0; i < 180; ++i) {
      auto jobs = Call("GET", "/api/admin/jobs");
      EXPECT_EQ(jobs.status, 200) << jobs.body;
      job = Find(AnswerJSON(jobs).at("jobs"), "id", id);
      const std::string status = StringMember(job, "status");
      if (status == "succeeded" || status == "failed") break;
      std::this_thread::sleep_for(1s);
    }
    return job;
  }

  TempDir dir_;
  std::unique_ptr<ServerFixture> server_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::string cookie_;
};

TEST_F(CertificateLifeE2E, ProfileCreateRenewActiveScheduledThenRevokedAtTheAuthority) {
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // 1. Without a profile the organisation has no master domain to issue under.
  const std::string create_body =
      R"({"common_name":"www.example.test","sans":["www.example.test","api.example.test"],)"
      R"("provider":"pebble"})";
  auto refused = Call("POST", "/api/admin/certificates", create_body);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(StringMember(AnswerJSON(refused), "code"), "domain_not_approved");

  auto profile =
      Call("POST", "/api/admin/organisation-profile",
           R"({"name":" Example Ltd ","organisational_unit":"Platform","locality":"Leeds",)"
           R"("province":"West Yorkshire","country":"gb","master_domains":["Example.Test."]})");
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(AnswerJSON(profile).at("master_domains"), boost::json::array{"example.test"});

  // 2. Creation stores a pending certificate under the profile's subject.
  auto created = Call("POST", "/api/admin/certificates", create_body);
  ASSERT_EQ(created.status, 201) << created.body;
  const boost::json::value cert = AnswerJSON(created);
  const std::string id = StringMember(cert, "id");
  EXPECT_EQ(StringMember(cert, "status"), "pending");
  EXPECT_EQ(StringMember(cert, "subject_organisation"), "Example Ltd");
  EXPECT_EQ(StringMember(cert, "subject_country"), "GB");
  EXPECT_EQ(StringMember(cert, "subject_locality"), "Leeds");
  EXPECT_EQ(Call("GET", "/api/admin/jobs").body, "{\"jobs\":[]}\n");  // creation queues nothing

  // 3. The renew action queues a job that the control loop runs through Pebble.
  auto renew = Call("POST", "/api/admin/certificates/" + id + "/renew");
  ASSERT_EQ(renew.status, 202) << renew.body;
  const std::string job_id = StringMember(AnswerJSON(renew), "id");
  EXPECT_EQ(StringMember(AnswerJSON(renew), "status"), "queued");
  const boost::json::value job = WaitForJob(job_id);
  ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                      << server_->child()->Output();
  EXPECT_EQ(StringMember(job, "stage"), "completed");
  EXPECT_EQ(job.at("progress").as_int64(), 100);

  // 4. The certificate is active, expires when the issued leaf does and renews 30 days before.
  auto listed = Call("GET", "/api/admin/certificates");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::value active = Find(AnswerJSON(listed).at("certificates"), "id", id);
  ASSERT_TRUE(active.is_object()) << listed.body;
  EXPECT_EQ(StringMember(active, "status"), "active");
  EXPECT_EQ(StringMember(active, "last_job_id"), job_id);
  EXPECT_EQ(StringMember(active, "deployment_owner"), "internal_staff");
  EXPECT_TRUE(active.at("revocation_supported").as_bool());
  auto leaf_pem = base::ReadFile(server_->root() + StringMember(active, "certificate_path"));
  ASSERT_TRUE(leaf_pem.ok()) << StringMember(active, "certificate_path");
  EXPECT_EQ(e2e::CertificateNames(*leaf_pem),
            (std::vector<std::string>{"api.example.test", "www.example.test"}));
  auto block = keymaterial::DecodeFirstPEM(*leaf_pem);
  ASSERT_TRUE(block.has_value());
  auto leaf = keymaterial::ParseCertificate(block->Bytes);
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
  const base::Time expires = TimeOf(active, "expires_at");
  EXPECT_EQ(expires, leaf->NotAfter);
  const base::Time next_renewal = TimeOf(active, "next_renewal_at");
  EXPECT_EQ(next_renewal, expires.AddDays(-30));

  // 5. Its renewal schedule is armed for that time.
  auto schedules = Call("GET", "/api/admin/schedules");
  ASSERT_EQ(schedules.status, 200) << schedules.body;
  ASSERT_EQ(AnswerJSON(schedules).at("schedules").as_array().size(), 1u) << schedules.body;
  const boost::json::value schedule = AnswerJSON(schedules).at("schedules").at(0);
  EXPECT_EQ(StringMember(schedule, "certificate_id"), id);
  EXPECT_EQ(StringMember(schedule, "frequency"), "once");
  EXPECT_TRUE(schedule.at("enabled").as_bool());
  EXPECT_EQ(TimeOf(schedule, "next_run_at"), next_renewal);

  auto before = pebble_->CertStatus(*leaf_pem);
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_EQ(before->first, "Valid");

  // 6. Revocation goes to Pebble, marks the certificate and disarms its schedule.
  auto revoked = Call("POST", "/api/admin/certificates/" + id + "/revoke",
                      R"({"reason":"superseded","message":"replaced by a new service"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body << "\n" << server_->child()->Output();
  EXPECT_EQ(StringMember(AnswerJSON(revoked), "status"), "revoked");
  EXPECT_EQ(StringMember(AnswerJSON(revoked), "revocation_reason"), "superseded");
  auto at_pebble = pebble_->CertStatus(*leaf_pem);
  ASSERT_TRUE(at_pebble.ok()) << at_pebble.error().text();
  EXPECT_EQ(at_pebble->first, "Revoked");
  EXPECT_EQ(at_pebble->second, 4);  // RFC 5280 superseded

  schedules = Call("GET", "/api/admin/schedules");
  EXPECT_FALSE(AnswerJSON(schedules).at("schedules").at(0).at("enabled").as_bool())
      << schedules.body;
  listed = Call("GET", "/api/admin/certificates");
  EXPECT_EQ(StringMember(Find(AnswerJSON(listed).at("certificates"), "id", id), "status"),
            "revoked");
  auto again = Call("POST", "/api/admin/certificates/" + id + "/renew");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(StringMember(AnswerJSON(again), "code"), "queue_failed");
}

TEST_F(CertificateLifeE2E, APolicyLeadAsLongAsTheValidityKeepsTheTwoThirdsRenewal) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  auto profile = Call("POST", "/api/admin/organisation-profile",
                      R"({"name":"Example Ltd","country":"GB","master_domains":["example.test"]})");
  ASSERT_EQ(profile.status, 200) << profile.body;
  auto created = Call("POST", "/api/admin/certificates",
                      R"({"common_name":"long.example.test","sans":["long.example.test"],)"
                      R"("provider":"pebble","renewal_before_days":3650})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = StringMember(AnswerJSON(created), "id");
  auto renew = Call("POST", "/api/admin/certificates/" + id + "/renew");
  ASSERT_EQ(renew.status, 202) << renew.body;
  const boost::json::value job = WaitForJob(StringMember(AnswerJSON(renew), "id"));
  ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job);

  auto certificate = [&] {
    return Find(AnswerJSON(Call("GET", "/api/admin/certificates")).at("certificates"), "id", id);
  };
  const boost::json::value issued = certificate();
  const base::Time issued_at = TimeOf(issued, "issued_at");
  const base::Time expires = TimeOf(issued, "expires_at");
  ASSERT_TRUE(expires.AddDays(-3650).Before(issued_at)) << "Pebble's validity is under 10 years";
  const base::Time two_thirds = issued_at.Add(expires.Sub(issued_at) * 2 / 3);
  EXPECT_EQ(TimeOf(issued, "next_renewal_at"), two_thirds);
  const std::string pem =
      *base::ReadFile(server_->root() + StringMember(issued, "certificate_path"));

  // Saving the policy with the same lead keeps that renewal, and the schedule is not due.
  for (int save = 0; save < 2; ++save) {
    auto saved = Call("POST", "/api/admin/certificates/" + id + "/policy",
                      R"({"renewal_before_days":3650,"renewal_mode":"automatic",)"
                      R"("renewal_retry_count":3,"renewal_retry_delay_minutes":60})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(TimeOf(AnswerJSON(saved), "next_renewal_at"), two_thirds);
    auto schedules = AnswerJSON(Call("GET", "/api/admin/schedules")).at("schedules");
    ASSERT_EQ(schedules.as_array().size(), 1u);
    EXPECT_EQ(TimeOf(schedules.at(0), "next_run_at"), two_thirds);
    EXPECT_TRUE(base::Time::Now().Before(TimeOf(schedules.at(0), "next_run_at")));
  }
  EXPECT_EQ(AnswerJSON(Call("GET", "/api/admin/jobs")).at("jobs").as_array().size(), 1u);
  auto at_pebble = pebble_->CertStatus(pem);
  ASSERT_TRUE(at_pebble.ok()) << at_pebble.error().text();
  EXPECT_EQ(at_pebble->first, "Valid");
}

}  // namespace
}  // namespace tarnwick::testing
