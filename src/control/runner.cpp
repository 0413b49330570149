// The job runner: carries one due job from start to end and books its outcome on the job, the
// certificate, the journal, the failure mail and, for a failed renewal, a retry job.
//
// The runner works on its own copy of the certificate, but writes its results back through the
// repository's atomic single-record update, copying only the fields that it owns (status, paths,
// expiry, renewal time, verification, last error). So a classification, owner or renewal-policy
// change that an HTTP task made while the job ran survives. A job holds a claim on its
// certificate from before it reads it until its final saves (see activity.h), so the certificate
// cannot be revoked while the job issues and deploys; should the final write still find it
// revoked, it stays revoked and the job ends failed without touching it.

#include <fmt/format.h>

#include <chrono>

#include "src/base/strings.h"
#include "src/control/activity.h"
#include "src/control/schedule.h"
#include "src/control/service.h"

namespace tarnwick::control {
namespace {

bool NeedsRemoteCSR(const std::string& application) {
  return application == "papercut" || application == "launchpad";
}

// Copies the fields that the runner owns from its working copy onto the stored record.
void ApplyRunnerFields(model::Certificate& stored, const model::Certificate& mine) {
  stored.status = mine.status;
  stored.provider = mine.provider;
  stored.provider_request_id = mine.provider_request_id;
  stored.certificate_path = mine.certificate_path;
  stored.certificate_serial = mine.certificate_serial;
  stored.issued_at = mine.issued_at;
  stored.deployed_certificate_serial = mine.deployed_certificate_serial;
  stored.deployed_provider_request_id = mine.deployed_provider_request_id;
  stored.expires_at = mine.expires_at;
  stored.next_renewal_at = mine.next_renewal_at;
  stored.verification_status = mine.verification_status;
  stored.verified_at = mine.verified_at;
  stored.verification_message = mine.verification_message;
  stored.last_error = mine.last_error;
  stored.updated_at = mine.updated_at;
}

// The sentinel a change returns to leave a revoked certificate unwritten.
base::Error RevokedSentinel() {
  return base::Error("certificate is revoked", base::ErrorKind::kConflict);
}

}  // namespace

void Service::notifyFailure(const model::Certificate& cert, const model::Job& job,
                            const std::string& failure_text) const {
  if (!Notifier || !NotifyJobFailures) return;
  std::string code = job.error ? job.error->code : std::string();
  std::string kind =
      (job.stage == kStageDeploymentFailed || code.find("deployment") != std::string::npos)
          ? "Certificate deployment failed"
          : "Certificate operation failed";
  std::string lower = base::ToLower(failure_text);
  for (const char* word :
       {"unreachable", "connection refused", "no route to host", "timed out", "timeout"}) {
    if (lower.find(word) != std::string::npos) {
      kind = "Deployment target unreachable";
      break;
    }
  }
  std::string subject = "Tarnwick: " + kind + " - " + cert.common_name;
  std::string body = fmt::format(
      "Tarnwick detected an operational failure.\n\nCertificate: {}\nOperation: {}\nTarget: "
      "{}\nStage: {}\nError: {}\nJob: {}\nTime: {}\n",
      cert.common_name, job.operation, cert.target, job.stage, failure_text, job.id,
      now().TruncateToSeconds().RFC3339());
  (void)Notifier->SendOnce("job:" + job.id + ":failed", subject, body);
}

void Service::queueRetry(const base::Context& ctx, const model::Job& failed,
                         const model::Certificate& cert) const {
  if (failed.operation != model::kOperationRenew || !failed.error || !failed.error->retryable)
    return;
  if (failed.retry_attempt >= cert.renewal_retry_count) return;
  base::Time t = now();
  model::Job retry;
  retry.id = newID(model::kJobIDPrefix);
  retry.owner_id = failed.owner_id;
  retry.certificate_id = failed.certificate_id;
  retry.operation = model::kOperationRenew;
  retry.status = model::kJobQueued;
  retry.stage = kStageRetryScheduled;
  retry.progress = 0;
  retry.status_message = "Retry scheduled after renewal failure";
  retry.retry_attempt = failed.retry_attempt + 1;
  retry.run_at = t.Add(std::chrono::minutes(cert.renewal_retry_delay_minutes));
  retry.created_at = t;
  retry.updated_at = t;
  if (!Repository->CreateJob(ctx, retry)) return;
  (void)Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                      [&](model::Certificate& c) -> base::Status {
                                        c.last_job_id = retry.id;
                                        c.updated_at = t;
                                        return {};
                                      });
  event(ctx, "renewal.retry_scheduled",
        {{"attempt", boost::json::value(retry.retry_attempt)},
         {"run_at", boost::json::value(retry.run_at.RFC3339())}},
        retry);
}

// ---- the run, one function per step ------------------------------------------------------------

namespace {

// What one run carries from step to step. Every failure is booked through `book`, the one place
// that sets the failed job's stage and error and the certificate's error.
struct Run {
  Run(const Service& s, const base::Context& c, model::Job& j)
      : svc(s), ctx(c), job(j), t0(s.now()), renew(j.operation == model::kOperationRenew) {}

  const Service& svc;
  const base::Context& ctx;
  model::Job& job;
  model::Certificate cert;
  base::Time t0;
  bool renew = false;
  std::string csr_pem;
  model::IssueResult result;
  std::optional<base::Error> failure;
  bool revoked = false;  // revoked while the job ran (found by the final certificate write)

  void book(std::string_view stage, std::string_view code, bool retryable, base::Error err) {
    job.status = model::kJobFailed;
    job.stage = std::string(stage);
    job.error = model::JobError{std::string(code), err.text(), retryable};
    cert.status = model::kCertificateError;
    cert.last_error = err.text();
    failure = std::move(err);
  }

  // A progress report: kept on the job and saved best effort; the issuer's are journalled too.
  void report(const model::Progress& p, bool journal) {
    job.stage = p.stage;
    job.progress = p.percent;
    job.status_message = p.message;
    job.updated_at = svc.now();
    (void)svc.Repository->SaveJobProgress(ctx, job);
    if (!journal) return;
    svc.event(ctx, "job.progress",
              {{"stage", boost::json::value(p.stage)},
               {"progress", boost::json::value(p.percent)},
               {"message", boost::json::value(p.message)}},
              job);
  }
  model::ProgressFunc quiet() {
    return [this](model::Progress p) { report(p, false); };
  }
  model::ProgressFunc journalled() {
    return [this](model::Progress p) { report(p, true); };
  }

  // Writes the runner's fields onto the stored certificate unless it was revoked meanwhile; a
  // revoked one is returned as stored, with `revoked` set.
  base::Result<model::Certificate> writeCertificate() {
    revoked = false;
    auto stored = svc.Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                                    [&](model::Certificate& c) -> base::Status {
                                                      if (c.status == model::kCertificateRevoked) {
                                                        revoked = true;
                                                        return RevokedSentinel();
                                                      }
                                                      ApplyRunnerFields(c, cert);
                                                      return {};
                                                    });
    if (!stored && revoked) return svc.Repository->GetCertificate(ctx, cert.owner_id, cert.id);
    return stored;
  }
};

// A job whose certificate is gone can never run; left queued it would stay among the earliest
// due jobs and keep every job behind it from running. It fails for good.
base::Status FailOrphan(Run& r, base::Error not_found) {
  r.job.status = model::kJobFailed;
  r.job.stage = kStageFailed;
  r.job.error = model::JobError{std::string(kCodeCertificateMissing),
                                std::string(kMessageCertificateMissing), false};
  r.job.finished_at = r.t0;
  r.job.updated_at = r.t0;
  TW_CHECK(r.svc.Repository->SaveJob(r.ctx, r.job));
  r.svc.event(r.ctx, "job.failed", {{"error", boost::json::value(r.job.error->message)}}, r.job);
  return not_found;
}

// A revoked certificate is never issued again: its leftover jobs end without calling the
// certificate authority.
base::Status EndRevokedBeforeRun(Run& r) {
  r.job.status = model::kJobFailed;
  r.job.stage = kStageRevoked;
  r.job.error = model::JobError{std::string(kCodeCertificateRevoked),
                                std::string(kMessageRevokedBeforeRun), false};
  r.job.finished_at = r.t0;
  r.job.updated_at = r.t0;
  TW_CHECK(r.svc.Repository->SaveJob(r.ctx, r.job));
  r.svc.event(r.ctx, "job.failed", {{"error", boost::json::value(r.job.error->message)}}, r.job);
  return base::Error(r.job.error->message, base::ErrorKind::kConflict);
}

bool OutsideMaintenanceWindow(const Run& r) {
  const auto& c = r.cert;
  return r.renew && !c.maintenance_window_start.empty() && !c.maintenance_window_end.empty() &&
         !withinMaintenanceWindow(r.t0, c.maintenance_window_start, c.maintenance_window_end);
}

base::Status PostponeToMaintenanceWindow(Run& r) {
  r.job.status = model::kJobQueued;
  r.job.stage = kStageWaitingMaintenance;
  r.job.status_message = "Waiting for the configured maintenance window";
  r.job.run_at = nextMaintenanceWindow(r.t0, r.cert.maintenance_window_start);
  r.job.updated_at = r.t0;
  return r.svc.Repository->SaveJob(r.ctx, r.job);
}

bool OutsideRenewalWindow(const Run& r) {
  return r.renew && !r.cert.expires_at.IsZero() &&
         r.t0.Before(RenewalAt(r.cert.expires_at, r.cert.renewal_before_days));
}

base::Status EndNotRequired(Run& r) {
  r.job.status = model::kJobNotRequired;
  r.job.stage = kStageCompleted;
  r.job.progress = 100;
  r.job.status_message = "Certificate is not inside its renewal window";
  r.job.finished_at = r.t0;
  r.job.updated_at = r.t0;
  (void)r.svc.Repository->SaveJob(r.ctx, r.job);
  r.svc.event(r.ctx, "job.not_required", {}, r.job);
  return {};
}

base::Status Start(Run& r) {
  r.job.status = model::kJobRunning;
  r.job.stage = kStageValidating;
  r.job.progress = 1;
  r.job.started_at = r.t0;
  r.job.updated_at = r.t0;
  TW_CHECK(r.svc.Repository->SaveJob(r.ctx, r.job));
  r.svc.event(r.ctx, "job.running", {}, r.job);
  return {};
}

// The key and CSR made on the target, for the applications that need it. Its failure ends the
// run at once: booked as the others, but dated T0, saved best effort, mailed, and neither
// journalled nor retried.
base::Status PrepareCSR(Run& r) {
  if (!NeedsRemoteCSR(r.cert.application)) return {};
  auto* preparer = r.svc.Deployer ? dynamic_cast<CSRPreparer*>(r.svc.Deployer.get()) : nullptr;
  base::Result<std::string> prepared =
      preparer ? preparer->PrepareCSR(r.ctx, deploymentRequestFor(r.cert), r.quiet())
               : base::Result<std::string>(
                     base::Error("selected application requires remote CSR preparation but the "
                                 "deployment adapter does not support it",
                                 base::ErrorKind::kUnavailable));
  if (prepared) {
    r.csr_pem = std::move(prepared).value();
    return {};
  }
  r.book(kStageCSRFailed, kCodeCSRFailed, preparer != nullptr, std::move(prepared).error());
  r.job.finished_at = r.t0;
  r.job.updated_at = r.t0;
  (void)r.svc.Repository->SaveJob(r.ctx, r.job);
  bool revoked = false;
  (void)r.svc.Repository->UpdateCertificate(r.ctx, r.cert.owner_id, r.cert.id,
                                            [&](model::Certificate& c) -> base::Status {
                                              if (c.status == model::kCertificateRevoked) {
                                                revoked = true;
                                                return RevokedSentinel();
                                              }
                                              c.status = model::kCertificateError;
                                              c.last_error = r.cert.last_error;
                                              return {};
                                            });
  if (!revoked) r.svc.notifyFailure(r.cert, r.job, r.failure->text());
  return *r.failure;
}

void Issue(Run& r) {
  model::IssueRequest req;
  req.job_id = r.job.id;
  req.common_name = r.cert.common_name;
  req.sans = r.cert.sans;
  req.provider = (r.job.operation == model::kOperationMigrate && !r.job.target_provider.empty())
                     ? r.job.target_provider
                     : r.cert.provider;
  req.renewal_before_days = r.cert.renewal_before_days;
  req.csr_pem = r.csr_pem;
  req.owner = model::ArtifactOwner{r.cert.id, r.cert.certificate_path, r.cert.certificate_serial,
                                   r.cert.expires_at, r.cert.deployed_certificate_serial};
  auto issued = r.svc.Issuer ? r.svc.Issuer->IssueWithProgress(r.ctx, req, r.journalled())
                             : base::Result<model::IssueResult>(base::Error(
                                   "no issuer is configured", base::ErrorKind::kUnavailable));
  const base::Time t1 = r.svc.now();
  r.job.finished_at = t1;
  r.job.updated_at = t1;
  r.cert.updated_at = t1;
  if (!issued) {
    r.book(kStageFailed, kCodeIssuanceFailed, true, std::move(issued).error());
    return;
  }
  r.result = std::move(issued).value();
  r.cert.provider_request_id = r.result.provider_request_id;
  r.cert.certificate_path = r.result.certificate_path;
  r.cert.certificate_serial = r.result.certificate_serial;
  r.cert.issued_at = t1;  // the time the renewal rule counts from (see Succeed)
}

// Deployment and the live check, for a certificate that names a target.
void DeployAndVerify(Run& r) {
  if (r.failure || r.cert.target.empty()) return;
  if (!r.svc.Deployer) {
    r.book(kStageDeploymentFailed, kCodeDeploymentUnavailable, true,
           base::Error("deployment target is configured but the deployment plane is unavailable",
                       base::ErrorKind::kUnavailable));
    return;
  }
  DeploymentRequest dreq = deploymentRequestFor(r.cert);
  dreq.CertificatePath = r.result.certificate_path;
  dreq.PrivateKeyPath = r.result.private_key_path;
  auto deployed = r.svc.Deployer->Deploy(r.ctx, dreq, r.quiet());
  if (!deployed) {
    // A deployment that left the new files on the target (kConflict) makes the last live check
    // stale: the target serves them at its next reload.
    if (deployed.error().is(base::ErrorKind::kConflict)) {
      r.cert.verification_status = model::kVerificationFailed;
      r.cert.verification_message = deployed.error().text();
    }
    r.book(kStageDeploymentFailed, kCodeDeploymentFailed, true, std::move(deployed).error());
    return;
  }
  // From here on the target holds this certificate, whatever the live check finds.
  r.cert.deployed_certificate_serial = r.cert.certificate_serial;
  r.cert.deployed_provider_request_id = r.cert.provider_request_id;
  if (!r.svc.Verifier) return;
  r.job.stage = kStageVerifyingLive;
  r.job.progress = 99;
  r.job.status_message = "Verifying the certificate served by the live endpoint";
  (void)r.svc.Repository->SaveJobProgress(r.ctx, r.job);
  auto verified = r.svc.Verifier->Verify(r.ctx, dreq);
  const base::Time t2 = r.svc.now();
  if (!verified) {
    base::Error err = std::move(verified).error();
    r.cert.verification_status = model::kVerificationFailed;
    r.cert.verification_message = err.text();
    r.book(kStageVerificationFailed, kCodeVerificationFailed, true, std::move(err));
    return;
  }
  r.cert.verification_status = model::kVerificationVerified;
  r.cert.verified_at = t2;
  r.cert.verification_message = "Live endpoint is serving the deployed certificate";
}

// The success, booked on the working copies, and the next renewal armed before the final saves:
// whatever happens to those saves, the renewal is already in the store (and the next write
// carries it to the file). A certificate revoked meanwhile gets no renewal.
void Succeed(Run& r) {
  if (r.failure) return;
  if (r.job.operation == model::kOperationMigrate && !r.job.target_provider.empty())
    r.cert.provider = r.job.target_provider;
  r.job.status = model::kJobSucceeded;
  r.job.stage = kStageCompleted;
  r.job.progress = 100;
  r.job.result = r.result;
  r.cert.status = model::kCertificateActive;
  r.cert.last_error.clear();
  r.cert.certificate_path = r.result.certificate_path;
  r.cert.expires_at = r.result.expires_at;
  // Never at or before this issuance: a lead as long as the validity would renew at once, and
  // again after that renewal, and so on.
  const RenewalTime next =
      RenewalAfterIssuance(r.job.finished_at, r.result.expires_at, r.cert.renewal_before_days);
  r.cert.next_renewal_at = next.at;
  if (next.shortened) {
    const int64_t lead = r.cert.renewal_before_days == 0 ? model::kDefaultRenewalBeforeDays
                                                         : r.cert.renewal_before_days;
    r.svc.event(r.ctx, "renewal.lead_exceeds_validity",
                {{"renewal_before_days", boost::json::value(lead)},
                 {"expires_at", boost::json::value(r.result.expires_at.RFC3339())},
                 {"next_renewal_at", boost::json::value(next.at.RFC3339())},
                 {"message", boost::json::value(fmt::format(
                                 "the renewal lead of {} days reaches back to the issuance; the "
                                 "certificate is renewed at two thirds of its validity instead",
                                 lead))}},
                r.job);
  }

  auto now_stored = r.svc.Repository->GetCertificate(r.ctx, r.cert.owner_id, r.cert.id);
  if (now_stored && now_stored->status == model::kCertificateRevoked) return;
  auto armed = r.svc.ensureRenewalSchedule(r.ctx, r.cert, r.cert.next_renewal_at);
  if (!armed) {
    // Booked over the success: the job keeps its result, the certificate its new expiry and
    // renewal time, and both show the failure.
    r.book(kStageSchedulingFailed, kCodeSchedulingFailed, true,
           base::Error::Wrap("certificate issued but automatic renewal scheduling failed",
                             std::move(armed).error()));
  }
}

// The final saves: the certificate first, through the atomic update, so a revocation made while
// the job ran is found and kept; then the job. Either failure ends the run.
base::Result<model::Certificate> SaveOutcome(Run& r) {
  auto stored = r.writeCertificate();
  if (stored && r.revoked) {
    // Revoked while the job ran: the record stays as the revocation left it and nothing is
    // retried.
    if (!r.failure) {
      r.job.status = model::kJobFailed;
      r.job.stage = kStageRevoked;
      r.job.error = model::JobError{std::string(kCodeCertificateRevoked),
                                    std::string(kMessageRevokedDuringRun), false};
      r.failure = base::Error(std::string(kMessageRevokedDuringRun), base::ErrorKind::kConflict);
    } else {
      r.job.error->retryable = false;
    }
  }
  auto job_saved = r.svc.Repository->SaveJob(r.ctx, r.job);
  if (!stored) return std::move(stored).error();
  if (!job_saved) return job_saved.error();
  return stored;
}

// The journal, the failure mail and the retry.
base::Status Announce(Run& r, const model::Certificate& stored) {
  if (!r.failure) {
    r.svc.event(r.ctx, "job.succeeded", {}, r.job);
    return {};
  }
  r.svc.event(r.ctx, "job.failed", {{"error", boost::json::value(r.failure->text())}}, r.job);
  if (!r.revoked) {
    r.svc.notifyFailure(stored, r.job, r.failure->text());
    r.svc.queueRetry(r.ctx, r.job, stored);
  }
  return *r.failure;
}

}  // namespace

namespace {

// The job's certificate, read afresh; a job whose certificate is gone or revoked ends here.
base::Status ReadCertificate(Run& r) {
  auto found = r.svc.Repository->GetCertificate(r.ctx, r.job.owner_id, r.job.certificate_id);
  if (!found) {
    if (model::IsRecordNotFound(found.error())) return FailOrphan(r, std::move(found).error());
    return std::move(found).error();
  }
  r.cert = std::move(found).value();
  if (r.cert.status == model::kCertificateRevoked) return EndRevokedBeforeRun(r);
  return {};
}

}  // namespace

base::Result<bool> Service::start(const base::Context& ctx, model::Job& job) const {
  Run r(*this, ctx, job);
  TW_CHECK(ReadCertificate(r));
  if (OutsideMaintenanceWindow(r)) {
    TW_CHECK(PostponeToMaintenanceWindow(r));
    return false;
  }
  if (OutsideRenewalWindow(r)) {
    TW_CHECK(EndNotRequired(r));
    return false;
  }
  TW_CHECK(Start(r));
  return true;
}

base::Status Service::run(const base::Context& ctx, model::Job& job) const {
  // While a revocation of the certificate is under way the job stays queued as it is; a later
  // pass finds the certificate revoked (or the revocation failed) and goes on from there.
  CertificateClaim claim(job.certificate_id, Activity::kJob);
  if (!claim.held()) return {};
  TW_TRY(bool started, start(ctx, job));
  return started ? proceed(ctx, job) : base::Status{};
}

base::Status Service::proceed(const base::Context& ctx, model::Job& job) const {
  Run r(*this, ctx, job);
  r.t0 = job.started_at;
  // The certificate as it is now, not as it was when the job was started.
  TW_CHECK(ReadCertificate(r));
  // The start is on disk, so a crash from here on shows as an interrupted job. What follows
  // tells nobody that it is saved until the pass ends (RunDueWithPolicy flushes), so the final
  // saves of the pass's jobs share few rewrites.
  model::DeferredWrites deferred;
  TW_CHECK(PrepareCSR(r));
  Issue(r);
  DeployAndVerify(r);
  Succeed(r);
  TW_TRY(auto stored, SaveOutcome(r));
  return Announce(r, stored);
}

PassOutcome Service::RecoverInterruptedJobs(const base::Context& ctx) const {
  PassOutcome out;
  auto keep = [&](base::Error e) {
    if (out.error.ok()) out.error = std::move(e);
  };
  auto running = Repository->RunningJobs(ctx);
  if (!running) {
    out.error = std::move(running).error();
    return out;
  }
  for (const auto& found : *running) {
    const std::string& owner = found.owner_id;
    base::Time t = now();
    auto job = Repository->UpdateJob(ctx, owner, found.id, [&](model::Job& j) -> base::Status {
      if (j.status != model::kJobRunning) return base::Error("no longer running");
      j.status = model::kJobFailed;
      j.stage = kStageInterrupted;
      j.error =
          model::JobError{std::string(kCodeInterrupted), std::string(kMessageInterrupted), true};
      j.finished_at = t;
      j.updated_at = t;
      return {};
    });
    if (!job) {
      keep(std::move(job).error());
      continue;
    }
    ++out.count;
    bool revoked = false;
    auto cert = Repository->UpdateCertificate(ctx, owner, job->certificate_id,
                                              [&](model::Certificate& c) -> base::Status {
                                                if (c.status == model::kCertificateRevoked) {
                                                  revoked = true;
                                                  return RevokedSentinel();
                                                }
                                                c.status = model::kCertificateError;
                                                c.last_error = std::string(kMessageInterrupted);
                                                c.updated_at = t;
                                                return {};
                                              });
    event(ctx, "job.failed", {{"error", boost::json::value(kMessageInterrupted)}}, *job);
    if (!cert) {
      if (!revoked && !model::IsRecordNotFound(cert.error())) keep(std::move(cert).error());
      continue;
    }
    notifyFailure(*cert, *job, std::string(kMessageInterrupted));
    queueRetry(ctx, *job, *cert);
  }
  return out;
}

}  // namespace tarnwick::control
