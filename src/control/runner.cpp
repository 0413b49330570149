// The job runner: carries one due job from start to end and books its outcome on the job, the
// certificate, the journal, the failure mail and, for a failed renewal, a retry job.
//
// The runner works on its own copy of the certificate, but writes its results back through the
// repository's atomic single-record update, copying only the fields that it owns (status, paths,
// expiry, renewal time, verification, last error). So a classification, owner or renewal-policy
// change that an HTTP task made while the job ran survives, and a certificate that was revoked
// meanwhile stays revoked: the job then ends failed without touching it.

#include <fmt/format.h>

#include <chrono>

#include "src/base/strings.h"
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

base::Status Service::run(const base::Context& ctx, model::Job& job) const {
  // 1-2. The certificate and the start time.
  TW_TRY(model::Certificate cert,
         Repository->GetCertificate(ctx, job.owner_id, job.certificate_id));
  const base::Time t0 = now();
  const bool renew = job.operation == model::kOperationRenew;

  // A revoked certificate is never issued again: its leftover jobs end without calling the
  // certificate authority.
  if (cert.status == model::kCertificateRevoked) {
    job.status = model::kJobFailed;
    job.stage = kStageRevoked;
    job.error = model::JobError{std::string(kCodeCertificateRevoked),
                                std::string(kMessageRevokedBeforeRun), false};
    job.finished_at = t0;
    job.updated_at = t0;
    TW_CHECK(Repository->SaveJob(ctx, job));
    event(ctx, "job.failed", {{"error", boost::json::value(job.error->message)}}, job);
    return base::Error(job.error->message, base::ErrorKind::kConflict);
  }

  // 3. Maintenance window.
  if (renew && !cert.maintenance_window_start.empty() && !cert.maintenance_window_end.empty() &&
      !withinMaintenanceWindow(t0, cert.maintenance_window_start, cert.maintenance_window_end)) {
    job.status = model::kJobQueued;
    job.stage = kStageWaitingMaintenance;
    job.status_message = "Waiting for the configured maintenance window";
    job.run_at = nextMaintenanceWindow(t0, cert.maintenance_window_start);
    job.updated_at = t0;
    return Repository->SaveJob(ctx, job);
  }

  // 4. Renewal window.
  if (renew && !cert.expires_at.IsZero() &&
      t0.Before(RenewalAt(cert.expires_at, cert.renewal_before_days))) {
    job.status = model::kJobNotRequired;
    job.stage = kStageCompleted;
    job.progress = 100;
    job.status_message = "Certificate is not inside its renewal window";
    job.finished_at = t0;
    job.updated_at = t0;
    (void)Repository->SaveJob(ctx, job);
    event(ctx, "job.not_required", {}, job);
    return {};
  }

  // 5. Start.
  job.status = model::kJobRunning;
  job.stage = kStageValidating;
  job.progress = 1;
  job.started_at = t0;
  job.updated_at = t0;
  TW_CHECK(Repository->SaveJob(ctx, job));
  event(ctx, "job.running", {}, job);

  auto report = [&](const model::Progress& p) {
    job.stage = p.stage;
    job.progress = p.percent;
    job.status_message = p.message;
    job.updated_at = now();
    (void)Repository->SaveJob(ctx, job);
  };
  model::ProgressFunc quiet = [&](model::Progress p) { report(p); };
  model::ProgressFunc journalled = [&](model::Progress p) {
    report(p);
    event(ctx, "job.progress",
          {{"stage", boost::json::value(p.stage)},
           {"progress", boost::json::value(p.percent)},
           {"message", boost::json::value(p.message)}},
          job);
  };

  // 6. Key and CSR made on the target.
  std::string csr_pem;
  if (NeedsRemoteCSR(cert.application)) {
    auto* preparer = Deployer ? dynamic_cast<CSRPreparer*>(Deployer.get()) : nullptr;
    base::Result<std::string> prepared =
        preparer ? preparer->PrepareCSR(ctx, deploymentRequestFor(cert), quiet)
                 : base::Result<std::string>(
                       base::Error("selected application requires remote CSR preparation but the "
                                   "deployment adapter does not support it",
                                   base::ErrorKind::kUnavailable));
    if (!prepared) {
      base::Error failure = std::move(prepared).error();
      job.status = model::kJobFailed;
      job.stage = kStageCSRFailed;
      job.error = model::JobError{std::string(kCodeCSRFailed), failure.text(), preparer != nullptr};
      job.finished_at = t0;
      job.updated_at = t0;
      (void)Repository->SaveJob(ctx, job);
      bool revoked = false;
      (void)Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                          [&](model::Certificate& c) -> base::Status {
                                            if (c.status == model::kCertificateRevoked) {
                                              revoked = true;
                                              return RevokedSentinel();
                                            }
                                            c.status = model::kCertificateError;
                                            c.last_error = failure.text();
                                            return {};
                                          });
      if (!revoked) notifyFailure(cert, job, failure.text());
      return failure;
    }
    csr_pem = std::move(prepared).value();
  }

  // The failure booked on the job and the certificate, if any.
  std::optional<base::Error> failure;
  auto book = [&](std::string_view stage, std::string_view code, bool retryable, base::Error err) {
    job.status = model::kJobFailed;
    job.stage = std::string(stage);
    job.error = model::JobError{std::string(code), err.text(), retryable};
    cert.status = model::kCertificateError;
    cert.last_error = err.text();
    failure = std::move(err);
  };

  // 7-8. Issuance.
  model::IssueRequest req;
  req.job_id = job.id;
  req.common_name = cert.common_name;
  req.sans = cert.sans;
  req.provider = (job.operation == model::kOperationMigrate && !job.target_provider.empty())
                     ? job.target_provider
                     : cert.provider;
  req.renewal_before_days = cert.renewal_before_days;
  req.csr_pem = csr_pem;
  auto issued = Issuer ? Issuer->IssueWithProgress(ctx, req, journalled)
                       : base::Result<model::IssueResult>(
                             base::Error("no issuer is configured", base::ErrorKind::kUnavailable));
  const base::Time t1 = now();
  job.finished_at = t1;
  job.updated_at = t1;
  model::IssueResult result;
  if (issued) {
    result = std::move(issued).value();
    cert.provider_request_id = result.provider_request_id;
    cert.certificate_path = result.certificate_path;
  } else {
    book(kStageFailed, kCodeIssuanceFailed, true, std::move(issued).error());
  }

  // 9. Deployment and the live check.
  if (!failure && !cert.target.empty()) {
    if (!Deployer) {
      book(kStageDeploymentFailed, kCodeDeploymentUnavailable, true,
           base::Error("deployment target is configured but the deployment plane is unavailable",
                       base::ErrorKind::kUnavailable));
    } else {
      DeploymentRequest dreq = deploymentRequestFor(cert);
      dreq.CertificatePath = result.certificate_path;
      dreq.PrivateKeyPath = result.private_key_path;
      auto deployed = Deployer->Deploy(ctx, dreq, quiet);
      if (!deployed) {
        book(kStageDeploymentFailed, kCodeDeploymentFailed, true, std::move(deployed).error());
      } else if (Verifier) {
        job.stage = kStageVerifyingLive;
        job.progress = 99;
        job.status_message = "Verifying the certificate served by the live endpoint";
        (void)Repository->SaveJob(ctx, job);
        auto verified = Verifier->Verify(ctx, dreq);
        const base::Time t2 = now();
        if (!verified) {
          base::Error err = std::move(verified).error();
          cert.verification_status = model::kVerificationFailed;
          cert.verification_message = err.text();
          book(kStageVerificationFailed, kCodeVerificationFailed, true, std::move(err));
        } else {
          cert.verification_status = model::kVerificationVerified;
          cert.verified_at = t2;
          cert.verification_message = "Live endpoint is serving the deployed certificate";
        }
      }
    }
  }

  // 10. Success.
  if (!failure) {
    if (job.operation == model::kOperationMigrate && !job.target_provider.empty())
      cert.provider = job.target_provider;
    job.status = model::kJobSucceeded;
    job.stage = kStageCompleted;
    job.progress = 100;
    job.result = result;
    cert.status = model::kCertificateActive;
    cert.last_error.clear();
    cert.certificate_path = result.certificate_path;
    cert.expires_at = result.expires_at;
    cert.next_renewal_at = RenewalAt(result.expires_at, cert.renewal_before_days);
  }

  // 11. The final saves. The certificate goes first, through the atomic update, so the runner
  // learns whether it was revoked meanwhile before it arms a renewal for it.
  cert.updated_at = t1;
  bool revoked = false;
  auto write_certificate = [&]() -> base::Result<model::Certificate> {
    revoked = false;
    auto stored = Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                                [&](model::Certificate& c) -> base::Status {
                                                  if (c.status == model::kCertificateRevoked) {
                                                    revoked = true;
                                                    return RevokedSentinel();
                                                  }
                                                  ApplyRunnerFields(c, cert);
                                                  return {};
                                                });
    if (!stored && revoked) return Repository->GetCertificate(ctx, cert.owner_id, cert.id);
    return stored;
  };
  auto stored = write_certificate();
  if (stored && !revoked && !failure) {
    auto armed = ensureRenewalSchedule(ctx, *stored, cert.next_renewal_at);
    if (!armed) {
      // Booked over the success: the job keeps its result, the certificate its new expiry and
      // renewal time, and both show the failure.
      book(kStageSchedulingFailed, kCodeSchedulingFailed, true,
           base::Error::Wrap("certificate issued but automatic renewal scheduling failed",
                             std::move(armed).error()));
      stored = write_certificate();
    }
  }
  if (stored && revoked) {
    // Revoked while the job ran: the record stays as the revocation left it, nothing is
    // retried, and no renewal is armed.
    if (!failure) {
      job.status = model::kJobFailed;
      job.stage = kStageRevoked;
      job.error = model::JobError{std::string(kCodeCertificateRevoked),
                                  std::string(kMessageRevokedDuringRun), false};
      failure = base::Error(std::string(kMessageRevokedDuringRun), base::ErrorKind::kConflict);
    } else {
      job.error->retryable = false;
    }
  }
  auto job_saved = Repository->SaveJob(ctx, job);
  if (!stored) return std::move(stored).error();
  if (!job_saved) return job_saved;

  // 12. Journal, mail and retry.
  if (failure) {
    event(ctx, "job.failed", {{"error", boost::json::value(failure->text())}}, job);
    if (!revoked) {
      notifyFailure(*stored, job, failure->text());
      queueRetry(ctx, job, *stored);
    }
    return *failure;
  }
  event(ctx, "job.succeeded", {}, job);
  return {};
}

PassOutcome Service::RecoverInterruptedJobs(const base::Context& ctx,
                                            const std::vector<std::string>& owner_ids) const {
  PassOutcome out;
  auto keep = [&](base::Error e) {
    if (out.error.ok()) out.error = std::move(e);
  };
  for (const auto& owner : owner_ids) {
    auto jobs = Repository->ListJobs(ctx, owner);
    if (!jobs) {
      keep(std::move(jobs).error());
      continue;
    }
    for (const auto& found : *jobs) {
      if (found.status != model::kJobRunning) continue;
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
        if (!revoked) keep(std::move(cert).error());
        continue;
      }
      notifyFailure(*cert, *job, std::string(kMessageInterrupted));
      queueRetry(ctx, *job, *cert);
    }
  }
  return out;
}

}  // namespace tarnwick::control
