// The job runner through the real JSON-file repository and the issuance engine with the test
// connector, with doubles for the deployer, CSR preparer, live check and notifier.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/control/schedule.h"
#include "src/control/service_fixture_test.h"
#include "src/keymaterial/x509.h"
#include "tests/support/forwarding_repository.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeployer;
using testing::FakeNotifier;
using testing::FakePreparingDeployer;
using testing::FakeVerifier;

// Forwards to the JSON-file repository; schedule writes fail while `fail_schedules` is set.
class FlakySchedules : public tarnwick::testing::ForwardingRepository {
 public:
  using ForwardingRepository::ForwardingRepository;
  bool fail_schedules = false;

 protected:
  base::Status Around(Access, std::string_view method, const std::function<void()>& call) override {
    if (fail_schedules && (method == "CreateSchedule" || method == "SaveSchedule"))
      return base::Error("disk full");
    call();
    return {};
  }
};

// The test issuer with hooks that run inside an issuance (after the new certificate is stored)
// and inside a revocation (before the authority is asked), on the caller's thread.
class HookedIssuer : public Issuer, public CertificateRevoker {
 public:
  explicit HookedIssuer(std::shared_ptr<testing::TestIssuer> inner) : inner_(std::move(inner)) {}
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    auto r = inner_->IssueWithProgress(ctx, req, progress);
    if (during_issue) during_issue();
    return r;
  }
  base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                 const ca::RevocationRequest& req) override {
    if (during_revoke) during_revoke();
    return inner_->RevokeCertificate(ctx, provider, req);
  }
  std::function<void()> during_issue, during_revoke;

 private:
  std::shared_ptr<testing::TestIssuer> inner_;
};

class RunnerTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    notifier_ = std::make_shared<FakeNotifier>();
    svc_.Notifier = notifier_;
    svc_.NotifyJobFailures = true;
  }
  // Queues and runs one job through the control loop's pass.
  model::Job RunOne(const model::Certificate& c, const std::string& op = "issue") {
    auto job = svc_.Queue({}, c.owner_id, c.id, op);
    EXPECT_TRUE(job.ok()) << job.error().text();
    auto pass = svc_.RunDueWithPolicy({}, 100);
    EXPECT_EQ(pass.count, 1);
    return Job(*job);
  }
  // A certificate that was issued once, expiring at `expires_at`.
  model::Certificate Issued(CreateCertificateInput in, base::Time expires_at) {
    auto c = Make(in);
    Edit(c, [&](auto& x) {
      x.status = "active";
      x.expires_at = expires_at;
    });
    return Cert(c);
  }
  // An nginx certificate on a target, always inside its renewal window.
  static CreateCertificateInput OnTarget() {
    CreateCertificateInput in;
    in.Target = "web-1";
    in.Platform = "linux";
    in.Application = "nginx";
    in.RenewalBeforeDays = 100;
    return in;
  }
  std::vector<model::Job> Queued() {
    return *repo_->DueJobs({}, base::Time::FromUnix(1LL << 40), 0);
  }

  std::shared_ptr<FakeNotifier> notifier_;
};

TEST_F(RunnerTest, AnIssueJobWithoutTargetSucceedsAndArmsTheRenewal) {
  CreateCertificateInput in;
  in.SANs = {"example.com"};
  in.RenewalBeforeDays = 20;
  auto c = Make(in);
  auto job = RunOne(c);
  EXPECT_EQ(job.status, "succeeded");
  EXPECT_EQ(job.stage, "completed");
  EXPECT_EQ(job.progress, 100);
  EXPECT_EQ(job.started_at, Now());
  EXPECT_EQ(job.finished_at, Now());
  ASSERT_TRUE(job.result.has_value());
  EXPECT_FALSE(job.error.has_value());
  auto cert = Cert(c);
  EXPECT_EQ(cert.status, "active");
  EXPECT_EQ(cert.certificate_path, job.result->certificate_path);
  EXPECT_EQ(cert.provider_request_id, job.result->provider_request_id);
  EXPECT_EQ(cert.expires_at, job.result->expires_at);
  EXPECT_EQ(cert.next_renewal_at, RenewalAt(cert.expires_at, 20));
  EXPECT_TRUE(cert.verification_status.empty());  // no target, no live check
  auto reqs = issuer_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].job_id, job.id);
  EXPECT_EQ(reqs[0].provider, "test");
  EXPECT_EQ(reqs[0].renewal_before_days, 20);
  EXPECT_EQ(reqs[0].sans, in.SANs);
  auto schedules = Schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].frequency, "once");
  EXPECT_TRUE(schedules[0].enabled);
  EXPECT_EQ(schedules[0].next_run_at, cert.next_renewal_at);
  auto types = EventTypes();
  EXPECT_EQ(types.front(), "job.queued");
  EXPECT_EQ(types[1], "job.running");
  EXPECT_EQ(types.back(), "job.succeeded");
  EXPECT_GE(CountEvents("job.progress"), 5u);
  EXPECT_TRUE(notifier_->mails.empty());
}

TEST_F(RunnerTest, DeploysThenChecksTheLiveEndpoint) {
  issuer_->generate_keys = true;  // the deployment gets the generated key's path
  auto deployer = std::make_shared<FakeDeployer>();
  auto verifier = std::make_shared<FakeVerifier>();
  svc_.Deployer = deployer;
  svc_.Verifier = verifier;
  CreateCertificateInput in;
  in.Target = "web-1";
  in.Platform = "linux";
  in.Application = "nginx";
  in.SubjectCountry = "GB";
  auto c = Make(in);
  auto job = RunOne(c);
  ASSERT_EQ(job.status, "succeeded") << job.error->message;
  ASSERT_EQ(deployer->requests.size(), 1u);
  const auto& d = deployer->requests[0];
  EXPECT_EQ(d.Target, "web-1");
  EXPECT_EQ(d.Application, "nginx");
  EXPECT_EQ(d.SubjectCountry, "GB");
  EXPECT_EQ(d.CertificatePath, job.result->certificate_path);
  EXPECT_FALSE(d.PrivateKeyPath.empty());
  EXPECT_EQ(d.PrivateKeyPath, job.result->private_key_path);
  ASSERT_EQ(verifier->requests.size(), 1u);
  EXPECT_EQ(base::json::Encode(verifier->requests[0]), base::json::Encode(d));
  auto cert = Cert(c);
  EXPECT_EQ(cert.verification_status, "verified");
  EXPECT_EQ(cert.verified_at, Now());
  EXPECT_EQ(cert.verification_message, "Live endpoint is serving the deployed certificate");
  // The last message reported stays on the job.
  EXPECT_EQ(job.status_message, "Verifying the certificate served by the live endpoint");
}

// While the certificate is deployed and checked the job is still under way, and it ends when
// they do: the issuance's last report ("completed", 100) does not stand for the job's end, and
// the end time is the deployment's, whichever way it went.
TEST_F(RunnerTest, TheJobCoversItsDeploymentAndLiveCheck) {
  auto deployer = std::make_shared<FakeDeployer>();
  svc_.Deployer = deployer;
  svc_.Verifier = std::make_shared<FakeVerifier>();
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    CreateCertificateInput in = OnTarget();
    in.CommonName = fails ? "fails.example.com" : "deploys.example.com";
    auto c = Make(in);
    auto queued = svc_.Queue({}, c.owner_id, c.id, "issue");
    ASSERT_TRUE(queued);
    std::optional<model::Job> during;
    base::Time issued;
    deployer->error = fails ? std::optional<std::string>("boom") : std::nullopt;
    deployer->during = [&] {
      issued = Now();
      clock_->Advance(3min);  // the playbook takes its time
      during = *repo_->GetJob({}, c.owner_id, queued->id);
    };
    ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, "running");
    EXPECT_NE(during->stage, "completed");
    EXPECT_LT(during->progress, 100);
    EXPECT_NE(during->status_message, "Certificate issued successfully");
    EXPECT_TRUE(during->finished_at.IsZero()) << during->finished_at.RFC3339();
    auto job = Job(*queued);
    EXPECT_EQ(job.status, fails ? "failed" : "succeeded");
    EXPECT_EQ(job.finished_at, Now());
    EXPECT_EQ(job.finished_at, issued.Add(3min));
    if (!fails) {
      // The renewal counts from the issuance.
      EXPECT_EQ(Cert(c).next_renewal_at, RenewalAfterIssuance(issued, Cert(c).expires_at, 100).at);
    }
  }
  // Before the deployment the job read "deploying", with the target named.
  bool announced = false;
  for (const auto& e : Events())
    if (e.type == "job.progress" && e.data.count("stage") &&
        e.data.at("stage") == boost::json::value("deploying"))
      announced = announced || e.data.at("message") == boost::json::value(
                                                           "Certificate issued; deploying it to "
                                                           "target web-1");
  EXPECT_TRUE(announced);
}

// A record stored before records knew what their target serves: its certificate in the common
// name's directory, no serials, deployed and verified by a job that succeeded. Its renewal's
// deployment fails, so the target still serves that certificate: the record names it as the
// deployed one, with a copy kept beside its new certificate, and a revocation revokes both. A
// certificate whose own job failed was never deployed and does not count.
TEST_F(RunnerTest, AnOldRecordsServedCertificateCountsAsDeployed) {
  auto deployer = std::make_shared<FakeDeployer>();
  deployer->error = "Ansible deployment failed: exit status 2: nginx: configuration test failed";
  svc_.Deployer = deployer;
  svc_.Verifier = std::make_shared<FakeVerifier>();
  artifacts::Store store{dir_ / "artifacts"};
  auto key = testing::SmallRSAKey();
  for (const bool deployed : {true, false}) {
    SCOPED_TRACE(deployed);
    CreateCertificateInput in = OnTarget();
    in.CommonName = deployed ? "served.example.com" : "undeployed.example.com";
    auto c = Make(in);
    const std::string& cn = c.common_name;
    // What the earlier release left: the common name's files, the record without serials, and
    // the job that issued its certificate.
    const std::string csr = testca::MakeCSR(key.get(), cn, {cn});
    auto old = store.Write(cn, *ca_->SignCSR(csr), testca::PrivateKeyPEM(key.get()), csr);
    ASSERT_TRUE(old.ok()) << old.error().text();
    const std::string served = artifacts::SerialHex(old->Leaf);
    Edit(c, [&](model::Certificate& x) {
      x.status = deployed ? "active" : "error";
      x.certificate_path = old->CertificatePath;
      x.provider_request_id = "req-old";
      x.expires_at = old->Leaf.NotAfter;
      x.verification_status = "verified";
      x.verified_at = Now().Add(-1h);
    });
    model::Job issuing;
    issuing.id = "job-old-" + cn;
    issuing.owner_id = c.owner_id;
    issuing.certificate_id = c.id;
    issuing.operation = "renew";
    issuing.status = deployed ? "succeeded" : "failed";
    issuing.stage = deployed ? "completed" : "deployment_failed";
    issuing.run_at = issuing.created_at = issuing.updated_at = Now().Add(-2h);
    issuing.started_at = Now().Add(-2h);
    issuing.finished_at = Now().Add(-1h);
    model::IssueResult result;
    result.provider_request_id = "req-old";
    result.expires_at = old->Leaf.NotAfter;
    result.certificate_path = old->CertificatePath;
    issuing.result = result;
    ASSERT_TRUE(repo_->CreateJob({}, issuing));

    auto job = RunOne(Cert(c), "renew");
    EXPECT_EQ(job.stage, "deployment_failed");
    auto cert = Cert(c);
    EXPECT_NE(cert.certificate_path, old->CertificatePath);
    if (!deployed) {
      EXPECT_TRUE(cert.deployed_certificate_serial.empty());
      continue;
    }
    EXPECT_EQ(cert.deployed_certificate_serial, served);
    EXPECT_EQ(cert.deployed_provider_request_id, "req-old");
    auto copy =
        artifacts::ReadCertificate(artifacts::DeployedCopyPath(cert.certificate_path, served));
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    EXPECT_EQ(copy->serial, served);

    auto revoked = svc_.RevokeCertificate({}, c.owner_id, c.id, "key_compromise", "");
    ASSERT_TRUE(revoked.ok()) << revoked.error().text();
    auto revocations = connector_->Revocations();
    ASSERT_EQ(revocations.size(), 2u);
    EXPECT_EQ(revocations[0].ProviderRequestID, "req-old");
    auto first =
        keymaterial::ParseCertificate(testca::FirstBlockDER(revocations[0].CertificatePEM));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(artifacts::SerialHex(*first), served);
    auto second =
        keymaterial::ParseCertificate(testca::FirstBlockDER(revocations[1].CertificatePEM));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(artifacts::SerialHex(*second), cert.certificate_serial);
  }
}

TEST_F(RunnerTest, FailuresOfDeploymentAndLiveCheck) {
  struct Case {
    const char* what;
    bool deployer;
    std::optional<std::string> deploy_error, verify_error;
    std::string stage, code, message, mail_kind;
  } cases[] = {
      {"no deployer",
       false,
       {},
       {},
       "deployment_failed",
       "deployment_unavailable",
       "deployment target is configured but the deployment plane is unavailable",
       "Certificate deployment failed"},
      {"deploy fails",
       true,
       "Ansible deployment failed: exit status 2: boom",
       {},
       "deployment_failed",
       "deployment_failed",
       "Ansible deployment failed: exit status 2: boom",
       "Certificate deployment failed"},
      {"host down",
       true,
       "ssh: connect to host web-1: Connection refused",
       {},
       "deployment_failed",
       "deployment_failed",
       "ssh: connect to host web-1: Connection refused",
       "Deployment target unreachable"},
      {"live check fails",
       true,
       {},
       "post-deployment verification failed for x:443: mismatch",
       "verification_failed",
       "verification_failed",
       "post-deployment verification failed for x:443: mismatch",
       "Certificate operation failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto deployer = std::make_shared<FakeDeployer>();
    deployer->error = k.deploy_error;
    auto verifier = std::make_shared<FakeVerifier>();
    verifier->error = k.verify_error;
    svc_.Deployer = k.deployer ? deployer : nullptr;
    svc_.Verifier = verifier;
    CreateCertificateInput in;
    in.CommonName = std::string("d") + std::to_string(&k - cases) + ".example.com";
    in.Target = "web-1";
    in.Platform = "linux";
    in.Application = "nginx";
    auto c = Make(in);
    auto job = RunOne(c);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.stage, k.stage);
    ASSERT_TRUE(job.error.has_value());
    EXPECT_EQ(job.error->code, k.code);
    EXPECT_EQ(job.error->message, k.message);
    EXPECT_TRUE(job.error->retryable);
    auto cert = Cert(c);
    EXPECT_EQ(cert.status, "error");
    EXPECT_EQ(cert.last_error, k.message);
    // Issued before the failure: the new files and request id are recorded.
    EXPECT_EQ(cert.certificate_path,
              job.result ? job.result->certificate_path : cert.certificate_path);
    EXPECT_FALSE(cert.certificate_path.empty());
    EXPECT_FALSE(cert.provider_request_id.empty());
    if (k.verify_error) {
      EXPECT_EQ(cert.verification_status, "failed");
      EXPECT_EQ(cert.verification_message, k.message);
    }
    ASSERT_FALSE(notifier_->mails.empty());
    EXPECT_EQ(notifier_->mails.back().subject, "Tarnwick: " + k.mail_kind + " - " + in.CommonName);
    EXPECT_EQ(notifier_->mails.back().key, "job:" + job.id + ":failed");
    EXPECT_TRUE(Queued().empty());  // an issue job is never retried
  }
  EXPECT_EQ(CountEvents("job.failed"), 4u);
}

TEST_F(RunnerTest, TheFailureMail) {
  connector_->SetBehaviour([] {
    testca::Behaviour b;
    b.request_error = "request timeout after 30s";
    return b;
  }());
  auto c = Make({});
  auto job = RunOne(c);
  ASSERT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "failed");
  EXPECT_EQ(job.error->code, "issuance_failed");
  ASSERT_EQ(notifier_->mails.size(), 1u);
  const auto& m = notifier_->mails[0];
  EXPECT_EQ(m.subject, "Tarnwick: Deployment target unreachable - www.example.com");
  EXPECT_EQ(m.body,
            "Tarnwick detected an operational failure.\n\nCertificate: www.example.com\n"
            "Operation: issue\nTarget: \nStage: failed\nError: " +
                job.error->message + "\nJob: " + job.id + "\nTime: " + Now().RFC3339() + "\n");
  // The same job booked twice mails once; with mails off, none.
  svc_.notifyFailure(Cert(c), job, job.error->message);
  EXPECT_EQ(notifier_->mails.size(), 1u);
  svc_.NotifyJobFailures = false;
  RunOne(c);
  EXPECT_EQ(notifier_->mails.size(), 1u);
}

TEST_F(RunnerTest, MaintenanceWindowHoldsRenewalsButNotIssues) {
  CreateCertificateInput in;
  in.MaintenanceWindowStart = "22:00";
  in.MaintenanceWindowEnd = "02:00";
  auto c = Make(in);
  base::Time day = Now().TruncateToDay();
  auto job = RunOne(c, "renew");  // at 12:00
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.stage, "waiting_maintenance_window");
  EXPECT_EQ(job.status_message, "Waiting for the configured maintenance window");
  EXPECT_EQ(job.run_at, day.Add(22h));
  EXPECT_TRUE(issuer_->Requests().empty());
  EXPECT_EQ(CountEvents("job.running"), 0u);

  clock_->Set(day.Add(26h));  // 02:00 the next day: waits again until 22:00
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Job(job).run_at, day.Add(46h));
  clock_->Set(day.Add(49h).Add(59min));  // 01:59: inside
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Job(job).status, "succeeded");

  clock_->Set(day.Add(60h));  // noon: an issue job ignores the window
  EXPECT_EQ(RunOne(c, "issue").status, "succeeded");
}

TEST_F(RunnerTest, RenewalOutsideItsWindowIsNotRequired) {
  CreateCertificateInput in;
  in.RenewalBeforeDays = 30;
  auto c = Issued(in, Now().AddDays(60));
  auto job = RunOne(c, "renew");
  EXPECT_EQ(job.status, "not_required");
  EXPECT_EQ(job.stage, "completed");
  EXPECT_EQ(job.progress, 100);
  EXPECT_EQ(job.status_message, "Certificate is not inside its renewal window");
  EXPECT_EQ(job.finished_at, Now());
  EXPECT_EQ(CountEvents("job.not_required"), 1u);
  EXPECT_TRUE(issuer_->Requests().empty());
  // An issue job ignores the renewal window; a longer lead brings the renewal inside it.
  EXPECT_EQ(RunOne(c, "issue").status, "succeeded");
  CreateCertificateInput longer;
  longer.CommonName = "long.example.com";
  longer.RenewalBeforeDays = 90;
  EXPECT_EQ(RunOne(Issued(longer, Now().AddDays(60)), "renew").status, "succeeded");
}

TEST_F(RunnerTest, RemoteCSRPreparation) {
  CreateCertificateInput in;
  in.Application = "papercut";
  // Without a deployer that can prepare CSRs: not retryable, no journal entry, no retry.
  auto c = Make(in);
  svc_.Deployer = std::make_shared<FakeDeployer>();
  auto job = RunOne(c, "renew");
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "csr_preparation_failed");
  EXPECT_EQ(job.error->code, "csr_preparation_failed");
  EXPECT_EQ(job.error->message,
            "selected application requires remote CSR preparation but the deployment adapter "
            "does not support it");
  EXPECT_FALSE(job.error->retryable);
  EXPECT_EQ(job.finished_at, job.started_at);
  EXPECT_EQ(Cert(c).status, "error");
  EXPECT_EQ(Cert(c).last_error, job.error->message);
  EXPECT_EQ(CountEvents("job.failed"), 0u);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(notifier_->mails.size(), 1u);
  EXPECT_TRUE(issuer_->Requests().empty());

  // A preparer that fails: retryable, but still never retried.
  auto preparer = std::make_shared<FakePreparingDeployer>();
  preparer->csr_error = "remote CSR preparation did not return a CSR";
  svc_.Deployer = preparer;
  svc_.Preparer = preparer;
  job = RunOne(c, "renew");
  EXPECT_EQ(job.stage, "csr_preparation_failed");
  EXPECT_TRUE(job.error->retryable);
  EXPECT_EQ(job.error->message, "remote CSR preparation did not return a CSR");
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(CountEvents("job.failed"), 0u);

  // A preparer that works: its CSR is what the engine issues for.
  preparer->csr_error.reset();
  job = RunOne(c, "renew");
  ASSERT_EQ(job.status, "succeeded") << job.error->message;
  ASSERT_EQ(preparer->prepared.size(), 2u);
  EXPECT_TRUE(preparer->prepared.back().CertificatePath.empty());
  ASSERT_EQ(issuer_->Requests().size(), 1u);
  EXPECT_NE(issuer_->Requests()[0].csr_pem.find("CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_TRUE(job.result->private_key_path.empty());
}

TEST_F(RunnerTest, AFailedRenewalIsRetriedWithinItsLimits) {
  testca::Behaviour b;
  b.request_error = "authority said no";
  connector_->SetBehaviour(b);
  auto c = Make({});  // retry count 3, delay 60 minutes
  auto job = RunOne(c, "renew");
  ASSERT_EQ(job.status, "failed");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto queued = Queued();
    ASSERT_EQ(queued.size(), 1u) << attempt;
    const auto& retry = queued[0];
    EXPECT_EQ(retry.retry_attempt, attempt);
    EXPECT_EQ(retry.stage, "retry_scheduled");
    EXPECT_EQ(retry.status_message, "Retry scheduled after renewal failure");
    EXPECT_EQ(retry.operation, "renew");
    EXPECT_EQ(retry.run_at, Now().Add(60min));
    EXPECT_EQ(Cert(c).last_job_id, retry.id);
    // Not due before its time.
    EXPECT_EQ(svc_.RunDueWithPolicy({}, 100).count, 0);
    clock_->Advance(60min);
    ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
    EXPECT_EQ(Job(retry).status, "failed");
  }
  EXPECT_TRUE(Queued().empty());  // the failure of attempt 3 gives no new job
  EXPECT_EQ(CountEvents("renewal.retry_scheduled"), 3u);
  auto events = Events();
  auto it = std::find_if(events.begin(), events.end(),
                         [](const auto& e) { return e.type == "renewal.retry_scheduled"; });
  EXPECT_EQ(it->data.at("attempt"), boost::json::value(1));
  EXPECT_TRUE(it->data.at("run_at").is_string());
  EXPECT_EQ(notifier_->mails.size(), 4u);  // one per failed job

  // Issue and migrate jobs are never retried.
  RunOne(c, "issue");
  auto m = svc_.QueueMigration({}, "org-1", c.id, "other");
  ASSERT_TRUE(m.ok());
  other_->SetBehaviour(b);
  svc_.RunDueWithPolicy({}, 100);
  EXPECT_EQ(Job(*m).status, "failed");
  EXPECT_TRUE(Queued().empty());
}

TEST_F(RunnerTest, AMigrationMovesTheCertificateToTheNewConnector) {
  auto c = Make({});
  auto m = svc_.QueueMigration({}, "org-1", c.id, "other");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Job(*m).status, "succeeded");
  EXPECT_EQ(issuer_->Requests().at(0).provider, "other");
  EXPECT_EQ(Cert(c).provider, "other");
  EXPECT_EQ(other_->RequestCount(), 1);
  EXPECT_EQ(connector_->RequestCount(), 0);
}

TEST_F(RunnerTest, ASuccessTurnsTheCertificatesScheduleIntoTheOneShotRenewal) {
  CreateCertificateInput in;
  in.RenewalBeforeDays = 100;  // longer than the test CA's 90-day leaves
  auto c = Make(in);
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", c.id, "weekly", 0, Now().AddDays(3)}).ok());
  auto job = RunOne(c);
  ASSERT_EQ(job.status, "succeeded");
  auto schedules = Schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].frequency, "once");
  EXPECT_EQ(schedules[0].next_run_at, Cert(c).next_renewal_at);
  // The lead reaches back before the issuance, so the renewal comes at two thirds of the
  // validity: nothing is due now, and when that time comes the renewal really runs.
  EXPECT_TRUE(Cert(c).next_renewal_at.After(Now()));
  EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 0);
  clock_->Set(Cert(c).next_renewal_at);
  ASSERT_EQ(svc_.ProcessSchedules({}, 100).count, 1);
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Jobs().at(0).status, "succeeded");
}

TEST_F(RunnerTest, ALeadAsLongAsTheValidityRenewsAtTwoThirdsOfIt) {
  // The test authority's leaves are valid for 90 days.
  struct Case {
    int64_t lead;
    bool shortened;
  } cases[] = {{30, false}, {89, false}, {100, true}, {3650, true}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lead);
    const size_t entries = CountEvents("renewal.lead_exceeds_validity");
    CreateCertificateInput in;
    in.CommonName = "lead" + std::to_string(n++) + ".example.com";
    in.RenewalBeforeDays = k.lead;
    auto c = Make(in);
    auto job = RunOne(c, "issue");
    ASSERT_EQ(job.status, "succeeded");
    auto cert = Cert(c);
    const base::Time issued = job.finished_at;
    if (!k.shortened) {
      EXPECT_EQ(cert.next_renewal_at, RenewalAt(cert.expires_at, k.lead));
      EXPECT_EQ(CountEvents("renewal.lead_exceeds_validity"), entries);
      continue;
    }
    EXPECT_EQ(cert.next_renewal_at, issued.Add(cert.expires_at.Sub(issued) * 2 / 3));
    EXPECT_TRUE(cert.next_renewal_at.After(issued));
    ASSERT_EQ(CountEvents("renewal.lead_exceeds_validity"), entries + 1);
    const auto events = Events();
    auto found = std::find_if(events.rbegin(), events.rend(), [](const model::Event& x) {
      return x.type == "renewal.lead_exceeds_validity";
    });
    ASSERT_NE(found, events.rend());
    const model::Event& e = *found;
    EXPECT_EQ(e.job_id, job.id);
    EXPECT_EQ(e.data.at("renewal_before_days").as_int64(), k.lead);
    EXPECT_EQ(e.data.at("next_renewal_at").as_string(), cert.next_renewal_at.RFC3339());
    EXPECT_NE(std::string(e.data.at("message").as_string()).find("two thirds"), std::string::npos);
    // Armed there, not at once.
    for (const auto& s : Schedules()) {
      if (s.certificate_id == c.id) {
        EXPECT_EQ(s.next_run_at, cert.next_renewal_at);
      }
    }
  }
  EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 0);
}

TEST_F(RunnerTest, ASchedulingFailureIsBookedOverTheSuccess) {
  auto flaky = std::make_shared<FlakySchedules>(repo_);
  svc_.Repository = flaky;
  auto c = Make({});
  flaky->fail_schedules = true;
  auto job = RunOne(c, "renew");
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "scheduling_failed");
  EXPECT_EQ(job.error->code, "scheduling_failed");
  EXPECT_EQ(job.error->message,
            "certificate issued but automatic renewal scheduling failed: disk full");
  EXPECT_TRUE(job.result.has_value());
  auto cert = Cert(c);
  EXPECT_EQ(cert.status, "error");
  EXPECT_FALSE(cert.expires_at.IsZero());
  EXPECT_FALSE(cert.next_renewal_at.IsZero());
  EXPECT_EQ(Queued().size(), 1u);  // a renewal: retried
}

TEST_F(RunnerTest, FailedFinalWritesAfterASuccessStillLeaveTheRenewalArmed) {
  // The state file's directory disappears while the job deploys, so every write from then on
  // fails (as with a full disk) while the store keeps the changes in memory.
  auto deployer = std::make_shared<FakeDeployer>();
  svc_.Deployer = deployer;
  CreateCertificateInput in;
  in.Target = "web-1";
  in.Platform = "linux";
  in.Application = "nginx";
  auto c = Make(in);
  const std::string state_dir = dir_ / "control";
  const std::string away = dir_ / "control-away";
  deployer->during = [&] { ASSERT_EQ(::rename(state_dir.c_str(), away.c_str()), 0); };
  auto job = svc_.Queue({}, c.owner_id, c.id, "issue");
  ASSERT_TRUE(job);
  base::Discard(
      svc_.RunDueWithPolicy({}, 100),
      "the test reads the certificate and its schedule afterwards, not the pass's result");
  ASSERT_EQ(::rename(away.c_str(), state_dir.c_str()), 0);

  auto cert = Cert(c);
  ASSERT_FALSE(cert.next_renewal_at.IsZero());
  auto schedules = Schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_TRUE(schedules[0].enabled);
  EXPECT_EQ(schedules[0].next_run_at, cert.next_renewal_at);
  // The next successful write, of any change, carries it to the file.
  base::Discard(Make({}), "only the write this change makes matters here, not the new certificate");
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  auto on_disk = (*reopened)->ListSchedules({}, "org-1");
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_TRUE(on_disk->at(0).enabled);
}

TEST_F(RunnerTest, EditsMadeWhileTheJobRunsSurviveItsFinalSave) {
  auto deployer = std::make_shared<FakeDeployer>();
  svc_.Deployer = deployer;
  CreateCertificateInput in;
  in.Target = "web-1";
  in.Platform = "linux";
  in.Application = "nginx";
  auto c = Make(in);
  deployer->during = [&] {
    Edit(c, [](auto& x) {
      x.groups = {"payments"};
      x.deployment_owner = "external_vendor";
      x.renewal_mode = "approval";
      x.renewal_before_days = 45;
    });
  };
  auto job = RunOne(c);
  ASSERT_EQ(job.status, "succeeded");
  auto cert = Cert(c);
  EXPECT_EQ(cert.status, "active");
  EXPECT_EQ(cert.groups, std::vector<std::string>{"payments"});
  EXPECT_EQ(cert.deployment_owner, "external_vendor");
  EXPECT_EQ(cert.renewal_mode, "approval");
  EXPECT_EQ(cert.renewal_before_days, 45);
  EXPECT_EQ(cert.last_job_id, job.id);
}

TEST_F(RunnerTest, ARevocationNeverOverlapsTheCertificatesJob) {
  // The revocation is asked for while the renewal is at the authority (no target) or while it
  // deploys (with a target): it is refused, the job ends normally, and the revocation asked for
  // afterwards revokes the certificate that the job left on disk.
  auto hooked = std::make_shared<HookedIssuer>(issuer_);
  svc_.Issuer = hooked;
  svc_.Revoker = hooked;
  auto deployer = std::make_shared<FakeDeployer>();
  svc_.Deployer = deployer;
  struct Case {
    std::string name;
    bool target;
  } cases[] = {{"during the issuance", false}, {"during the deployment", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CreateCertificateInput in = OnTarget();
    if (!k.target) in.Target.clear();
    in.CommonName = k.target ? "deployed.example.com" : "plain.example.com";
    auto c = Make(in);
    ASSERT_EQ(RunOne(c, "issue").status, "succeeded");
    const std::string old_order = Cert(c).provider_request_id;

    std::optional<base::Result<model::Certificate>> during;
    std::function<void()> revoke = [&] {
      during = svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "moved");
    };
    hooked->during_issue = k.target ? std::function<void()>() : revoke;
    deployer->during = k.target ? revoke : std::function<void()>();
    const size_t revocations = connector_->Revocations().size();
    auto job = RunOne(c, "renew");
    hooked->during_issue = {};
    deployer->during = {};

    ASSERT_TRUE(during.has_value());
    ASSERT_FALSE(during->ok()) << "revoked while its job ran";
    EXPECT_EQ(during->error().text(), kMessageJobRunning);
    EXPECT_TRUE(IsCertificateBusy(during->error()));
    EXPECT_EQ(connector_->Revocations().size(), revocations);
    EXPECT_EQ(job.status, "succeeded");
    auto renewed = Cert(c);
    EXPECT_EQ(renewed.status, "active");
    EXPECT_NE(renewed.provider_request_id, old_order);

    // Now the certificate on disk, the renewed one, is what the authority revokes.
    auto revoked = svc_.RevokeCertificate({}, "org-1", c.id, "superseded", "moved");
    ASSERT_TRUE(revoked.ok()) << revoked.error().text();
    EXPECT_EQ(revoked->status, "revoked");
    ASSERT_EQ(connector_->Revocations().size(), revocations + 1);
    EXPECT_EQ(connector_->Revocations().back().ProviderRequestID, renewed.provider_request_id);
    EXPECT_EQ(connector_->Revocations().back().CertificatePEM,
              *base::ReadFile(renewed.certificate_path));
  }
}

TEST_F(RunnerTest, AJobWaitsForTheRevocationUnderWay) {
  auto hooked = std::make_shared<HookedIssuer>(issuer_);
  svc_.Issuer = hooked;
  svc_.Revoker = hooked;
  CreateCertificateInput in;
  in.RenewalBeforeDays = 100;
  auto c = Make(in);
  ASSERT_EQ(RunOne(c, "issue").status, "succeeded");
  const std::string on_disk = *base::ReadFile(Cert(c).certificate_path);
  auto job = svc_.Queue({}, c.owner_id, c.id, "renew");
  ASSERT_TRUE(job);

  // The control loop's pass comes while the authority is revoking the certificate.
  const int requests = connector_->RequestCount();
  hooked->during_revoke = [&] {
    base::Discard(svc_.RunDueWithPolicy({}, 100),
                  "the test reads the job and the files afterwards, not the pass's result");
  };
  auto revoked = svc_.RevokeCertificate({}, "org-1", c.id, "key_compromise", "leaked");
  hooked->during_revoke = {};
  ASSERT_TRUE(revoked.ok()) << revoked.error().text();
  EXPECT_EQ(connector_->RequestCount(), requests) << "a new certificate was ordered";
  EXPECT_EQ(*base::ReadFile(Cert(c).certificate_path), on_disk);
  EXPECT_EQ(Job(*job).status, "queued");

  // The next pass finds the certificate revoked and ends the job without the authority.
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Job(*job).status, "failed");
  EXPECT_EQ(Job(*job).error->message, "certificate is revoked; the job was not run");
  EXPECT_EQ(connector_->RequestCount(), requests);
  EXPECT_EQ(Cert(c).status, "revoked");
}

TEST_F(RunnerTest, ACertificateRevokedBehindItsJobStaysRevoked) {
  auto deployer = std::make_shared<FakeDeployer>();
  svc_.Deployer = deployer;
  auto first = Make(OnTarget());
  ASSERT_EQ(RunOne(first, "issue").status, "succeeded");
  auto before = Cert(first);
  // A record marked revoked by a writer that takes no claim (another process on the file).
  deployer->during = [&] { Edit(first, [](auto& x) { x.status = "revoked"; }); };
  auto job = RunOne(first, "renew");
  deployer->during = {};
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "certificate_revoked");
  ASSERT_TRUE(job.error.has_value());
  EXPECT_EQ(job.error->code, "certificate_revoked");
  EXPECT_FALSE(job.error->retryable);
  auto cert = Cert(first);
  EXPECT_EQ(cert.status, "revoked");
  EXPECT_EQ(cert.provider_request_id, before.provider_request_id);
  EXPECT_TRUE(Queued().empty());

  // A job still queued for it when it was revoked does not reach the authority.
  model::Job leftover;
  leftover.id = "job-leftover";
  leftover.owner_id = "org-1";
  leftover.certificate_id = first.id;
  leftover.operation = "renew";
  leftover.status = "queued";
  leftover.stage = "queued";
  leftover.run_at = Now();
  ASSERT_TRUE(repo_->CreateJob({}, leftover).ok());
  int requests = connector_->RequestCount();
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  EXPECT_EQ(Job(leftover).status, "failed");
  EXPECT_EQ(Job(leftover).error->message, "certificate is revoked; the job was not run");
  EXPECT_EQ(connector_->RequestCount(), requests);
  EXPECT_EQ(Cert(first).status, "revoked");
}

TEST_F(RunnerTest, InterruptedJobsAreFailedAndRenewAgain) {
  CreateCertificateInput in;
  auto renewing = Make(in);
  in.CommonName = "issue.example.com";
  auto issuing = Make(in);
  in.CommonName = "revoked.example.com";
  auto revoked = Make(in);
  in.OwnerID = "org-2";
  in.CommonName = "other.example.com";
  auto elsewhere = Make(in);
  auto running = [&](const model::Certificate& c, const std::string& op) {
    auto j = svc_.Queue({}, c.owner_id, c.id, op);
    EXPECT_TRUE(j.ok());
    auto r = repo_->UpdateJob({}, c.owner_id, j->id, [](model::Job& x) {
      x.status = "running";
      x.stage = "waiting";
      return base::Status{};
    });
    return *r;
  };
  auto a = running(renewing, "renew");
  auto b = running(issuing, "issue");
  auto r = running(revoked, "renew");
  auto e = running(elsewhere, "renew");
  Edit(revoked, [](auto& x) { x.status = "revoked"; });

  clock_->Advance(5min);
  // Every organisation's running jobs are recovered, also one that no identity names.
  auto out = svc_.RecoverInterruptedJobs({});
  EXPECT_TRUE(out.error.ok());
  EXPECT_EQ(out.count, 4);
  for (const auto& j : {a, b, r, e}) {
    auto got = Job(j);
    EXPECT_EQ(got.status, "failed");
    EXPECT_EQ(got.stage, "interrupted");
    EXPECT_EQ(got.error->code, "interrupted");
    EXPECT_TRUE(got.error->retryable);
    EXPECT_EQ(got.finished_at, Now());
  }
  EXPECT_EQ(Cert(renewing).status, "error");
  EXPECT_EQ(Cert(renewing).last_error, std::string(kMessageInterrupted));
  EXPECT_EQ(Cert(elsewhere).status, "error");
  EXPECT_EQ(Cert(revoked).status, "revoked");
  // Only the interrupted renewals of live certificates are retried.
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  std::set<std::string> retried{queued[0].certificate_id, queued[1].certificate_id};
  EXPECT_EQ(retried, (std::set<std::string>{renewing.id, elsewhere.id}));
  EXPECT_EQ(queued[0].retry_attempt, 1);
  EXPECT_EQ(CountEvents("job.failed"), 4u);
  EXPECT_EQ(notifier_->mails.size(), 3u);
  // They then renew through the normal path.
  clock_->Advance(60min);
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 2);
  EXPECT_EQ(Cert(renewing).status, "active");
  EXPECT_EQ(Cert(elsewhere).status, "active");
  EXPECT_EQ(svc_.RecoverInterruptedJobs({}).count, 0);
}

// A running job whose certificate authority was never asked (the stop came during its start,
// its key and CSR preparation or its key generation, or the pass had started it without
// reaching it) runs again as it was: no failure, no mail, no retry.
TEST_F(RunnerTest, InterruptedJobsThatNeverAskedTheirAuthorityAreQueuedAgainQuietly) {
  struct Row {
    std::string operation, stage;
    std::string message;  // the status message it waits with again
  };
  const std::vector<Row> rows = {{"issue", "validating", "Waiting to run"},
                                 {"renew", "preparing_csr", "Waiting to run"},
                                 {"renew", "generating_key", "Waiting to run"}};
  std::vector<model::Job> jobs;
  for (size_t i = 0; i < rows.size(); ++i) {
    CreateCertificateInput in;
    in.CommonName = "quiet" + std::to_string(i) + ".example.com";
    auto c = Make(in);
    auto j = svc_.Queue({}, c.owner_id, c.id, rows[i].operation);
    ASSERT_TRUE(j.ok());
    auto r = repo_->UpdateJob({}, c.owner_id, j->id, [&](model::Job& x) {
      x.status = "running";
      x.stage = rows[i].stage;
      x.progress = 5;
      x.status_message = "Validating certificate request";
      x.started_at = Now();
      return base::Status{};
    });
    ASSERT_TRUE(r.ok());
    jobs.push_back(*r);
  }
  clock_->Advance(5min);
  auto out = svc_.RecoverInterruptedJobs({});
  EXPECT_TRUE(out.error.ok());
  EXPECT_EQ(out.count, 3);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto got = Job(jobs[i]);
    EXPECT_EQ(got.status, "queued") << rows[i].stage;
    EXPECT_EQ(got.stage, "queued") << rows[i].stage;
    EXPECT_EQ(got.progress, 0);
    EXPECT_EQ(got.status_message, rows[i].message);
    EXPECT_TRUE(got.started_at.IsZero());
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.run_at, jobs[i].run_at);
  }
  EXPECT_EQ(CountEvents("job.failed"), 0u);
  EXPECT_EQ(CountEvents("job.requeued"), 3u);
  EXPECT_TRUE(notifier_->mails.empty());
  EXPECT_EQ(Queued().size(), 3u);  // no retry jobs beside them
  for (const auto& j : jobs)
    EXPECT_EQ(repo_->GetCertificate({}, j.owner_id, j.certificate_id)->status, "pending");
  // They then run the normal way.
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 3);
  for (const auto& j : jobs) EXPECT_EQ(Job(j).status, "succeeded");
}

// A job cut off after its certificate was stored (the server died before the outcome was
// written) adopts that certificate when it runs again: the authority is not asked again.
TEST_F(RunnerTest, AnInterruptedJobAdoptsTheCertificateItHadStored) {
  // The file times are real, so the job's start is too.
  clock_->Set(base::Time::Now().Add(-1min));
  CreateCertificateInput in;
  in.CommonName = "adopt.example.com";
  in.SANs = {"adopt.example.com"};
  auto c = Make(in);
  in.CommonName = "stale.example.com";
  in.SANs = {"stale.example.com"};
  auto renewed = Make(in);
  svc_.Artifacts.Root = dir_ / "artifacts";
  artifacts::Store store{dir_ / "artifacts"};
  auto key = testca::NewRSAKey(2048);
  // Where the engine stores a record's certificate.
  auto owner_of = [](const model::Certificate& cert) {
    return model::ArtifactOwner{cert.id, cert.certificate_path, cert.certificate_serial,
                                cert.expires_at, cert.deployed_certificate_serial};
  };
  auto store_for = [&](const model::Certificate& cert) {
    const std::string& cn = cert.common_name;
    std::string csr = testca::MakeCSR(key.get(), cn, {cn});
    auto chain = ca_->SignCSR(csr);
    ASSERT_TRUE(chain.ok());
    const model::ArtifactOwner owner = owner_of(cert);
    auto written = store.Write(cn, *chain, testca::PrivateKeyPEM(key.get()), csr, &owner);
    ASSERT_TRUE(written.ok()) << written.error().text();
  };
  // The stale one's files were there before its job started: an earlier issuance's.
  store_for(renewed);
  std::this_thread::sleep_for(20ms);
  auto running = [&](const model::Certificate& cert) {
    auto j = svc_.Queue({}, cert.owner_id, cert.id, "renew");
    EXPECT_TRUE(j.ok());
    auto r = repo_->UpdateJob({}, cert.owner_id, j->id, [&](model::Job& x) {
      x.status = "running";
      x.stage = "downloading";
      x.progress = 70;
      x.started_at = base::Time::Now();
      return base::Status{};
    });
    return *r;
  };
  auto job = running(c);
  auto stale_job = running(renewed);
  store_for(c);  // the engine stored it, then the server died

  clock_->Set(base::Time::Now());
  auto out = svc_.RecoverInterruptedJobs({});
  EXPECT_TRUE(out.error.ok());
  EXPECT_EQ(out.count, 2);
  auto waiting = Job(job);
  EXPECT_EQ(waiting.status, "queued");
  EXPECT_EQ(waiting.started_at, job.started_at);
  // The other one stored nothing new: it was interrupted, and its retry orders again.
  EXPECT_EQ(Job(stale_job).status, "failed");
  EXPECT_EQ(Job(stale_job).stage, "interrupted");
  EXPECT_EQ(notifier_->mails.size(), 1u);

  const int requests = connector_->RequestCount();
  clock_->Advance(2h);  // the retry of the stale one is due too
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 2);
  EXPECT_EQ(connector_->RequestCount(), requests + 1);  // the stale one's retry only
  auto done = Job(job);
  EXPECT_EQ(done.status, "succeeded");
  // Its message says what the job did, not what it was waiting for.
  EXPECT_EQ(waiting.status_message,
            "Waiting to adopt the certificate issued before the server stopped");
  EXPECT_EQ(done.status_message,
            "Adopted the certificate that was issued and stored before the server stopped; the "
            "certificate authority was not asked again");
  ASSERT_TRUE(done.result.has_value());
  const std::string path =
      store.RecordDirectory("adopt.example.com", owner_of(c)).value() + "/certificate.pem";
  EXPECT_EQ(done.result->certificate_path, path);
  auto stored = Cert(c);
  EXPECT_EQ(stored.status, "active");
  EXPECT_EQ(stored.certificate_path, path);
  auto leaf = keymaterial::ParseCertificate(testca::FirstBlockDER(*base::ReadFile(path)));
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(stored.expires_at, leaf->NotAfter);
  EXPECT_FALSE(stored.next_renewal_at.IsZero());
  EXPECT_EQ(CountEvents("job.certificate_adopted"), 1u);
  EXPECT_EQ(notifier_->mails.size(), 1u);
  EXPECT_EQ(Cert(renewed).status, "active");
}

// A job cut off after it asked its authority to issue, whose order was kept with its key, waits
// at the next start to fetch that order's certificate, and then does: the connector takes the
// order up with the kept key, no second order is placed, nothing fails and nobody is mailed.
TEST_F(RunnerTest, AnInterruptedJobTakesUpTheOrderItHadAskedToIssue) {
  auto notifier = std::make_shared<FakeNotifier>();
  svc_.Notifier = notifier;
  svc_.NotifyJobFailures = true;
  auto resuming = std::make_shared<testca::ResumingTestConnector>("test", ca_);
  engine::Engine e;
  e.Providers = {{"test", resuming}};
  e.Artifacts.Root = dir_ / "artifacts";
  e.PollInterval = 1ms;
  e.MaximumWait = 10min;
  e.Now = clock_;
  auto issuer = std::make_shared<testing::TestIssuer>(e);
  issuer->generate_keys = true;
  svc_.Issuer = issuer;
  svc_.Artifacts.Root = dir_ / "artifacts";

  CreateCertificateInput in;
  in.CommonName = "resume.example.com";
  auto c = Make(in);
  auto queued = svc_.Queue({}, c.owner_id, c.id, "issue");
  ASSERT_TRUE(queued.ok());
  // The job asked its authority to issue, kept the order, and the server died.
  auto job = *repo_->UpdateJob({}, c.owner_id, queued->id, [&](model::Job& x) {
    x.status = "running";
    x.stage = "requesting";
    x.progress = 35;
    x.started_at = Now();
    return base::Status{};
  });
  auto key = testing::SmallRSAKey();
  const std::string key_pem = testca::PrivateKeyPEM(key.get());
  const std::string csr = testca::MakeCSR(key.get(), c.common_name, {c.common_name});
  artifacts::Store store{dir_ / "artifacts"};
  const model::ArtifactOwner owner{c.id, "", "", {}, ""};
  ASSERT_TRUE(store.KeepPendingOrder(
      c.common_name, owner, {"test", "order-7", job.id, c.common_name, c.sans, key_pem, csr}));

  clock_->Advance(5min);
  auto out = svc_.RecoverInterruptedJobs({});
  EXPECT_TRUE(out.error.ok());
  EXPECT_EQ(out.count, 1);
  auto waiting = Job(job);
  EXPECT_EQ(waiting.status, "queued");
  EXPECT_EQ(waiting.status_message,
            "Waiting to fetch the certificate of the order placed before the server stopped");
  EXPECT_EQ(CountEvents("job.requeued"), 1u);

  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
  auto done = Job(job);
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(resuming->Resumed(), std::vector<std::string>{"order-7"});
  EXPECT_EQ(resuming->OrdersPlaced(), 0);
  auto stored = Cert(c);
  EXPECT_EQ(stored.status, "active");
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(*base::ReadFile(done.result->private_key_path), key_pem);
  EXPECT_FALSE(store.PendingOrderOf(c.common_name, owner).has_value());
  EXPECT_EQ(CountEvents("job.failed"), 0u);
  EXPECT_TRUE(notifier->mails.empty());
}

TEST_F(RunnerTest, QueuedJobsOfVanishedCertificatesLeaveTheQueue) {
  // More jobs of a certificate that is gone than one pass takes, all due before the live ones.
  model::Certificate ghost;
  ghost.owner_id = "org-1";
  ghost.id = "cert-000000000000000000000000";
  for (int i = 0; i < 5; ++i) {
    model::Job j;
    j.id = "job-ghost" + std::to_string(i);
    j.owner_id = "org-1";
    j.certificate_id = ghost.id;
    j.operation = "issue";
    j.status = "queued";
    j.stage = "queued";
    j.run_at = Now().Add(-1h);
    j.created_at = j.run_at;
    j.updated_at = j.run_at;
    ASSERT_TRUE(repo_->CreateJob({}, j));
  }
  auto live = Make({});
  auto job = svc_.Queue({}, live.owner_id, live.id, "issue");
  ASSERT_TRUE(job);

  EXPECT_EQ(svc_.RunDueWithPolicy({}, 3).count, 3);
  EXPECT_EQ(svc_.RunDueWithPolicy({}, 3).count, 3);
  EXPECT_EQ(Job(*job).status, "succeeded");
  model::Job first_ghost;
  first_ghost.id = "job-ghost0";
  first_ghost.owner_id = "org-1";
  auto failed = Job(first_ghost);
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "certificate_not_found");
  EXPECT_FALSE(failed.error->retryable);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(CountEvents("job.failed"), 5u);
}

}  // namespace
}  // namespace tarnwick::control
