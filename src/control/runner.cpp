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
//
// Writes: the start of a job is kept in memory until its issuer is about to ask the certificate
// authority, and is on disk before that request (so a job found "running" at a later start
// either never asked, or did); its outcome is written, in one write, before anything announces
// it (journal, mail, retry) and before the next job runs. Progress reports in between are
// written lazily.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "src/artifacts/store.h"
#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/ca/provider.h"
#include "src/control/activity.h"
#include "src/control/schedule.h"
#include "src/control/service.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"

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

// The stages a job passes before its issuer asks the certificate authority: the runner's start,
// the key and CSR made on the target, and the engine's checks and key generation.
bool BeforeRequest(std::string_view stage) {
  return stage == kStageValidating || stage == "preparing_csr" || stage == "generating_key";
}

// The status message of a job waiting to run, as Queue and QueueMigration set it.
std::string WaitingMessage(const model::Job& job) {
  if (job.operation == model::kOperationMigrate) return "Waiting to migrate certificate authority";
  if (job.retry_attempt > 0) return "Retry scheduled after renewal failure";
  return "Waiting to run";
}

// The report that stands for the issuer's last one when a deployment follows it.
model::Progress DeployingNext(const model::Certificate& c) {
  return {std::string(kStageDeploying), 90,
          "Certificate issued; deploying it to target " + c.target};
}

// What the artifact store needs to know of a record to place its next certificate.
model::ArtifactOwner ArtifactOwnerOf(const model::Certificate& c) {
  return {c.id, c.certificate_path, c.certificate_serial, c.expires_at,
          c.deployed_certificate_serial};
}

}  // namespace

std::optional<model::IssueResult> Service::adoptableCertificate(const model::Certificate& cert,
                                                                const model::Job& job,
                                                                base::Time since) const {
  if (Artifacts.Root.empty() || since.IsZero()) return std::nullopt;
  // Where the engine stored this record's issuance: the record's own directory, which nothing
  // else writes. (The common name's directory, where a record stored before records had
  // directories of their own keeps its present files, is the issuance tool's and the vendor
  // worker's: a certificate found there may be theirs.)
  std::vector<std::string> dirs;
  if (auto dir = Artifacts.RecordDirectory(cert.common_name, ArtifactOwnerOf(cert)))
    dirs.push_back(*dir);
  for (const auto& dir : dirs) {
    const std::string cert_path = base::CleanPath(dir + "/" + artifacts::kCertificateFile);
    const std::string key_path = base::CleanPath(dir + "/" + artifacts::kPrivateKeyFile);
    const std::string csr_path = base::CleanPath(dir + "/" + artifacts::kCSRFile);
    struct stat st {};
    if (::stat(cert_path.c_str(), &st) != 0) continue;
    // Stored after the job started: an earlier issuance's files are older than the job.
    const base::Time stored = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (stored.Before(since)) continue;
    // Only a certificate for the key that this system generated and stored beside it.
    if (!artifacts::CheckKeyPair(cert_path, key_path)) continue;
    auto read = artifacts::ReadCertificate(cert_path);
    if (!read) continue;
    const keymaterial::Certificate& leaf = read->leaf;
    if (!leaf.NotAfter.After(now()) || leaf.NotBefore.After(leaf.NotAfter)) continue;
    if (!keymaterial::VerifyHostname(leaf, cert.common_name)) continue;
    model::IssueResult r;
    r.contract_version = model::kContractVersion;
    r.job_id = job.id;
    r.status = model::kIssueStatusSuccess;
    r.provider = (job.operation == model::kOperationMigrate && !job.target_provider.empty())
                     ? job.target_provider
                     : cert.provider;
    r.common_name = cert.common_name;
    r.sans = leaf.DNSNames;
    r.renewal_before_days =
        cert.renewal_before_days == 0 ? model::kDefaultRenewalBeforeDays : cert.renewal_before_days;
    r.issued_at = stored;
    r.expires_at = leaf.NotAfter;
    r.certificate_path = cert_path;
    r.private_key_path = key_path;
    if (base::FileExists(csr_path)) r.csr_path = csr_path;
    r.certificate_serial = read->serial;
    return r;
  }
  return std::nullopt;
}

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
  base::Discard(Notifier->SendOnce("job:" + job.id + ":failed", subject, body),
                "the job's failure is stored; the mail is a notice beside it");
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
  base::Discard(
      Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                    [&](model::Certificate& c) -> base::Status {
                                      c.last_job_id = retry.id;
                                      c.updated_at = t;
                                      return {};
                                    }),
      "the retry job is stored; only the certificate's pointer to its newest job is left behind");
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
  // When the issuance returned (or the stored certificate was adopted): the time the renewal
  // rule counts from.
  base::Time t1;
  bool renew = false;
  std::string csr_pem;
  model::IssueResult result;
  std::optional<base::Error> failure;
  bool revoked = false;  // revoked while the job ran (found by the final certificate write)
  // Whether the issuer has come to ask the certificate authority (the start is then on disk),
  // and the write of the start that the disk refused, if it did.
  bool requested = false;
  std::optional<base::Error> start_refused;
  // Ends the issuance when its start could not be written, before the authority is asked.
  std::stop_source issue_stop;

  void book(std::string_view stage, std::string_view code, bool retryable, base::Error err) {
    job.status = model::kJobFailed;
    job.stage = std::string(stage);
    job.error = model::JobError{std::string(code), err.text(), retryable};
    cert.status = model::kCertificateError;
    cert.last_error = err.text();
    failure = std::move(err);
  }

  // A progress report: kept on the job and saved best effort; the issuer's are journalled too.
  // The issuer's last report ("completed", 100) ends the job only when nothing follows it: for a
  // certificate that names a target the job goes on to its deployment, and says so.
  void report(model::Progress p, bool journal) {
    if (journal && p.stage == kStageCompleted && !cert.target.empty()) p = DeployingNext(cert);
    job.stage = p.stage;
    job.progress = p.percent;
    job.status_message = p.message;
    job.updated_at = svc.now();
    base::Discard(svc.Repository->SaveJobProgress(ctx, job),
                  "progress is shown, not relied on; the job's durable steps are written apart");
    if (journal && !requested && !BeforeRequest(p.stage)) {
      // The issuer asks the certificate authority next: the job's start (and this stage) must
      // be on disk first. When the disk refuses, the issuance is stopped before it asks.
      requested = true;
      if (auto written = svc.Repository->Flush(ctx); !written) {
        start_refused = std::move(written).error();
        issue_stop.request_stop();
        return;
      }
    }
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
  base::Discard(r.svc.Repository->SaveJob(r.ctx, r.job),
                "the job's end is written with the next durable write");
  r.svc.event(r.ctx, "job.not_required", {}, r.job);
  return {};
}

base::Status Start(Run& r) {
  r.job.status = model::kJobRunning;
  r.job.stage = kStageValidating;
  r.job.progress = 1;
  r.job.started_at = r.t0;
  r.job.updated_at = r.t0;
  // Kept in memory until the issuer is about to ask the certificate authority (Run::report
  // writes it then): a start that asked nobody needs no write of its own.
  model::DeferredWrites deferred;
  TW_CHECK(r.svc.Repository->SaveJob(r.ctx, r.job));
  r.svc.event(r.ctx, "job.running", {}, r.job);
  return {};
}

// The key and CSR made on the target, for the applications that need it. Its failure ends the
// run at once: booked as the others, but dated T0, saved best effort, mailed, and neither
// journalled nor retried.
base::Status PrepareCSR(Run& r) {
  if (!NeedsRemoteCSR(r.cert.application)) return {};
  CSRPreparer* preparer = r.svc.Preparer.get();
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
  // Cut off by a stop of the server: nothing was asked of the authority, the job runs again.
  if (r.ctx.done()) return r.ctx.err();
  r.book(kStageCSRFailed, kCodeCSRFailed, preparer != nullptr, std::move(prepared).error());
  r.job.finished_at = r.t0;
  r.job.updated_at = r.t0;
  base::Discard(r.svc.Repository->SaveJob(r.ctx, r.job),
                "the job's end is written with the next durable write");
  bool revoked = false;
  base::Discard(r.svc.Repository->UpdateCertificate(r.ctx, r.cert.owner_id, r.cert.id,
                                                    [&](model::Certificate& c) -> base::Status {
                                                      if (c.status == model::kCertificateRevoked) {
                                                        revoked = true;
                                                        return RevokedSentinel();
                                                      }
                                                      c.status = model::kCertificateError;
                                                      c.last_error = r.cert.last_error;
                                                      return {};
                                                    }),
                "the job's failure is its answer; the certificate's record of it follows with the "
                "next write");
  // On disk before the mail tells anyone.
  TW_CHECK(r.svc.Repository->Flush(r.ctx));
  if (!revoked) r.svc.notifyFailure(r.cert, r.job, r.failure->text());
  return *r.failure;
}

// A record stored before records knew the certificate last deployed to their target has none
// on file, though its target may serve its present certificate; an issuance would then keep no
// copy of it, and after a deployment that failed a revocation would leave it valid where it is
// served. Before such a record's first issuance its present certificate counts as deployed, with
// its serial, when the target holds it: the certificate file is still the record's, and the job
// that issued it succeeded (so deployed it and passed the live check) with the record's live
// check still "verified".
void CountServedAsDeployed(Run& r) {
  model::Certificate& c = r.cert;
  if (!c.deployed_certificate_serial.empty() || c.target.empty() || c.certificate_path.empty() ||
      c.verification_status != model::kVerificationVerified)
    return;
  auto held = artifacts::ReadCertificate(c.certificate_path);
  if (!held) return;
  const bool own = !c.certificate_serial.empty() ? held->serial == c.certificate_serial
                                                 : held->leaf.NotAfter == c.expires_at;
  if (!own) return;
  auto jobs = r.svc.Repository->ListJobs(r.ctx, c.owner_id);
  if (!jobs) return;
  const std::string path = base::CleanPath(c.certificate_path);
  const model::Job* issuing = nullptr;
  for (const auto& j : *jobs) {
    if (j.certificate_id != c.id || !j.result || j.id == r.job.id) continue;
    if (base::CleanPath(j.result->certificate_path) != path ||
        j.result->expires_at != held->leaf.NotAfter)
      continue;
    if (!issuing || issuing->finished_at.Before(j.finished_at)) issuing = &j;
  }
  if (!issuing || issuing->status != model::kJobSucceeded) return;
  if (c.certificate_serial.empty()) c.certificate_serial = held->serial;
  c.deployed_certificate_serial = held->serial;
  c.deployed_provider_request_id = c.provider_request_id;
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
  req.owner = ArtifactOwnerOf(r.cert);
  const base::Context issue_ctx = r.ctx.WithStop(r.issue_stop.get_token());
  auto issued = r.svc.Issuer ? r.svc.Issuer->IssueWithProgress(issue_ctx, req, r.journalled())
                             : base::Result<model::IssueResult>(base::Error(
                                   "no issuer is configured", base::ErrorKind::kUnavailable));
  const base::Time t1 = r.svc.now();
  r.t1 = t1;
  // A deployment that follows ends the job (see DeployAndVerify).
  if (!issued || r.cert.target.empty()) r.job.finished_at = t1;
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

// A job taken up again after the server stopped during its issuance, whose certificate the
// engine had already stored: that certificate is the issuance's result, and the authority is
// not asked for another.
bool Adopt(Run& r, base::Time started_before) {
  auto adopted = r.svc.adoptableCertificate(r.cert, r.job, started_before);
  if (!adopted) return false;
  const base::Time t1 = r.svc.now();
  r.t1 = t1;
  if (r.cert.target.empty()) r.job.finished_at = t1;
  r.job.updated_at = t1;
  r.cert.updated_at = t1;
  r.result = std::move(*adopted);
  r.cert.provider_request_id = r.result.provider_request_id;
  r.cert.certificate_path = r.result.certificate_path;
  r.cert.certificate_serial = r.result.certificate_serial;
  r.cert.issued_at = r.result.issued_at;
  // What the job did instead of asking the authority; a deployment that follows reports on.
  r.report({"verifying", 85, std::string(kMessageAdopted)}, false);
  r.svc.event(
      r.ctx, "job.certificate_adopted",
      {{"certificate_path", boost::json::value(r.result.certificate_path)},
       {"expires_at", boost::json::value(r.result.expires_at.RFC3339())},
       {"message", boost::json::value("the certificate that the interrupted issuance had already "
                                      "stored was adopted; the certificate authority was not asked "
                                      "again")}},
      r.job);
  return true;
}

// Deployment and the live check, for a certificate that names a target. The job ends when they
// do, whichever way.
void DeployAndVerify(Run& r) {
  if (r.failure || r.cert.target.empty()) return;
  struct Ended {
    Run& r;
    ~Ended() {
      const base::Time t = r.svc.now();
      r.job.finished_at = t;
      r.job.updated_at = t;
      r.cert.updated_at = t;
    }
  } ended{r};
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
  base::Discard(r.svc.Repository->SaveJobProgress(r.ctx, r.job),
                "progress is shown, not relied on; the job's durable steps are written apart");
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
      RenewalAfterIssuance(r.t1, r.result.expires_at, r.cert.renewal_before_days);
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

base::Status Service::run(const base::Context& ctx, model::Job& job, bool* store_refused) const {
  // While a revocation of the certificate is under way the job stays queued as it is; a later
  // pass finds the certificate revoked (or the revocation failed) and goes on from there. The
  // claim is taken when the pass reaches the job and held until its outcome is on disk, so a
  // revocation of a certificate whose job has not begun, or has ended, is not held up.
  std::optional<CertificateClaim> claim;
  claim.emplace(job.certificate_id, Activity::kJob);
  if (!claim->held()) return {};
  const model::Job before = job;
  TW_TRY(bool started, start(ctx, job));
  if (!started) return {};
  return proceed(
      ctx, job, before, [&] { claim.reset(); }, store_refused);
}

base::Status Service::proceed(const base::Context& ctx, model::Job& job, const model::Job& before,
                              const std::function<void()>& saved, bool* store_refused) const {
  Run r(*this, ctx, job);
  r.t0 = job.started_at;
  // The certificate as it is now, not as it was when the job was started.
  TW_CHECK(ReadCertificate(r));
  // Everything below is kept in memory until it is written on purpose: the start just before
  // the authority is asked (Run::report), the outcome before it is announced.
  model::DeferredWrites deferred;
  // A job that the stop of the server reaches before its authority was asked is queued again as
  // it was; the stop's final write carries that to the disk.
  auto queue_again = [&](base::Status why) -> base::Status {
    job = before;
    base::Discard(Repository->SaveJob(ctx, job),
                  "the stop's final write carries the queued job to the disk");
    return why;
  };
  // The same, for a job that the stop cut off after it began: the journal says why it is queued.
  auto requeue_cut = [&]() -> base::Status {
    event(ctx, "job.requeued",
          {{"message", boost::json::value("the server stopped before the job's certificate "
                                          "authority was asked to issue; it runs again")}},
          before);
    return queue_again(ctx.err());
  };
  if (ctx.done()) return queue_again(ctx.err());
  if (auto prepared = PrepareCSR(r); !prepared) {
    if (ctx.done()) return queue_again(ctx.err());
    return prepared;
  }
  if (ctx.done()) return queue_again(ctx.err());
  // A queued job with a start time was cut off by a stop after it had asked its authority; the
  // certificate that it may already have stored is taken instead of ordering another.
  const bool resumed = before.status == model::kJobQueued && !before.started_at.IsZero();
  CountServedAsDeployed(r);
  if (!resumed || !Adopt(r, before.started_at)) Issue(r);
  if (r.start_refused) {
    if (store_refused) *store_refused = true;
    return queue_again(*r.start_refused);
  }
  if (r.failure && ctx.done()) {
    // Cut off by the stop. Before the request, or when the connector abandoned its order before
    // the authority could issue anything, the job simply runs again; otherwise the job stays
    // "running", and the next start finds out whether its certificate was stored.
    if (!r.requested || ca::IsNotOrdered(*r.failure)) return requeue_cut();
    return ctx.err();
  }
  DeployAndVerify(r);
  // A deployment cut off by the stop: the certificate is stored, so the next start adopts it
  // and deploys it again.
  if (r.failure && ctx.done()) return ctx.err();
  Succeed(r);
  TW_TRY(auto stored, SaveOutcome(r));
  // The outcome is on disk before anything tells of it, and before the next job runs.
  TW_CHECK(Repository->Flush(ctx));
  if (saved) saved();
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
    // What became of the job: never asked its authority, asked it and stored a certificate that
    // can be adopted, or asked it to issue and kept the order, whose certificate can be fetched;
    // each is simply queued again.
    bool unasked = BeforeRequest(found.stage);
    bool adoptable = false, resumable = false;
    if (!unasked) {
      auto cert = Repository->GetCertificate(ctx, owner, found.certificate_id);
      if (cert && cert->status != model::kCertificateRevoked) {
        adoptable = adoptableCertificate(*cert, found, found.started_at).has_value();
        resumable = !adoptable && !Artifacts.Root.empty() &&
                    Artifacts.PendingOrderOf(cert->common_name, ArtifactOwnerOf(*cert));
      }
    }
    // Changes the job, unless another task took it up meanwhile; counts it when it could.
    auto take_up =
        [&](const std::function<void(model::Job&)>& change) -> std::optional<model::Job> {
      auto job = Repository->UpdateJob(ctx, owner, found.id, [&](model::Job& j) -> base::Status {
        if (j.status != model::kJobRunning) return base::Error("no longer running");
        change(j);
        return {};
      });
      if (!job) {
        keep(std::move(job).error());
        return std::nullopt;
      }
      ++out.count;
      return *job;
    };
    if (unasked || adoptable || resumable) {
      auto job = take_up([&](model::Job& j) {
        j.status = model::kJobQueued;
        j.stage = std::string(kStageQueued);
        j.progress = 0;
        j.status_message =
            adoptable   ? "Waiting to adopt the certificate issued before the server stopped"
            : resumable ? "Waiting to fetch the certificate of the order placed before the server "
                          "stopped"
                        : WaitingMessage(j);
        // The start time tells the runner to look for the stored certificate.
        if (unasked) j.started_at = base::Time();
        j.updated_at = t;
      });
      if (!job) continue;
      event(ctx, "job.requeued",
            {{"message",
              boost::json::value(
                  adoptable ? "the server stopped after the job's certificate was stored; the job "
                              "adopts it when it runs again"
                  : resumable
                      ? "the server stopped after the job asked its certificate authority to "
                        "issue; the job fetches the certificate of that order when it runs again"
                      : "the server stopped before the job asked its certificate authority; it "
                        "runs again")}},
            *job);
      continue;
    }
    auto job = take_up([&](model::Job& j) {
      j.status = model::kJobFailed;
      j.stage = kStageInterrupted;
      j.error =
          model::JobError{std::string(kCodeInterrupted), std::string(kMessageInterrupted), true};
      j.finished_at = t;
      j.updated_at = t;
    });
    if (!job) continue;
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
