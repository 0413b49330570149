// The records of the certificate lifecycle: the certificate inventory, jobs, schedules, the event
// journal, estate policies and their verdicts, with the four enumerations they use.
//
// Each record's member table fixes its JSON form, which is both the control state file's form and
// what the administration API answers: members in the order declared, those marked TW_MO left out
// when empty. Times use base::Time; the zero time stands for "absent" in members left out when
// empty (expires_at, next_renewal_at, started_at, ...).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/time.h"
#include "src/model/issuance.h"

namespace tarnwick::model {

// ---- enumerations (JSON texts) ---------------------------------------------------------------

// DeploymentOwner: who deploys a certificate.
inline constexpr std::string_view kOwnerTarnwick = "tarnwick";
inline constexpr std::string_view kOwnerInternalStaff = "internal_staff";
inline constexpr std::string_view kOwnerExternalVendor = "external_vendor";
inline constexpr std::string_view kOwnerCustomFlow = "custom_flow";
inline constexpr std::string_view kDeploymentOwners[] = {kOwnerTarnwick, kOwnerInternalStaff,
                                                         kOwnerExternalVendor, kOwnerCustomFlow};
bool IsDeploymentOwner(std::string_view v);

// JobStatus: the state of a job.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobNotRequired = "not_required";
inline constexpr std::string_view kJobPendingApproval = "pending_approval";

// CertificateStatus: the lifecycle state of a certificate.
inline constexpr std::string_view kCertificatePending = "pending";
inline constexpr std::string_view kCertificateActive = "active";
inline constexpr std::string_view kCertificateError = "error";
inline constexpr std::string_view kCertificateRevoked = "revoked";

// Frequency: how a schedule repeats.
inline constexpr std::string_view kFrequencyOnce = "once";
inline constexpr std::string_view kFrequencyHourly = "hourly";
inline constexpr std::string_view kFrequencyDaily = "daily";
inline constexpr std::string_view kFrequencyWeekly = "weekly";
inline constexpr std::string_view kFrequencyMonthly = "monthly";
inline constexpr std::string_view kFrequencyCustom = "custom";

// Job operations.
inline constexpr std::string_view kOperationIssue = "issue";
inline constexpr std::string_view kOperationRenew = "renew";
inline constexpr std::string_view kOperationMigrate = "migrate";

// Renewal modes.
inline constexpr std::string_view kRenewalAutomatic = "automatic";
inline constexpr std::string_view kRenewalApproval = "approval";

// Outcomes of the live check.
inline constexpr std::string_view kVerificationVerified = "verified";
inline constexpr std::string_view kVerificationFailed = "failed";

// Id prefixes: ids are prefix + "-" + 24 lower-case hex digits (base::NewID).
inline constexpr std::string_view kCertificateIDPrefix = "cert";
inline constexpr std::string_view kJobIDPrefix = "job";
inline constexpr std::string_view kScheduleIDPrefix = "schedule";
inline constexpr std::string_view kEventIDPrefix = "evt";

// ---- records ---------------------------------------------------------------------------------

// The verdict of one estate policy on one certificate.
struct PolicyCompliance {
  std::string policy_id;
  std::string policy_name;
  bool compliant = false;
  std::vector<std::string> violations;
};
TW_JSON(PolicyCompliance, TW_M(policy_id), TW_M(policy_name), TW_M(compliant), TW_MO(violations))

// One inventory entry.
struct Certificate {
  std::string id;  // "cert-" + 24 hex digits
  std::string owner_id;
  std::string common_name;
  std::vector<std::string> sans;
  std::string provider;
  std::string target;
  std::string platform;  // "linux", "windows" or "auto"
  std::string application;
  std::string deployment_plugin;
  std::string deployment_owner;  // a DeploymentOwner
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  std::string subject_organisation;
  std::string subject_ou;
  std::string subject_locality;
  std::string subject_province;
  std::string subject_country;
  int64_t renewal_before_days = 0;
  std::string renewal_mode;  // "automatic" or "approval"
  int64_t renewal_retry_count = 0;
  int64_t renewal_retry_delay_minutes = 0;
  std::string maintenance_window_start;  // "HH:MM" UTC
  std::string maintenance_window_end;
  std::string status;  // a CertificateStatus
  base::Time expires_at;
  base::Time next_renewal_at;
  std::string certificate_path;
  std::string provider_request_id;
  // The serial number (lower-case hexadecimal) of the certificate at certificate_path and when it
  // was issued; empty for records written before they were kept.
  std::string certificate_serial;
  base::Time issued_at;
  // The certificate last deployed to the target, when the record has one: after a deployment
  // that failed, the target still serves it while certificate_path names the new one, so a
  // revocation must revoke it too. Its file is kept by the artifact store (DeployedCopyPath).
  std::string deployed_certificate_serial;
  std::string deployed_provider_request_id;
  base::Time revoked_at;
  std::string revocation_reason;
  bool revocation_supported = false;
  std::string verification_status;  // "verified" or "failed"
  base::Time verified_at;
  std::string verification_message;
  std::string last_job_id;
  std::string last_error;
  base::Time created_at;
  base::Time updated_at;
  // Filled in by the administration API when it answers; never stored by the control core.
  std::vector<PolicyCompliance> policy_compliance;
};
TW_JSON(Certificate, TW_M(id), TW_M(owner_id), TW_M(common_name), TW_M(sans), TW_M(provider),
        TW_MO(target), TW_MO(platform), TW_MO(application), TW_MO(deployment_plugin),
        TW_M(deployment_owner), TW_MO(groups), TW_MO(tags), TW_MO(metadata),
        TW_MO(subject_organisation), TW_MO(subject_ou), TW_MO(subject_locality),
        TW_MO(subject_province), TW_MO(subject_country), TW_M(renewal_before_days),
        TW_MO(renewal_mode), TW_MO(renewal_retry_count), TW_MO(renewal_retry_delay_minutes),
        TW_MO(maintenance_window_start), TW_MO(maintenance_window_end), TW_M(status),
        TW_MO(expires_at), TW_MO(next_renewal_at), TW_MO(certificate_path),
        TW_MO(provider_request_id), TW_MO(certificate_serial), TW_MO(issued_at),
        TW_MO(deployed_certificate_serial), TW_MO(deployed_provider_request_id), TW_MO(revoked_at),
        TW_MO(revocation_reason), TW_MO(revocation_supported), TW_MO(verification_status),
        TW_MO(verified_at), TW_MO(verification_message), TW_MO(last_job_id), TW_MO(last_error),
        TW_M(created_at), TW_M(updated_at), TW_MO(policy_compliance))

// The failure of a job; all three members are always written.
struct JobError {
  std::string code;
  std::string message;
  bool retryable = false;
};
TW_JSON(JobError, TW_M(code), TW_M(message), TW_M(retryable))

// One issue, renew or migrate run.
struct Job {
  std::string id;  // "job-" + 24 hex digits
  std::string owner_id;
  std::string certificate_id;
  std::string operation;  // "issue", "renew" or "migrate"
  std::string status;     // a JobStatus
  std::string stage;
  int64_t progress = 0;  // percent, 0 to 100
  std::string status_message;
  int64_t retry_attempt = 0;
  std::string target_provider;
  base::Time run_at;
  base::Time started_at;
  base::Time finished_at;
  std::optional<JobError> error;
  std::optional<IssueResult> result;
  base::Time created_at;
  base::Time updated_at;
};
TW_JSON(Job, TW_M(id), TW_M(owner_id), TW_M(certificate_id), TW_M(operation), TW_M(status),
        TW_M(stage), TW_M(progress), TW_MO(status_message), TW_MO(retry_attempt),
        TW_MO(target_provider), TW_M(run_at), TW_MO(started_at), TW_MO(finished_at), TW_MO(error),
        TW_MO(result), TW_M(created_at), TW_M(updated_at))

// One renewal schedule.
struct Schedule {
  std::string id;  // "schedule-" + 24 hex digits
  std::string owner_id;
  std::string certificate_id;
  std::string frequency;  // a Frequency
  int64_t interval_seconds = 0;
  bool enabled = false;
  base::Time next_run_at;
  base::Time last_run_at;
  base::Time created_at;
  base::Time updated_at;
};
TW_JSON(Schedule, TW_M(id), TW_M(owner_id), TW_M(certificate_id), TW_M(frequency),
        TW_MO(interval_seconds), TW_M(enabled), TW_M(next_run_at), TW_MO(last_run_at),
        TW_M(created_at), TW_M(updated_at))

// Free-form event data; its top-level keys are written in byte order.
using EventData = std::map<std::string, boost::json::value>;

// One entry of the event journal.
struct Event {
  std::string id;  // "evt-" + 24 hex digits when the control service writes it
  std::string owner_id;
  std::string type;  // dotted name such as "job.queued"
  std::string certificate_id;
  std::string job_id;
  base::Time at;
  EventData data;
};
TW_JSON(Event, TW_M(id), TW_M(owner_id), TW_M(type), TW_MO(certificate_id), TW_MO(job_id), TW_M(at),
        TW_MO(data))

// One estate policy: selectors (match_*) and the rules selected certificates must meet.
struct EstatePolicy {
  std::string id;
  std::string owner_id;
  std::string name;
  bool enabled = false;
  std::vector<std::string> match_groups;
  std::vector<std::string> match_tags;
  std::map<std::string, std::string> match_metadata;
  std::vector<std::string> allowed_providers;
  std::vector<std::string> allowed_deployment_owners;  // DeploymentOwner values
  bool require_deployment_target = false;
  bool require_automatic_renewal = false;
  int64_t min_renewal_before_days = 0;
  base::Time created_at;
  base::Time updated_at;
};
TW_JSON(EstatePolicy, TW_M(id), TW_M(owner_id), TW_M(name), TW_M(enabled), TW_MO(match_groups),
        TW_MO(match_tags), TW_MO(match_metadata), TW_MO(allowed_providers),
        TW_MO(allowed_deployment_owners), TW_MO(require_deployment_target),
        TW_MO(require_automatic_renewal), TW_MO(min_renewal_before_days), TW_M(created_at),
        TW_M(updated_at))

}  // namespace tarnwick::model
