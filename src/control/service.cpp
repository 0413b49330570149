/*
 * Validates and stores new certificates, and queues the issue, renew and migration jobs that a
 * runner carries out later. CreateCertificate settles its defaults and checks before its single
 * write, so a refused input leaves nothing stored. Queue and QueueMigration first read the
 * certificate, make their own checks and set what distinguishes the job; QueueStep::Store then
 * fills in the rest and commits it. Refused input keeps its own error kind, while a failed write
 * goes through StorageFailure, which lets callers tell the two apart. The methods change no member
 * of Service; what lasts goes to Repository.
 */
#include "src/control/service.h"

#include <algorithm>

#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/control/classification.h"
#include "src/control/policy.h"
#include "src/control/schedule.h"

namespace tarnwick::control {
namespace {

// Compared exactly, so "Nginx" is refused. The list is consulted only for a certificate with a
// target, and "custom" is the one entry that also needs a plugin name.
constexpr std::string_view kApplications[] = {"nginx",  "apache", "iis",       "papercut",
                                              "moodle", "iwmc",   "launchpad", "custom"};

// Exact, case-sensitive match; an empty value matches only if the set lists it.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

std::string newID(std::string_view prefix) { return base::NewID(prefix); }

// Kind and whole text must both match: other conflicts, such as queueing for a revoked
// certificate, share the kind. A refusal has to use these constants unaltered to be recognised
// here.
bool IsCertificateBusy(const base::Error& e) {
  return e.is(base::ErrorKind::kConflict) &&
         (e.text() == kMessageJobRunning || e.text() == kMessageRevocationUnderWay);
}

// The cause is rebuilt from its text alone, so its original kind is dropped and cannot reach the
// caller.
base::Error StorageFailure(const base::Error& e) {
  return base::wrap(std::string(kMessageNotWritten), base::Error(e.text(), base::ErrorKind::kIO));
}

// Looks at the outermost message, since the cause's text varies from failure to failure. Wrapping
// a StorageFailure once more would hide it from this test.
bool IsStorageFailure(const base::Error& e) { return e.message() == kMessageNotWritten; }

base::Time Service::now() const { return base::NowFrom(Now.get()); }

// Owner, certificate and job ids are copied from `job`, so those must be set before the call, as
// QueueStep::Store does.
void Service::event(const base::Context& ctx, std::string_view type, model::EventData data,
                    const model::Job& job) const {
  model::Event e;
  e.id = newID(model::kEventIDPrefix);
  e.owner_id = job.owner_id;
  e.certificate_id = job.certificate_id;
  e.job_id = job.id;
  e.type = std::string(type);
  e.at = now();
  e.data = std::move(data);
  // The journal never fails the caller and nobody is told an entry is saved, so it is written
  // with the next durable change rather than costing a rewrite of its own; inside a OneWrite or
  // a WriteBatch, with the change that it records.
  model::DeferredWrites deferred;
  // `deferred` has to be alive during this call, because its scope is what marks the append as
  // deferrable.
  base::Discard(Repository->AppendEvent(ctx, e),
                "the change is saved; its journal entry is a record beside it");
}

// A plain field-by-field copy: a new certificate field that deployment needs must be added here
// too, or the request goes out without it.
DeploymentRequest deploymentRequestFor(const model::Certificate& c) {
  DeploymentRequest r;
  r.Target = c.target;
  r.Platform = c.platform;
  r.Application = c.application;
  r.Plugin = c.deployment_plugin;
  r.CommonName = c.common_name;
  r.SANs = c.sans;
  r.SubjectOrganisation = c.subject_organisation;
  r.SubjectOU = c.subject_ou;
  r.SubjectLocality = c.subject_locality;
  r.SubjectProvince = c.subject_province;
  r.SubjectCountry = c.subject_country;
  return r;
}

base::Result<model::Certificate> Service::CreateCertificate(
    const base::Context& ctx, const CreateCertificateInput& in) const {
  if (in.OwnerID.empty() || in.CommonName.empty() || in.Provider.empty())
    return base::Invalid("owner_id, common_name and provider are required");

  // 0 counts as "not given" and becomes 30 before the range check, so 0 is accepted while -1 and
  // 3651 are refused.
  int64_t before = in.RenewalBeforeDays == 0 ? 30 : in.RenewalBeforeDays;
  if (before < 1 || before > 3650)
    return base::Invalid("renewal_before_days must be between 1 and 3650");

  // Trimmed before it is compared and stored: " approval " is kept as "approval", and blanks alone
  // give the automatic mode. Case still matters.
  std::string mode(base::TrimSpace(in.RenewalMode));
  if (mode.empty()) mode = model::kRenewalAutomatic;
  if (mode != model::kRenewalAutomatic && mode != model::kRenewalApproval)
    return base::Invalid("renewal_mode must be automatic or approval");

  // The default is applied first here too: an input of 0 is stored as 3, so the stored count lies
  // between 1 and 20.
  int64_t retries = in.RenewalRetryCount == 0 ? 3 : in.RenewalRetryCount;
  if (retries < 0 || retries > 20)
    return base::Invalid("renewal_retry_count must be between 0 and 20");

  // The upper limit of 10080 minutes is seven days (7 * 24 * 60).
  int64_t delay = in.RenewalRetryDelayMinutes == 0 ? 60 : in.RenewalRetryDelayMinutes;
  if (delay < 1 || delay > 10080)
    return base::Invalid("renewal_retry_delay_minutes must be between 1 and 10080");

  // Both window strings are stored below exactly as given, so they have to pass here.
  TW_CHECK(validateMaintenanceWindow(in.MaintenanceWindowStart, in.MaintenanceWindowEnd));

  // One reading of the clock serves both timestamps, which makes created_at and updated_at equal
  // on a new record.
  base::Time t = now();

  // Without a target these checks are skipped, and platform, application and plugin are stored as
  // they came.
  if (!in.Target.empty()) {
    if (!OneOf(in.Platform, {"linux", "windows", "auto"}))
      return base::Invalid("platform must be linux, windows or auto");
    if (std::find(std::begin(kApplications), std::end(kApplications), in.Application) ==
        std::end(kApplications))
      return base::Invalid("a supported application is required for deployment");
    if (in.Application == "custom" && in.DeploymentPlugin.empty())
      return base::Invalid("deployment_plugin is required for a custom application");
  }

  // An owner that was given wins; only an empty one is derived from application, plugin and
  // target. The check that follows covers both cases.
  std::string owner = in.DeploymentOwner;
  if (owner.empty()) owner = defaultDeploymentOwner(in.Application, in.DeploymentPlugin, in.Target);
  if (!model::IsDeploymentOwner(owner))
    return base::Invalid(
        "deployment_owner must be tarnwick, internal_staff, external_vendor or custom_flow");

  // The last check before the record is built. The groups, tags and metadata stored are the
  // normalised ones from `cls`, not those of the input.
  TW_TRY(auto cls, NormalizeClassification(in.Groups, in.Tags, in.Metadata));

  model::Certificate c;
  c.id = newID(model::kCertificateIDPrefix);
  c.owner_id = in.OwnerID;
  c.common_name = in.CommonName;
  c.sans = in.SANs;
  c.provider = in.Provider;
  c.target = in.Target;
  c.platform = in.Platform;
  c.application = in.Application;
  c.deployment_plugin = in.DeploymentPlugin;
  c.deployment_owner = owner;
  c.groups = std::move(cls.groups);
  c.tags = std::move(cls.tags);
  c.metadata = std::move(cls.metadata);
  c.subject_organisation = in.SubjectOrganisation;
  c.subject_ou = in.SubjectOU;
  c.subject_locality = in.SubjectLocality;
  c.subject_province = in.SubjectProvince;
  c.subject_country = in.SubjectCountry;
  c.renewal_before_days = before;
  c.renewal_mode = mode;
  c.renewal_retry_count = retries;
  c.renewal_retry_delay_minutes = delay;
  c.maintenance_window_start = in.MaintenanceWindowStart;
  c.maintenance_window_end = in.MaintenanceWindowEnd;
  c.status = model::kCertificatePending;
  c.created_at = t;
  c.updated_at = t;
  // Whatever the repository reports here is passed on as a failed save, because the input has
  // already been accepted.
  if (auto saved = Repository->CreateCertificate(ctx, c); !saved)
    return StorageFailure(saved.error());
  return c;
}

namespace {

// The steps that Queue and QueueMigration share once their checks passed: store the job, point
// the certificate at it and write the journal entry.
struct QueueStep {
  // Holds references only, so a QueueStep must not outlive the call that makes it; both callers
  // use it as a temporary within one statement.
  const Service& svc;
  const base::Context& ctx;

  // The caller sets operation, status message and, for a migration, the target provider. Ids,
  // status, stage, progress and times are overwritten here, whatever the caller put in them.
  base::Result<model::Job> Store(model::Job job, const model::Certificate& cert, base::Time run_at,
                                 std::string_view event_type, model::EventData data) {
    base::Time t = svc.now();
    job.id = newID(model::kJobIDPrefix);
    job.owner_id = cert.owner_id;
    job.certificate_id = cert.id;
    job.status = model::kJobQueued;
    job.stage = kStageQueued;
    job.progress = 0;
    // A zero time becomes `t`, making the job due at once; any other time is kept, even one in the
    // past.
    job.run_at = run_at.IsZero() ? t : run_at;
    job.created_at = t;
    job.updated_at = t;
    // The job, the certificate's pointer to it and the journal entry are one write: the caller
    // is answered once all three are on disk, and a crash leaves all or none of them.
    model::OneWrite together(*svc.Repository);
    if (auto made = svc.Repository->CreateJob(ctx, job); !made) return StorageFailure(made.error());
    // Only the pointer to the newest job changes, so another task's edit of the certificate
    // made meanwhile is kept. A failure here does not undo the job.
    base::Discard(
        svc.Repository->UpdateCertificate(ctx, cert.owner_id, cert.id,
                                          [&](model::Certificate& c) -> base::Status {
                                            // Edits the stored record handed in by the repository,
                                            // not `cert`, which was read earlier and may be out of
                                            // date.
                                            c.last_job_id = job.id;
                                            c.updated_at = t;
                                            return {};
                                          }),
        "only the pointer to the newest job changes; a failure here does not undo the job");
    // Must stay between the creation of `together` and its commit, so that the entry joins that
    // write.
    svc.event(ctx, event_type, std::move(data), job);
    // Until this succeeds the job is not reported as queued; a failed commit gives the caller an
    // error in place of the job.
    if (auto st = together.Commit(ctx); !st) return StorageFailure(st.error());
    return job;
  }
};

}  // namespace

base::Result<model::Job> Service::Queue(const base::Context& ctx, const std::string& owner_id,
                                        const std::string& certificate_id,
                                        const std::string& operation, base::Time run_at) const {
  // The lookup comes first, so an unknown certificate is reported before a wrong operation.
  TW_TRY(auto cert, Repository->GetCertificate(ctx, owner_id, certificate_id));
  if (operation != model::kOperationIssue && operation != model::kOperationRenew)
    return base::Invalid("operation must be issue or renew");
  // Judges the certificate as just read. One revoked after this point is caught by the runner when
  // the job's turn comes.
  if (cert.status == model::kCertificateRevoked)
    return base::Error(std::string(kMessageRevokedQueue), base::ErrorKind::kConflict);
  model::Job job;
  job.operation = operation;
  job.status_message = "Waiting to run";
  return QueueStep{*this, ctx}.Store(std::move(job), cert, run_at, "job.queued", {});
}

base::Result<model::Job> Service::QueueMigration(const base::Context& ctx,
                                                 const std::string& owner_id,
                                                 const std::string& certificate_id,
                                                 const std::string& target_provider,
                                                 base::Time run_at) const {
  TW_TRY(auto cert, Repository->GetCertificate(ctx, owner_id, certificate_id));
  std::string target(base::TrimSpace(target_provider));
  if (target.empty()) return base::Invalid("target provider is required");
  // Compared after trimming and without regard to case: for a certificate at "internal", a target
  // of " Internal " is refused as no move at all.
  if (base::EqualFold(target, cert.provider))
    return base::Invalid("target provider must differ from the current provider");
  if (cert.status == model::kCertificateRevoked)
    return base::Error("revoked certificates cannot be migrated", base::ErrorKind::kConflict);
  model::Job job;
  // Only the job records the new provider; queueing leaves the certificate's own provider as it
  // is.
  job.operation = model::kOperationMigrate;
  job.status_message = "Waiting to migrate certificate authority";
  job.target_provider = target;
  // Keeps both ends of the move in the journal, with the old provider taken from the certificate
  // as it was when the job was queued.
  model::EventData data{{"from_provider", boost::json::value(cert.provider)},
                        {"to_provider", boost::json::value(target)}};
  return QueueStep{*this, ctx}.Store(std::move(job), cert, run_at, "migration.queued",
                                     std::move(data));
}

}  // namespace tarnwick::control
