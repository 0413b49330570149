// The certificate lifecycle service: creates certificate, job and schedule records, runs jobs
// (issuance, deployment, live check, bookkeeping, failure mails and retries), turns due schedules
// into renewal jobs and revokes certificates.
//
// Service is a plain record: it has no constructor and no state beyond its fields, its
// operations never change it, and it takes no lock. The start-up builds one and shares it between
// the control loop and the HTTP handlers; every repository operation is atomic by itself, and
// where a sequence of them could lose another task's change the service writes through the
// repository's atomic single-record updates instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/artifacts/store.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/ca/provider.h"
#include "src/control/collaborators.h"
#include "src/model/issuance.h"
#include "src/model/records.h"
#include "src/model/repository.h"

namespace tarnwick::control {

// ---- inputs ----------------------------------------------------------------------------------

// The input of CreateCertificate. The administration API decodes it from JSON and fills the
// five subject fields itself (they are never read from JSON).
struct CreateCertificateInput {
  std::string OwnerID;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string Provider;
  std::string Target;
  std::string Platform;
  std::string Application;
  std::string DeploymentPlugin;
  std::string DeploymentOwner;
  std::vector<std::string> Groups;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Metadata;
  std::string SubjectOrganisation;
  std::string SubjectOU;
  std::string SubjectLocality;
  std::string SubjectProvince;
  std::string SubjectCountry;
  int64_t RenewalBeforeDays = 0;         // 0 means 30
  std::string RenewalMode;               // empty means "automatic"
  int64_t RenewalRetryCount = 0;         // 0 means 3
  int64_t RenewalRetryDelayMinutes = 0;  // 0 means 60
  std::string MaintenanceWindowStart;    // "HH:MM" UTC
  std::string MaintenanceWindowEnd;
};
TW_JSON(CreateCertificateInput, base::json::M("owner_id", &Self::OwnerID),
        base::json::M("common_name", &Self::CommonName), base::json::M("sans", &Self::SANs),
        base::json::M("provider", &Self::Provider),
        base::json::M("target", &Self::Target, base::json::kOmitEmpty),
        base::json::M("platform", &Self::Platform, base::json::kOmitEmpty),
        base::json::M("application", &Self::Application, base::json::kOmitEmpty),
        base::json::M("deployment_plugin", &Self::DeploymentPlugin, base::json::kOmitEmpty),
        base::json::M("deployment_owner", &Self::DeploymentOwner, base::json::kOmitEmpty),
        base::json::M("groups", &Self::Groups, base::json::kOmitEmpty),
        base::json::M("tags", &Self::Tags, base::json::kOmitEmpty),
        base::json::M("metadata", &Self::Metadata, base::json::kOmitEmpty),
        base::json::M("renewal_before_days", &Self::RenewalBeforeDays, base::json::kOmitEmpty),
        base::json::M("renewal_mode", &Self::RenewalMode, base::json::kOmitEmpty),
        base::json::M("renewal_retry_count", &Self::RenewalRetryCount, base::json::kOmitEmpty),
        base::json::M("renewal_retry_delay_minutes", &Self::RenewalRetryDelayMinutes,
                      base::json::kOmitEmpty),
        base::json::M("maintenance_window_start", &Self::MaintenanceWindowStart,
                      base::json::kOmitEmpty),
        base::json::M("maintenance_window_end", &Self::MaintenanceWindowEnd,
                      base::json::kOmitEmpty))

// The renewal settings that ChangeRenewalPolicy sets, all of them at once.
struct RenewalPolicyInput {
  int64_t RenewalBeforeDays = 0;
  std::string RenewalMode;
  int64_t RenewalRetryCount = 0;
  int64_t RenewalRetryDelayMinutes = 0;
  std::string MaintenanceWindowStart;
  std::string MaintenanceWindowEnd;
};
TW_JSON(RenewalPolicyInput, base::json::M("renewal_before_days", &Self::RenewalBeforeDays),
        base::json::M("renewal_mode", &Self::RenewalMode),
        base::json::M("renewal_retry_count", &Self::RenewalRetryCount),
        base::json::M("renewal_retry_delay_minutes", &Self::RenewalRetryDelayMinutes),
        base::json::M("maintenance_window_start", &Self::MaintenanceWindowStart),
        base::json::M("maintenance_window_end", &Self::MaintenanceWindowEnd))

// The input of CreateSchedule.
struct CreateScheduleInput {
  std::string OwnerID;
  std::string CertificateID;
  std::string Frequency;
  int64_t IntervalSeconds = 0;
  base::Time FirstRunAt;  // zero means now
};
TW_JSON(CreateScheduleInput, base::json::M("owner_id", &Self::OwnerID),
        base::json::M("certificate_id", &Self::CertificateID),
        base::json::M("frequency", &Self::Frequency),
        base::json::M("interval_seconds", &Self::IntervalSeconds, base::json::kOmitEmpty),
        base::json::M("first_run_at", &Self::FirstRunAt))

// The result of a control-loop pass: how many schedules or jobs were handled, and the failure
// (if any) that the pass met.
struct PassOutcome {
  int count = 0;
  base::Status error{};
};

// ---- texts -----------------------------------------------------------------------------------

// Job stages and messages set by the service itself.
inline constexpr std::string_view kStageQueued = "queued";
inline constexpr std::string_view kStageRetryScheduled = "retry_scheduled";
inline constexpr std::string_view kStageAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kStageWaitingMaintenance = "waiting_maintenance_window";
inline constexpr std::string_view kStageCompleted = "completed";
inline constexpr std::string_view kStageValidating = "validating";
inline constexpr std::string_view kStageVerifyingLive = "verifying_live_certificate";
// The issuance is done and the deployment of its certificate follows.
inline constexpr std::string_view kStageDeploying = "deploying";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageCSRFailed = "csr_preparation_failed";
inline constexpr std::string_view kStageDeploymentFailed = "deployment_failed";
inline constexpr std::string_view kStageVerificationFailed = "verification_failed";
inline constexpr std::string_view kStageSchedulingFailed = "scheduling_failed";
// A job that was running when the server stopped (see RecoverInterruptedJobs).
inline constexpr std::string_view kStageInterrupted = "interrupted";
// A job whose certificate is or became revoked (see the runner).
inline constexpr std::string_view kStageRevoked = "certificate_revoked";

// Error codes of a failed job.
inline constexpr std::string_view kCodeCSRFailed = "csr_preparation_failed";
inline constexpr std::string_view kCodeIssuanceFailed = "issuance_failed";
inline constexpr std::string_view kCodeDeploymentUnavailable = "deployment_unavailable";
inline constexpr std::string_view kCodeDeploymentFailed = "deployment_failed";
inline constexpr std::string_view kCodeVerificationFailed = "verification_failed";
inline constexpr std::string_view kCodeSchedulingFailed = "scheduling_failed";
inline constexpr std::string_view kCodeInterrupted = "interrupted";
inline constexpr std::string_view kCodeCertificateRevoked = "certificate_revoked";
inline constexpr std::string_view kCodeCertificateMissing = "certificate_not_found";

inline constexpr std::string_view kMessageRevokedQueue =
    "revoked certificates cannot be issued or renewed";
inline constexpr std::string_view kMessageInterrupted =
    "job was interrupted because the server stopped while it was running";
inline constexpr std::string_view kMessageRevokedBeforeRun =
    "certificate is revoked; the job was not run";
inline constexpr std::string_view kMessageRevokedDuringRun =
    "certificate was revoked while the job was running";
// The status message of a job that took the certificate its cut-off issuance had stored.
inline constexpr std::string_view kMessageAdopted =
    "Adopted the certificate that was issued and stored before the server stopped; the "
    "certificate authority was not asked again";
inline constexpr std::string_view kMessageCertificateMissing =
    "the job's certificate no longer exists; the job was not run";
// Refusals of a revocation while the certificate is busy (kind kConflict).
inline constexpr std::string_view kMessageJobRunning =
    "a job of this certificate is running; revoke the certificate when the job has ended";
inline constexpr std::string_view kMessageRevocationUnderWay =
    "a revocation of this certificate is already under way";

// ---- the admission of a new certificate -----------------------------------------------------

// What a new certificate takes from its organisation's profile: the master domains its names
// must lie under, and the five subject fields.
struct CertificateOrganisation {
  std::vector<std::string> MasterDomains;
  std::string Name;
  std::string OrganisationalUnit;
  std::string Locality;
  std::string Province;
  std::string Country;
};

// A deployment target as the target store holds it.
struct CertificateTarget {
  std::string ID;
  std::string Platform;
  std::string Application;
};

// The target of the caller's organisation with the id given. Errors: kind kUnavailable when
// there is no target store; otherwise the store's refusal.
using TargetLookup = std::function<base::Result<CertificateTarget>(const std::string& id)>;

// Why AdmitCertificate refused a certificate: `code` names the refusal for the caller, `kind`
// says whose fault it is (the request; a conflict with the organisation or the estate policies;
// a store that is not there; a write the disk refused).
struct AdmissionRefusal {
  enum Kind { kRequest, kConflict, kUnavailable, kStorage } kind = kRequest;
  std::string code;
  std::string message;
};

// ---- the service -----------------------------------------------------------------------------

struct Service {
  // The control store; always present.
  std::shared_ptr<model::Repository> Repository;
  // The issuance engine; always present in the server.
  std::shared_ptr<control::Issuer> Issuer;
  // The revocation at the certificate authority (in the server, the engine); absent means
  // certificates cannot be revoked through the service.
  std::shared_ptr<control::CertificateRevoker> Revoker;
  // The deployment adapter; absent when deployment is disabled.
  std::shared_ptr<control::Deployer> Deployer;
  // The key and CSR preparation on the target (in the server, the deployment adapter); absent
  // when deployment is disabled.
  std::shared_ptr<control::CSRPreparer> Preparer;
  // The check of a custom deployment plugin that a new certificate names (in the server, the
  // deployment adapter's, or the installed plugins' when deployment is disabled); absent means
  // the plugin is not checked.
  std::shared_ptr<const control::PluginChecker> Plugins;
  // The live check; always present in the server.
  std::shared_ptr<control::DeploymentVerifier> Verifier;
  // The notification service; absent when notifications are disabled.
  std::shared_ptr<control::Notifier> Notifier;
  // Whether job failures are mailed.
  bool NotifyJobFailures = false;
  // The clock; null means the system clock.
  std::shared_ptr<const base::Clock> Now;
  // Where the engine keeps issued certificates, read to adopt a certificate that an issuance
  // cut off by a stop of the server had already stored. An empty root adopts nothing.
  artifacts::Store Artifacts;

  // -- certificates and the job queue --

  // Checks the input (in a fixed order, the first failure ends the call), applies the defaults
  // and stores a new "pending" certificate.
  base::Result<model::Certificate> CreateCertificate(const base::Context& ctx,
                                                     const CreateCertificateInput& in) const;
  // Queues an "issue" or "renew" job; a zero run time means now.
  base::Result<model::Job> Queue(const base::Context& ctx, const std::string& owner_id,
                                 const std::string& certificate_id, const std::string& operation,
                                 base::Time run_at = {}) const;
  // Queues a move to another connector; a zero run time means now.
  base::Result<model::Job> QueueMigration(const base::Context& ctx, const std::string& owner_id,
                                          const std::string& certificate_id,
                                          const std::string& target_provider,
                                          base::Time run_at = {}) const;

  // -- a caller's actions on certificates (certificate_actions.cpp) --
  //
  // Their errors say by kind how the caller is answered: kNotFound, no such certificate
  // ("certificate not found"); kInvalid, the request is refused (the refusal's text); kConflict,
  // the certificate as it would be stored breaks an estate policy, or the policies could not be
  // read (that text); kIO, the change could not be written (the repository's text, or a
  // StorageFailure where noted), and nothing of it is kept. Each change of a certificate is
  // checked against the policies under the repository's lock and written with its journal
  // entry, naming `actor`, in one durable write.

  // Sets the certificate's groups, tags and metadata, normalised first (a refusal of those
  // comes before the certificate is looked up).
  base::Result<model::Certificate> ChangeClassification(
      const base::Context& ctx, const std::string& owner_id, const std::string& certificate_id,
      const std::string& actor, const std::vector<std::string>& groups,
      const std::vector<std::string>& tags,
      const std::map<std::string, std::string>& metadata) const;
  // Sets who deploys the certificate ("deployment ownership is invalid" for an unknown owner,
  // before the certificate is looked up).
  base::Result<model::Certificate> ChangeDeploymentOwner(const base::Context& ctx,
                                                         const std::string& owner_id,
                                                         const std::string& certificate_id,
                                                         const std::string& actor,
                                                         const std::string& deployment_owner) const;
  // Sets the renewal settings (checked once the certificate is found) and, for a certificate
  // that has expiry, its next renewal time by the runner's rule (from when it was issued, taken
  // from its certificate file for a record that does not know), re-arming its renewal schedule
  // there in the same write.
  base::Result<model::Certificate> ChangeRenewalPolicy(const base::Context& ctx,
                                                       const std::string& owner_id,
                                                       const std::string& certificate_id,
                                                       const std::string& actor,
                                                       const RenewalPolicyInput& in) const;
  // Queues a renewal of a certificate that satisfies the estate policies; a refused write is a
  // StorageFailure, any other refusal of Queue kind kInvalid.
  base::Result<model::Job> RequestRenewal(const base::Context& ctx, const std::string& owner_id,
                                          const std::string& certificate_id) const;
  // CreateCertificate for a caller in the organisation `in.OwnerID`, in this order (the first
  // refusal ends the call): the connector name; the deployment target, looked up by `targets` and
  // taken as the target store holds it (a custom deployment plugin only on a target whose
  // application is "custom"; no target clears platform, application and plugin); the
  // organisation's profile (`organisation`, null when it has none), whose one master domain every
  // name must lie under and which fills the subject; the names as DNS names; then the
  // certificate as it would be stored (defaults and normalised classification applied) against
  // the estate policies, a custom application's plugin against the plugin check, and
  // CreateCertificate's own checks.
  std::variant<model::Certificate, AdmissionRefusal> AdmitCertificate(
      const base::Context& ctx, CreateCertificateInput in,
      const CertificateOrganisation* organisation, const TargetLookup& targets) const;
  // Appends one journal entry of a caller's action about a certificate (`certificate_id` may be
  // empty), its id made of `id_prefix` and the time `at`; failures are dropped.
  void certificateEvent(const base::Context& ctx, const std::string& owner_id,
                        std::string_view id_prefix, std::string type,
                        const std::string& certificate_id, model::EventData data,
                        base::Time at) const;

  // -- schedules and automatic renewal --

  base::Result<model::Schedule> CreateSchedule(const base::Context& ctx,
                                               const CreateScheduleInput& in) const;
  // Turns at most `limit` due schedules (of all organisations) into renewal jobs. A schedule
  // that fails is recorded in the journal ("schedule.failed") and the pass goes on with the
  // next; one whose renewal can never be queued (certificate gone or revoked) or whose next run
  // cannot be computed (unknown frequency, custom interval too short) is disabled, so it never
  // queues a renewal per pass for ever. First, certificates whose renewal time is set but not
  // armed (a final save after a success failed) get their one-shot schedule back, with the
  // journal entry "schedule.repaired". `count` is the number handled completely; `error` the
  // first failure met.
  PassOutcome ProcessSchedules(const base::Context& ctx, int limit) const;
  // Runs at most `limit` due jobs one after another, each judged (maintenance and renewal window,
  // a revocation under way) when the pass reaches it. A job whose certificate no longer exists
  // is failed for good (not retryable, journal entry "job.failed"), so it leaves the queue
  // instead of taking a place among the earliest due jobs at every pass. Each job's start is on
  // disk before its certificate authority is asked, and its outcome before it is announced and
  // before the next job runs. A pass whose context ends (the server stops) reaches no further
  // job: those stay queued as they are, and so does the job under way when it had not yet asked
  // its authority. A pass whose start write the disk refuses runs nothing further. Once `drain`
  // is requested the pass reaches no further job but lets the job under way end as usual.
  PassOutcome RunDueWithPolicy(const base::Context& ctx, int limit,
                               std::stop_token drain = {}) const;
  // Arms the certificate's renewal schedule (as after an issuance) at its `next_renewal_at`, after
  // its renewal settings moved that time; nothing for a certificate without one or a revoked one.
  base::Status RearmRenewalSchedule(const base::Context& ctx, const model::Certificate& cert) const;
  // Makes the oldest renewal of the certificate that waits for approval queued.
  base::Result<model::Job> ApprovePendingRenewal(const base::Context& ctx,
                                                 const std::string& owner_id,
                                                 const std::string& certificate_id) const;

  // -- revocation --

  // Refused with kMessageJobRunning while a job of the certificate runs (IsCertificateBusy).
  base::Result<model::Certificate> RevokeCertificate(const base::Context& ctx,
                                                     const std::string& owner_id,
                                                     const std::string& certificate_id,
                                                     const std::string& reason,
                                                     const std::string& message) const;

  // -- start-up --

  // Jobs are run only by this process's control loop, so at start-up a job that is still
  // "running" was cut off when the process ended (the settings endpoints restart the server on
  // purpose). Each such job, of every organisation, is taken up again:
  //  - one that never reached its issuance (its certificate authority was not asked) is queued
  //    again as it was, without a failure or a mail (journal entry "job.requeued");
  //  - one whose new certificate already reached the artifact store (it matches the stored key
  //    and was stored after the job started) is queued again to adopt that certificate instead
  //    of ordering another (the runner writes "job.certificate_adopted" when it does);
  //  - any other is marked "failed" at stage "interrupted" with the retryable error code
  //    "interrupted", its certificate shows the error (unless it was revoked), and the failure
  //    goes the normal way: journal entry "job.failed", the failure mail, and a retry job for a
  //    renewal within its limits.
  // Must run before the control loop starts. Returns how many jobs were taken up; the error is
  // the first failure met (the others are still tried).
  PassOutcome RecoverInterruptedJobs(const base::Context& ctx) const;

  // -- internals (public for the package's own tests) --

  // Carries one due job from start to end (start, then proceed); `job` is changed in place. Sets
  // `store_refused` when the job's start could not be written (the job is queued again as it
  // was): the pass should run nothing further.
  base::Status run(const base::Context& ctx, model::Job& job, bool* store_refused = nullptr) const;
  // The run up to the job's start: a job that ends before (certificate gone or revoked, not
  // yet within its maintenance or renewal window) gives false, a started one true.
  base::Result<bool> start(const base::Context& ctx, model::Job& job) const;
  // The rest of the run of a started job: the issuance and everything after it. `before` is the
  // job as it was queued; `saved` is called once the outcome is on disk, before it is announced.
  base::Status proceed(const base::Context& ctx, model::Job& job, const model::Job& before,
                       const std::function<void()>& saved, bool* store_refused) const;
  // ProcessSchedules without its final write.
  void processSchedules(const base::Context& ctx, int limit, PassOutcome& out) const;
  // Gives certificates whose renewal time is set but not armed their one-shot schedule back.
  void repairRenewalSchedules(const base::Context& ctx, int limit) const;
  // Arms the one-shot renewal schedule of a certificate.
  base::Status ensureRenewalSchedule(const base::Context& ctx, const model::Certificate& cert,
                                     base::Time renewal_at) const;
  // The service's clock in UTC.
  base::Time now() const;
  // Applies `change` (its refusal kind kInvalid) to the stored certificate under the
  // repository's lock, checks the changed copy against the estate policies and stores it; the
  // errors are those of the caller's actions above.
  base::Result<model::Certificate> changeCertificate(
      const base::Context& ctx, const std::string& owner_id, const std::string& certificate_id,
      const std::function<base::Status(model::Certificate&)>& change) const;
  // Whether `candidate` satisfies the estate policies of `owner_id` (their violation, or the
  // failure to read them).
  base::Status policyGate(const base::Context& ctx, const std::string& owner_id,
                          const model::Certificate& candidate) const;
  // Appends one journal entry for the job; failures are dropped.
  void event(const base::Context& ctx, std::string_view type, model::EventData data,
             const model::Job& job) const;
  // The failure mail of a job (when there is a notifier and job-failure mails are on).
  void notifyFailure(const model::Certificate& cert, const model::Job& job,
                     const std::string& failure_text) const;
  // The certificate that an issuance of `job`, started at `since`, left in the artifact store
  // before it was cut off: the certificate file of the record's common name, stored after
  // `since`, for the private key stored beside it, covering the common name and not expired;
  // as the issuance's result. Nothing when there is none.
  std::optional<model::IssueResult> adoptableCertificate(const model::Certificate& cert,
                                                         const model::Job& job,
                                                         base::Time since) const;
  // Queues the retry of a failed renewal when its error is retryable and attempts remain.
  void queueRetry(const base::Context& ctx, const model::Job& failed,
                  const model::Certificate& cert) const;
};

// Whether a revocation was refused because a job or another revocation of the certificate was
// under way; trying again later can succeed.
bool IsCertificateBusy(const base::Error& e);

// A change that the control repository could not write, as the service hands it on:
// kMessageNotWritten and the repository's text, with kind kIO whatever the system's own error was
// (a removed state directory reads as "not found", a read-only one as "permission"), so that a
// caller answers it as a failed save and never as a refusal of its input or a missing record.
inline constexpr std::string_view kMessageNotWritten = "the control state could not be written";
base::Error StorageFailure(const base::Error& e);
// Whether `e` is a StorageFailure.
bool IsStorageFailure(const base::Error& e);

// Identifiers: prefix, "-" and 24 lower-case hexadecimal digits from the secure random source.
std::string newID(std::string_view prefix);

// The DeploymentRequest of a certificate (paths left empty).
DeploymentRequest deploymentRequestFor(const model::Certificate& cert);

}  // namespace tarnwick::control
