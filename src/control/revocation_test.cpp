/*
 * Drives the service's certificate revocation through a fixture with a fake clock and a fake
 * certificate authority. Most tests queue an "issue" job, let one runner pass carry it out, then
 * call RevokeCertificate and compare three places: the requests that connector_ received, the
 * stored record, and the journal. The runner writes its results to the repository and not to the
 * caller's variable, so a record made before the pass must be read again with Cert() before its
 * serial, path or status means anything. The later tests put the record, its file and its target
 * at odds, to pin down which certificate is revoked or why the call is refused.
 */
#include <gtest/gtest.h>

#include "src/artifacts/store.h"
#include "src/base/strings.h"
#include "src/control/service_fixture_test.h"
#include "src/keymaterial/pem.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

// The two helpers leave their by-products in the members below, so a test may use disabled_,
// other_schedule_ or deployer_ only after calling the helper that fills them.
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
    // Kept as stored after the change, so that a test can later compare updated_at and see whether
    // the revocation wrote to this schedule again.
    disabled_ = *r;
    CreateCertificateInput other;
    other.CommonName = "other.example.com";
    other_cert_ = Make(other);
    other_schedule_ = *svc_.CreateSchedule({}, {"org-1", other_cert_.id, "daily", 0, {}});
    // Read again because c dates from before the job ran and lacks the path, serial and request id
    // that the runner stored.
    return Cert(c);
  }
  // A certificate with a target, issued and deployed (through deployer_) by one job.
  model::Certificate IssuedToATarget() {
    deployer_ = std::make_shared<testing::FakeDeployer>();
    // Set before the job runs: for a certificate that names a target, the runner books a
    // deployment failure when there is no deployer.
    svc_.Deployer = deployer_;
    CreateCertificateInput in;
    in.Target = "web-01";
    in.Platform = "linux";
    // Not one of the applications whose key and CSR the runner has made on the target, so the run
    // needs no CSR preparer.
    in.Application = "nginx";
    auto c = Make(in);
    EXPECT_TRUE(svc_.Queue({}, "org-1", c.id, "issue").ok());
    EXPECT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
    // Still the record as it was before issuance; callers use its id and fetch the current state
    // with Cert(c).
    return c;
  }
  std::shared_ptr<testing::FakeDeployer> deployer_;
  model::Schedule disabled_, other_schedule_;
  model::Certificate other_cert_;
};

TEST_F(RevocationTest, RevokesAtTheAuthorityThenRecordsIt) {
  auto c = IssuedWithSchedules();
  // Moves the time away from that of the issuance. Without this step the checks against Now()
  // below would also pass for timestamps that the revocation never wrote.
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
  // The successful job had set a renewal time; a revoked certificate must not keep one.
  EXPECT_TRUE(cert.next_renewal_at.IsZero());
  EXPECT_TRUE(cert.last_error.empty());
  // Comparing the encodings covers every encoded field at once: what the caller is given is what
  // was stored.
  EXPECT_EQ(base::json::Encode(cert), base::json::Encode(*got));
  for (const auto& s : Schedules()) {
    // Besides the daily schedule made by the helper, this takes in the renewal schedule that the
    // runner arms after a successful issuance.
    if (s.certificate_id == c.id && s.id != disabled_.id) {
      EXPECT_FALSE(s.enabled);
      EXPECT_EQ(s.updated_at, Now());
    }
  }
  for (const auto& s : Schedules()) {
    if (s.id == disabled_.id) {
      // The clock has moved an hour since, so an equal time shows that a schedule already disabled
      // is not written again.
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
  // A revocation is a direct call and not a job, so its event names the certificate alone.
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

// The cases share one record and run in order. Each refusal must leave it "active", or the next
// case would be stopped by the "already revoked" check instead of the one it is about.
TEST_F(RevocationTest, Refusals) {
  auto c = IssuedWithSchedules();
  // Another owner gets the same answer as for an id that does not exist.
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-2", c.id, "superseded", "").error().text(),
            "record not found");

  // The file has gone: nothing changes.
  std::string path = c.certificate_path;
  // Moved aside and not deleted, so that the same record can serve the cases that follow.
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  auto gone = svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::HasPrefix(gone.error().text(), "read certificate for revocation: "))
      << gone.error().text();
  EXPECT_NE(gone.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(Cert(c).status, "active");
  // Put back so that the next revocation gets past reading the file and reaches the authority.
  ASSERT_EQ(::rename((path + ".moved").c_str(), path.c_str()), 0);

  // The authority refuses: nothing is recorded.
  testca::Behaviour b;
  b.revoke_error = "authority refused";
  connector_->SetBehaviour(b);
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "").error().text(),
            "authority refused");
  EXPECT_EQ(Cert(c).status, "active");
  // Counts over the whole test, so it also covers the wrong owner and the missing file above.
  EXPECT_EQ(CountEvents("certificate.revoked"), 0u);

  // An issuer that offers no revocation.
  svc_.Issuer = std::make_shared<testing::PlainIssuer>();
  // Issuer and revoker are separate pointers; replacing the issuer alone would leave the earlier
  // revoker in place.
  svc_.Revoker = nullptr;
  EXPECT_EQ(svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "").error().text(),
            "certificate authority does not support revocation through Tarnwick");
}

TEST_F(RevocationTest, ANeverIssuedCertificateIsRevokedWithEmptyContent) {
  auto c = Make({});
  // The runner sets the request id when it issues. This record never ran, so it gets one by hand,
  // while its certificate path stays unset.
  Edit(c, [](auto& x) { x.provider_request_id = "req-7"; });
  auto got = svc_.RevokeCertificate({}, "org-1", c.id, "cessation_of_operation", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(connector_->Revocations().size(), 1u);
  // With no path on the record there is nothing to read, and the revocation goes ahead with empty
  // content. A path whose file is missing is refused instead, as Refusals shows.
  EXPECT_TRUE(connector_->Revocations()[0].CertificatePEM.empty());
  EXPECT_EQ(Cert(c).status, "revoked");
}

// The serial of the certificate a revocation handed to the authority.
std::string RevokedSerial(const ca::RevocationRequest& r) {
  auto block = keymaterial::DecodeFirstPEM(r.CertificatePEM);
  // The markers returned here and below cannot equal a hexadecimal serial, so a bad request shows
  // up as a readable mismatch in the calling test.
  if (!block) return "<no certificate>";
  auto leaf = keymaterial::ParseCertificate(block->Bytes);
  return leaf ? artifacts::SerialHex(*leaf) : "<unreadable>";
}

// Two records of one common name (the same site on two targets) each keep their own certificate:
// renewing one never replaces the other's, and a revocation revokes the record's own.
TEST_F(RevocationTest, RecordsOfOneCommonNameKeepAndRevokeTheirOwnCertificates) {
  auto x = Make({});
  auto b = Make({});
  for (const auto& c : {x, b}) {
    auto job = svc_.Queue({}, "org-1", c.id, "issue");
    ASSERT_TRUE(job.ok());
    // Each job gets its own pass, so the second issuance happens with the first one's files
    // already in place.
    ASSERT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
    ASSERT_EQ(Job(*job).status, "succeeded");
  }
  x = Cert(x);
  b = Cert(b);
  // Guards the comparisons below, which would mean little if the serials were empty.
  ASSERT_FALSE(x.certificate_serial.empty());
  EXPECT_NE(x.certificate_path, b.certificate_path);
  // Read after b was issued too: had b's issuance overwritten this file, it would now hold b's
  // serial.
  EXPECT_EQ(artifacts::ReadCertificate(x.certificate_path)->serial, x.certificate_serial);
  EXPECT_EQ(artifacts::ReadCertificate(b.certificate_path)->serial, b.certificate_serial);
  EXPECT_EQ(x.issued_at, Now());

  auto got = svc_.RevokeCertificate({}, "org-1", x.id, "superseded", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(connector_->Revocations().size(), 1u);
  EXPECT_EQ(RevokedSerial(connector_->Revocations()[0]), x.certificate_serial);
  EXPECT_EQ(Cert(b).status, "active");
}

// A file that holds another certificate than the record's (records from before each had a
// directory of its own shared the common name's files) is not revoked in the record's name.
TEST_F(RevocationTest, AFileHoldingAnotherCertificateIsNotRevoked) {
  auto x = Make({});
  auto b = Make({});
  for (const auto& c : {x, b}) {
    ASSERT_TRUE(svc_.Queue({}, "org-1", c.id, "issue").ok());
    ASSERT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
  }
  // The edits below borrow b's path through a reference, so b must be current before they run; x
  // is read afresh in each round.
  b = Cert(b);
  struct Row {
    const char* what;
    std::function<void(model::Certificate&)> edit;
  };
  const Row rows[] = {
      {"by serial", [&](model::Certificate& c) { c.certificate_path = b.certificate_path; }},
      {"by expiry, without a serial",
       [&](model::Certificate& c) {
         c.certificate_path = b.certificate_path;
         c.certificate_serial.clear();
         // Without a serial only the expiry can tell the two apart, and certificates issued
         // together may share it. If b's file expires on day 90, a record that also said day 90
         // would match; moved back to day 89 it does not.
         c.expires_at = c.expires_at.AddDays(-1);
       }},
  };
  for (const auto& row : rows) {
    auto before = Cert(x);
    Edit(x, row.edit);
    auto refused = svc_.RevokeCertificate({}, "org-1", x.id, "superseded", "");
    ASSERT_FALSE(refused.ok()) << row.what;
    EXPECT_NE(refused.error().text().find("no longer holds this record's certificate"),
              std::string::npos)
        << row.what << ": " << refused.error().text();
    EXPECT_NE(refused.error().text().find("nothing was revoked"), std::string::npos);
    // The connector's list is not reset between rows, so an empty list clears the earlier rows as
    // well.
    EXPECT_TRUE(connector_->Revocations().empty()) << row.what;
    EXPECT_EQ(Cert(x).status, "active") << row.what;
    // Puts the whole record back, so that the second row starts from the issued state and not from
    // the first row's edit.
    Edit(x, [&](model::Certificate& c) { c = before; });
  }
}

// After a deployment that failed, the target still serves the certificate deployed before: a
// revocation revokes that one too, and refuses, naming it, when it cannot be found.
TEST_F(RevocationTest, TheCertificateTheTargetStillServesIsRevokedToo) {
  auto c = IssuedToATarget();
  auto& deployer = deployer_;
  // A snapshot of the first issuance. With serials S1 and then S2, the record goes from S1 issued
  // and S1 deployed to S2 issued and S1 still deployed, because the runner moves the deployed
  // fields only after a deployment succeeds.
  const auto deployed = Cert(c);
  ASSERT_EQ(deployed.deployed_certificate_serial, deployed.certificate_serial);
  ASSERT_EQ(deployed.deployed_provider_request_id, deployed.provider_request_id);

  deployer->error = "Ansible deployment failed: exit status 2: nginx -t failed";
  // An "issue" job is not retried by the runner, as a "renew" job may be, so this failure leaves
  // no further job behind.
  auto failed = svc_.Queue({}, "org-1", c.id, "issue");
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
  ASSERT_EQ(Job(*failed).status, "failed");
  const auto after = Cert(c);
  ASSERT_NE(after.certificate_serial, deployed.certificate_serial);
  EXPECT_EQ(after.deployed_certificate_serial, deployed.certificate_serial);
  // The path is built from the current certificate's path and the older serial: the copy is kept
  // under the serial that the target still serves.
  const std::string copy =
      artifacts::DeployedCopyPath(after.certificate_path, deployed.certificate_serial);

  // Without the kept copy the revocation names what it cannot revoke, and revokes nothing.
  ASSERT_EQ(::rename(copy.c_str(), (copy + ".moved").c_str()), 0);
  auto refused = svc_.RevokeCertificate({}, "org-1", c.id, "key_compromise", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("(serial " + deployed.certificate_serial + ")"),
            std::string::npos)
      << refused.error().text();
  // The new certificate was not revoked either, so the copy is looked for before the authority is
  // asked for anything.
  EXPECT_TRUE(connector_->Revocations().empty());
  ASSERT_EQ(::rename((copy + ".moved").c_str(), copy.c_str()), 0);

  auto got = svc_.RevokeCertificate({}, "org-1", c.id, "key_compromise", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto revocations = connector_->Revocations();
  ASSERT_EQ(revocations.size(), 2u);
  // The served certificate goes first, with the request id of its own order; the record's
  // provider_request_id by now belongs to the second issuance.
  EXPECT_EQ(RevokedSerial(revocations[0]), deployed.certificate_serial);
  EXPECT_EQ(revocations[0].ProviderRequestID, deployed.provider_request_id);
  EXPECT_EQ(RevokedSerial(revocations[1]), after.certificate_serial);
  EXPECT_EQ(Cert(c).status, "revoked");
  // The extra certificate gets an event of its own, so the journal shows that two were revoked.
  EXPECT_EQ(CountEvents("certificate.deployed_certificate_revoked"), 1u);
}

// A deployment that left the new files on the target makes the last live check stale.
TEST_F(RevocationTest, ADeploymentThatLeftTheNewFilesUnverifiesTheCertificate) {
  // Set before the first job: without a verifier the runner skips the live check and the status
  // would not become "verified".
  svc_.Verifier = std::make_shared<testing::FakeVerifier>();
  auto c = IssuedToATarget();
  auto& deployer = deployer_;
  ASSERT_EQ(Cert(c).verification_status, "verified");
  deployer->error = "deadline exceeded; the new certificate files are in place on the target";
  // The runner goes by this kind and not by the text. A deployment failing with another kind
  // leaves the earlier "verified" standing.
  deployer->error_kind = base::ErrorKind::kConflict;
  ASSERT_TRUE(svc_.Queue({}, "org-1", c.id, "issue").ok());
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 10).count, 1);
  EXPECT_EQ(Cert(c).verification_status, "failed");
  // No new live check runs after a failed deployment; the runner copies the deployer's error text
  // into the message.
  EXPECT_EQ(Cert(c).verification_message, *deployer->error);
}

}  // namespace
}  // namespace tarnwick::control
