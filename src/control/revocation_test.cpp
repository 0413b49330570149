#include <gtest/gtest.h>

#include "src/base/strings.h"
#include "src/control/service_fixture_test.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

class RevocationTest : public testing::ServiceTest {
 protected:
  // A certificate issued through the runner, with an enabled and a disabled schedule, and an
  // enabled schedule of another certificate.
  model::Certificate IssuedWithSchedules() {
    auto c = Make({});
    auto job = svc_.Queue({}, "org-1", c.id, "issue");
    EXPECT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
    EXPECT_EQ(Job(*job).status, "succeeded");
    auto off = svc_.CreateSchedule({}, {"org-1", c.id, "daily", 0, Now().AddDays(2)});
    auto r = repo_->UpdateSchedule({}, "org-1", off->id, [](model::Schedule& s) {
      s.enabled = false;
      return base::Status{};
    });
    disabled_ = *r;
    CreateCertificateInput other;
    other.CommonName = "other.example.com";
    other_cert_ = Make(other);
    other_schedule_ = *svc_.CreateSchedule({}, {"org-1", other_cert_.id, "daily", 0, {}});
    return Cert(c);
  }
  model::Schedule disabled_, other_schedule_;
  model::Certificate other_cert_;
};

TEST_F(RevocationTest, RevokesAtTheAuthorityThenRecordsIt) {
  auto c = IssuedWithSchedules();
  clock_->Advance(1h);
  auto got = svc_.RevokeCertificate({}, "org-1", c.id, "key_compromise", "laptop stolen");
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto revocations = connector_->Revocations();
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].ProviderRequestID, c.provider_request_id);
  EXPECT_EQ(revocations[0].Reason, "key_compromise");
  EXPECT_EQ(revocations[0].Message, "laptop stolen");
  EXPECT_NE(revocations[0].CertificatePEM.find("BEGIN CERTIFICATE"), std::string::npos);

  auto cert = Cert(c);
  EXPECT_EQ(cert.status, "revoked");
  EXPECT_EQ(cert.revoked_at, Now());
  EXPECT_EQ(cert.updated_at, Now());
  EXPECT_EQ(cert.revocation_reason, "key_compromise");
  EXPECT_TRUE(cert.next_renewal_at.IsZero());
  EXPECT_TRUE(cert.last_error.empty());
  EXPECT_EQ(base::json::Encode(cert), base::json::Encode(*got));
  for (const auto& s : Schedules()) {
    if (s.certificate_id == c.id && s.id != disabled_.id) {
      EXPECT_FALSE(s.enabled);
      EXPECT_EQ(s.updated_at, Now());
    }
  }
  for (const auto& s : Schedules()) {
    if (s.id == disabled_.id) {
      EXPECT_EQ(s.updated_at, disabled_.updated_at);
    }
    if (s.id == other_schedule_.id) {
      EXPECT_TRUE(s.enabled);
    }
  }
  auto events = Events();
  const auto& e = events.back();
  EXPECT_EQ(e.type, "certificate.revoked");
  EXPECT_EQ(e.certificate_id, c.id);
  EXPECT_TRUE(e.job_id.empty());
  EXPECT_EQ(e.at, Now());
  EXPECT_EQ(e.data.at("provider"), boost::json::value("test"));
  EXPECT_EQ(e.data.at("reason"), boost::json::value("key_compromise"));
  EXPECT_EQ(e.data.at("message"), boost::json::value("laptop stolen"));

  // A second revocation is refused without asking the authority.
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "").error().text(),
            "certificate is already revoked");
  EXPECT_EQ(connector_->Revocations().size(), 1u);
}

TEST_F(RevocationTest, Refusals) {
  auto c = IssuedWithSchedules();
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-2", c.id, "superseded", "").error().text(),
            "record not found");

  // The file has gone: nothing changes.
  std::string path = c.certificate_path;
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  auto gone = svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::HasPrefix(gone.error().text(), "read certificate for revocation: "))
      << gone.error().text();
  EXPECT_NE(gone.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(Cert(c).status, "active");
  ASSERT_EQ(::rename((path + ".moved").c_str(), path.c_str()), 0);

  // The authority refuses: nothing is recorded.
  testca::Behaviour b;
  b.revoke_error = "authority refused";
  connector_->SetBehaviour(b);
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "").error().text(),
            "authority refused");
  EXPECT_EQ(Cert(c).status, "active");
  EXPECT_EQ(CountEvents("certificate.revoked"), 0u);

  // An issuer that offers no revocation.
  svc_.Issuer = std::make_shared<testing::PlainIssuer>();
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "").error().text(),
            "certificate authority does not support revocation through Tarnwick");
}

TEST_F(RevocationTest, ANeverIssuedCertificateIsRevokedWithEmptyContent) {
  auto c = Make({});
  Edit(c, [](auto& x) { x.provider_request_id = "req-7"; });
  auto got = svc_.RevokeCertificate({}, "org-1", c.id, "cessation_of_operation", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(connector_->Revocations().size(), 1u);
  EXPECT_TRUE(connector_->Revocations()[0].CertificatePEM.empty());
  EXPECT_EQ(Cert(c).status, "revoked");
}

}  // namespace
}  // namespace tarnwick::control
