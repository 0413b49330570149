#include "src/httpapi/certificates.h"

#include <algorithm>
#include <map>

#include "src/artifacts/store.h"
#include "src/base/strings.h"
#include "src/control/classification.h"
#include "src/control/policy.h"
#include "src/control/schedule.h"
#include "src/control/service.h"
#include "src/deployment/ansible.h"
#include "src/engine/engine.h"
#include "src/httpapi/organisation.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kActionPrefix = "/api/admin/certificates/";

struct JobList {
  std::vector<model::Job> jobs;
};
TW_JSON(JobList, TW_M(jobs));

struct ScheduleList {
  std::vector<model::Schedule> schedules;
};
TW_JSON(ScheduleList, TW_M(schedules));

struct ClassificationBody {
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};
TW_JSON(ClassificationBody, TW_M(groups), TW_M(tags), TW_M(metadata));

struct OwnershipBody {
  std::string deployment_owner;
};
TW_JSON(OwnershipBody, TW_M(deployment_owner));

struct PolicyBody {
  int64_t renewal_before_days = 0;
  std::string renewal_mode;
  int64_t renewal_retry_count = 0;
  int64_t renewal_retry_delay_minutes = 0;
  std::string maintenance_window_start;
  std::string maintenance_window_end;
};
TW_JSON(PolicyBody, TW_M(renewal_before_days), TW_M(renewal_mode), TW_M(renewal_retry_count),
        TW_M(renewal_retry_delay_minutes), TW_M(maintenance_window_start),
        TW_M(maintenance_window_end));

struct RevokeBody {
  std::string reason;
  std::string message;
};
TW_JSON(RevokeBody, TW_M(reason), TW_M(message));

constexpr std::string_view kRevocationReasons[] = {
    "unspecified", "key_compromise", "affiliation_changed", "superseded", "cessation_of_operation"};

// The deployment target a certificate names, as the target store holds it.
struct ResolvedTarget {
  std::string id, platform, application;
};

// Errors: kind kUnavailable without a target store; otherwise the store's refusal.
base::Result<ResolvedTarget> resolveTarget(const Server& s, const std::string& organisation_id,
                                           const std::string& id) {
  if (!s.Targets)
    return base::Error("deployment target management is unavailable",
                       base::ErrorKind::kUnavailable);
  TW_TRY(auto target, s.Targets->Get(organisation_id, id));
  return ResolvedTarget{target.id, target.platform, target.application};
}

bool requireOperatorRole(Response& resp, const identity::Identity& who) {
  return requireOperator(resp, who, "operator_required", "operator access required");
}

// The journal stamp: UTC year, month, day, "T", hours, minutes, seconds, "." and nanoseconds.
std::string stamp(base::Time t) { return identity::newStoreID("", t).substr(1); }

// A 24-hour time "H:MM" or "HH:MM" (hour 0 to 23, minute 00 to 59), nothing else.
bool clockTime(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3)
    return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != colon && (t[i] < '0' || t[i] > '9')) return false;
  const int hour = std::stoi(std::string(t.substr(0, colon)));
  const int minute = std::stoi(std::string(t.substr(colon + 1)));
  return hour <= 23 && minute <= 59;
}

void appendEvent(const Server& s, const identity::Identity& who, std::string id, std::string type,
                 const std::string& certificate_id, model::EventData data) {
  model::Event e;
  e.id = std::move(id);
  e.owner_id = who.organisation_id;
  e.type = std::move(type);
  e.certificate_id = certificate_id;
  e.at = s.sessionNow();
  e.data = std::move(data);
  base::Discard(s.ControlRepository->AppendEvent({}, e), "the change is saved; its journal entry is a record beside it");
}

boost::json::array jsonList(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

// A certificate action's changes (the record, what follows from it, its journal entry), kept
// apart until Commit writes them to the control state in one durable write; when that write
// fails they are all undone, and Commit answers the failure with `save_code`.
class ActionWrite {
 public:
  explicit ActionWrite(const Server& s) : batch_(*s.ControlRepository) {}
  bool Commit(Request& req, Response& resp, std::string_view save_code) {
    auto committed = batch_.Commit(req.context());
    if (committed) return true;
    writeError(resp, 500, save_code, committed.error().text());
    return false;
  }

 private:
  model::OneWrite batch_;
};

// The outcome of one read-change-write of a certificate: the refusal the change met, if any.
struct ChangeOutcome {
  int status = 0;
  std::string code, message;
};

// Applies `change` to the stored certificate under the repository's lock, runs the policy gate
// on the changed copy and saves it; answers the refusal or failure itself. `save_code` is the
// action's code for a failed save.
std::optional<model::Certificate> changeCertificate(
    const Server& s, Response& resp, const identity::Identity& who, const std::string& id,
    std::string_view save_code,
    const std::function<std::optional<ChangeOutcome>(model::Certificate&)>& change) {
  std::optional<ChangeOutcome> refused;
  bool found = false;
  auto policies = s.ControlRepository->ListPolicies({}, who.organisation_id);
  auto saved = s.ControlRepository->UpdateCertificate(
      {}, who.organisation_id, id, [&](model::Certificate& c) -> base::Status {
        found = true;
        if (auto r = change(c)) {
          refused = *r;
          return base::Error(r->message);
        }
        if (!policies) {
          refused = ChangeOutcome{409, "policy_violation", policies.error().text()};
          return policies.error();
        }
        if (auto v = control::PolicyViolationError(control::EvaluateEstatePolicies(*policies, c));
            !v) {
          refused = ChangeOutcome{409, "policy_violation", v.error().text()};
          return v.error();
        }
        c.updated_at = s.sessionNow();
        return {};
      });
  if (!found) {
    writeError(resp, 404, "certificate_not_found", "certificate not found");
    return std::nullopt;
  }
  if (refused) {
    writeError(resp, refused->status, refused->code, refused->message);
    return std::nullopt;
  }
  if (!saved) {
    writeError(resp, 500, save_code, saved.error().text());
    return std::nullopt;
  }
  return *saved;
}

void classificationAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  ClassificationBody in;
  if (!decodeBody(req, resp, in, {.limit = 32768, .message = "invalid classification request"}))
    return;
  auto normal = control::NormalizeClassification(in.groups, in.tags, in.metadata);
  if (!normal) return writeError(resp, 400, "classification_invalid", normal.error().text());
  ActionWrite together(s);
  auto saved = changeCertificate(s, resp, who, id, "classification_save_failed",
                                 [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
                                   c.groups = normal->groups;
                                   c.tags = normal->tags;
                                   c.metadata = normal->metadata;
                                   return std::nullopt;
                                 });
  if (!saved) return;
  boost::json::object metadata;
  for (const auto& [k, v] : normal->metadata) metadata[k] = v;
  appendEvent(s, who, "event-classification-" + id + "-" + stamp(s.sessionNow()),
              "certificate.classification.changed", id,
              {{"actor", boost::json::string(who.email)},
               {"groups", jsonList(normal->groups)},
               {"tags", jsonList(normal->tags)},
               {"metadata", metadata}});
  if (!together.Commit(req, resp, "classification_save_failed")) return;
  writeJSON(resp, 200, *saved);
}

void ownershipAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                     const std::string& id) {
  OwnershipBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid ownership request"})) return;
  if (!model::IsDeploymentOwner(in.deployment_owner))
    return writeError(resp, 400, "ownership_invalid", "deployment ownership is invalid");
  ActionWrite together(s);
  auto saved = changeCertificate(s, resp, who, id, "ownership_save_failed",
                                 [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
                                   c.deployment_owner = in.deployment_owner;
                                   return std::nullopt;
                                 });
  if (!saved) return;
  appendEvent(s, who, "event-ownership-" + id + "-" + stamp(s.sessionNow()),
              "certificate.deployment_owner.changed", id,
              {{"deployment_owner", boost::json::string(in.deployment_owner)},
               {"actor", boost::json::string(who.email)}});
  if (!together.Commit(req, resp, "ownership_save_failed")) return;
  writeJSON(resp, 200, *saved);
}

std::optional<std::string> renewalPolicyProblem(const PolicyBody& in) {
  if (in.renewal_before_days < 1 || in.renewal_before_days > 3650)
    return "renewal window must be between 1 and 3650 days";
  if (in.renewal_mode != "automatic" && in.renewal_mode != "approval")
    return "renewal mode must be automatic or approval";
  if (in.renewal_retry_count < 0 || in.renewal_retry_count > 20)
    return "retry count must be between 0 and 20";
  if (in.renewal_retry_delay_minutes < 1 || in.renewal_retry_delay_minutes > 10080)
    return "retry delay must be between 1 and 10080 minutes";
  const bool no_window = in.maintenance_window_start.empty() && in.maintenance_window_end.empty();
  if (!no_window &&
      !(clockTime(in.maintenance_window_start) && clockTime(in.maintenance_window_end)))
    return "maintenance window must contain start and end in HH:MM UTC";
  return std::nullopt;
}

// When a certificate issued at `issued_at` (unknown for records written before it was kept: then
// the start of its certificate's validity, else now) is renewed under `lead`: the runner's rule,
// so that a lead as long as the validity does not make the certificate due at once.
base::Time renewalAfterPolicy(const model::Certificate& c, base::Time file_issued_at,
                              base::Time now) {
  base::Time issued = c.issued_at;
  if (issued.IsZero()) issued = file_issued_at;
  if (issued.IsZero()) issued = now;
  return control::RenewalAfterIssuance(issued, c.expires_at, c.renewal_before_days).at;
}

void renewalPolicyAction(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who, const std::string& id) {
  PolicyBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid renewal policy request"}))
    return;
  // A record that does not know when its certificate was issued takes it from the file, read
  // before the record is locked for the change.
  std::string path;
  base::Time file_issued_at;
  if (auto stored = s.ControlRepository->GetCertificate({}, who.organisation_id, id);
      stored && stored->issued_at.IsZero() && !stored->certificate_path.empty()) {
    if (auto held = artifacts::ReadCertificate(stored->certificate_path)) {
      path = stored->certificate_path;
      file_issued_at = held->leaf.NotBefore;
    }
  }
  // The certificate, its renewal schedule, re-armed at the new renewal time, and the journal
  // entry are written together, and undone together when that write fails: a change answered
  // as failed is neither kept nor written later.
  ActionWrite together(s);
  // The certificate is looked up before the settings are checked.
  auto saved = changeCertificate(
      s, resp, who, id, "renewal_policy_save_failed",
      [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
        if (auto problem = renewalPolicyProblem(in))
          return ChangeOutcome{400, "renewal_policy_invalid", *problem};
        c.renewal_before_days = in.renewal_before_days;
        c.renewal_mode = in.renewal_mode;
        c.renewal_retry_count = in.renewal_retry_count;
        c.renewal_retry_delay_minutes = in.renewal_retry_delay_minutes;
        c.maintenance_window_start = in.maintenance_window_start;
        c.maintenance_window_end = in.maintenance_window_end;
        if (!c.expires_at.IsZero())
          c.next_renewal_at = renewalAfterPolicy(
              c, c.certificate_path == path ? file_issued_at : base::Time(), s.sessionNow());
        return std::nullopt;
      });
  if (!saved) return;
  // A schedule that cannot be armed here is armed by the control loop, which re-arms every
  // certificate whose renewal time is set but not armed; the change itself stands.
  if (!saved->expires_at.IsZero()) base::Discard(s.Control->RearmRenewalSchedule(req.context(), *saved), "the control loop arms every certificate whose renewal time is set but not armed");
  appendEvent(s, who, "event-renewal-policy-" + id + "-" + stamp(s.sessionNow()),
              "certificate.renewal_policy.changed", id,
              {{"actor", boost::json::string(who.email)},
               {"mode", boost::json::string(in.renewal_mode)},
               {"renewal_before_days", in.renewal_before_days}});
  if (!together.Commit(req, resp, "renewal_policy_save_failed")) return;
  writeJSON(resp, 200, *saved);
}

void approveRenewalAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  auto job = s.Control->ApprovePendingRenewal(req.context(), who.organisation_id, id);
  if (!job) return writeError(resp, 400, "renewal_approval_failed", job.error().text());
  writeJSON(resp, 202, *job);
}

void revokeAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                  const std::string& id) {
  RevokeBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid revocation request"})) return;
  if (std::find(std::begin(kRevocationReasons), std::end(kRevocationReasons), in.reason) ==
      std::end(kRevocationReasons))
    return writeError(resp, 400, "revocation_reason_invalid", "select a valid revocation reason");
  auto revoked =
      s.Control->RevokeCertificate(req.context(), who.organisation_id, id, in.reason, in.message);
  if (!revoked) {
    // A job of the certificate is running: the caller can try again once it has ended.
    if (control::IsCertificateBusy(revoked.error()))
      return writeError(resp, 409, "certificate_busy", revoked.error().text());
    return writeError(resp, 400, "revocation_failed", revoked.error().text());
  }
  writeJSON(resp, 200, *revoked);
}

void renewAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                 const std::string& id) {
  auto cert = s.ControlRepository->GetCertificate({}, who.organisation_id, id);
  if (!cert) return writeError(resp, 404, "certificate_not_found", "certificate not found");
  if (auto gate = policyCheck(s, who.organisation_id, *cert); !gate)
    return writeError(resp, 409, "policy_violation", gate.error().text());
  auto job = s.Control->Queue(req.context(), who.organisation_id, id, "renew");
  if (!job) return writeError(resp, 400, "queue_failed", job.error().text());
  writeJSON(resp, 202, *job);
}

}  // namespace

bool requireControl(const Server& s, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return false;
  if (!s.Control || !s.ControlRepository) {
    writeError(resp, 503, "control_unavailable", "certificate control plane is unavailable");
    return false;
  }
  return true;
}

base::Status policyCheck(const Server& s, const std::string& owner_id,
                         const model::Certificate& candidate) {
  TW_TRY(auto policies, s.ControlRepository->ListPolicies({}, owner_id));
  return control::PolicyViolationError(control::EvaluateEstatePolicies(policies, candidate));
}

namespace {

// What the connector configured under a provider name says about revocation.
std::pair<bool, bool> askConnector(const Server& s, std::string_view provider) {
  auto it = s.Providers.find(std::string(provider));
  if (it == s.Providers.end()) return {false, false};
  return {true, ca::OffersRevocation(it->second.get())};
}

}  // namespace

void listCertificates(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto view = s.ControlRepository->ViewCertificates({}, who.organisation_id);
  if (!view) return writeError(resp, 500, "storage_error", view.error().text());
  auto answer = s.CertificateRows->Make(*view, who.organisation_id, [&](std::string_view provider) {
    return askConnector(s, provider);
  });
  resp.status = 200;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetBodyPieces(answer->pieces, answer);
}

void createCertificate(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  control::CreateCertificateInput in;
  if (!decodeBody(req, resp, in)) return;
  in.OwnerID = who.organisation_id;
  // The connector name is stored with the certificate and used as a key and in files, reports
  // and mails: it keeps to the characters of a connector name.
  if (auto problem = base::ConnectorNameProblem("provider", in.Provider))
    return writeError(resp, 400, "certificate_invalid", *problem);

  const std::string target(base::TrimSpace(in.Target));
  if (target.empty()) {
    in.Platform.clear();
    in.Application.clear();
    in.DeploymentPlugin.clear();
  } else {
    auto found = resolveTarget(s, who.organisation_id, target);
    if (!found) {
      const bool unavailable = found.error().kind() == base::ErrorKind::kUnavailable;
      return writeError(resp, unavailable ? 503 : 400,
                        unavailable ? "targets_unavailable" : "target_invalid",
                        found.error().text());
    }
    // A deployment plugin runs only on a target whose application is "custom": one asked for on
    // another target is refused, never dropped.
    if (found->application != "custom" &&
        (!in.DeploymentPlugin.empty() || in.Application == "custom")) {
      const std::string asked = !in.DeploymentPlugin.empty()
                                    ? "the deployment plugin " + base::GoQuote(in.DeploymentPlugin)
                                    : std::string("the application \"custom\"");
      return writeError(resp, 400, "target_invalid",
                        "deployment target " + base::GoQuote(found->id) + " runs the application " +
                            base::GoQuote(found->application) + ", not \"custom\"; " + asked +
                            " needs a target whose application is \"custom\"");
    }
    in.Target = found->id;
    in.Platform = found->platform;
    in.Application = found->application;
  }

  auto snapshot = s.Store->Snapshot();
  const identity::Organisation* org = nullptr;
  for (const auto& o : snapshot->organisations)
    if (o.id == who.organisation_id) org = &o;
  if (!org)
    return writeError(resp, 409, "organisation_profile_required",
                      "organisation profile is missing");
  // The refusals name the master domain as the console shows it: the Organisation page's
  // "Organisation domain", which an administrator saves there.
  const std::string where = R"("Organisation domain" on the Organisation page)";
  if (org->master_domains.size() != 1)
    return writeError(
        resp, 400, "domain_not_approved",
        "certificate names must belong to the organisation's master domain, and " +
            std::string(org->master_domains.empty() ? "none is set" : "it has several") +
            ": an administrator saves one as its " + where);
  const std::string domain = base::GoQuote(org->master_domains[0]);
  if (!withinMasterDomain(in.CommonName, org->master_domains))
    return writeError(resp, 400, "domain_not_approved",
                      "certificate names must belong to the organisation's master domain " +
                          domain + ", its " + where);
  for (const auto& san : in.SANs)
    if (!withinMasterDomain(san, org->master_domains))
      return writeError(resp, 400, "domain_not_approved",
                        "every SAN must belong to the organisation's master domain " + domain +
                            ", its " + where + ": " + base::GoQuote(san) + " does not");
  // Names must be DNS names by the engine's own rule before anything is stored, so text that
  // only fails at issuance never reaches reports, exports or the console.
  if (!engine::ValidDNSName(in.CommonName))
    return writeError(resp, 400, "certificate_invalid", "common_name must be a valid DNS name");
  for (const auto& san : in.SANs)
    if (!engine::ValidDNSName(base::TrimSpace(san)))
      return writeError(resp, 400, "certificate_invalid", "invalid SAN " + base::GoQuote(san));

  in.SubjectOrganisation = org->name;
  in.SubjectOU = org->organisational_unit;
  in.SubjectLocality = org->locality;
  in.SubjectProvince = org->province;
  in.SubjectCountry = org->country;

  model::Certificate candidate;
  candidate.owner_id = in.OwnerID;
  candidate.common_name = in.CommonName;
  candidate.sans = in.SANs;
  candidate.provider = in.Provider;
  candidate.target = in.Target;
  candidate.platform = in.Platform;
  candidate.application = in.Application;
  candidate.deployment_plugin = in.DeploymentPlugin;
  candidate.deployment_owner =
      in.DeploymentOwner.empty()
          ? control::defaultDeploymentOwner(in.Application, in.DeploymentPlugin, in.Target)
          : in.DeploymentOwner;
  candidate.groups = in.Groups;
  candidate.tags = in.Tags;
  candidate.metadata = in.Metadata;
  if (auto normal = control::NormalizeClassification(in.Groups, in.Tags, in.Metadata)) {
    candidate.groups = normal->groups;
    candidate.tags = normal->tags;
    candidate.metadata = normal->metadata;
  }
  candidate.renewal_before_days = in.RenewalBeforeDays == 0 ? 30 : in.RenewalBeforeDays;
  candidate.renewal_mode = in.RenewalMode.empty() ? "automatic" : in.RenewalMode;
  if (auto gate = policyCheck(s, who.organisation_id, candidate); !gate)
    return writeError(resp, 409, "policy_violation", gate.error().text());

  // A plugin that the deployment could not run is refused now, before a job orders (and at a
  // commercial CA pays for) a certificate that can never be deployed.
  if (in.Application == "custom" && !in.DeploymentPlugin.empty()) {
    auto* ansible = s.Control->Deployer
                        ? dynamic_cast<const deployment::Ansible*>(s.Control->Deployer.get())
                        : nullptr;
    const std::string root =
        ansible ? ansible->EffectivePluginRoot() : deployment::InstalledPluginRoot();
    if (auto usable = deployment::CheckPlugin(root, in.DeploymentPlugin); !usable)
      return writeError(resp, 400, "certificate_invalid", usable.error().text());
  }

  auto created = s.Control->CreateCertificate(req.context(), in);
  if (!created) return writeError(resp, 400, "certificate_invalid", created.error().text());
  writeJSON(resp, 201, *created);
}

void certificateAction(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  auto path =
      splitAction(req, resp, kActionPrefix,
                  {"classification", "ownership", "policy", "approve-renewal", "revoke", "renew"});
  if (!path) return;
  const std::string& id = path->id;
  const std::string& action = path->action;
  if (action == "classification") return classificationAction(s, req, resp, who, id);
  if (action == "ownership") return ownershipAction(s, req, resp, who, id);
  if (action == "policy") return renewalPolicyAction(s, req, resp, who, id);
  if (action == "approve-renewal") return approveRenewalAction(s, req, resp, who, id);
  if (action == "revoke") return revokeAction(s, req, resp, who, id);
  renewAction(s, req, resp, who, id);
}

void listJobs(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto jobs = s.ControlRepository->ListJobs({}, who.organisation_id);
  if (!jobs) return writeError(resp, 500, "storage_error", jobs.error().text());
  writeJSON(resp, 200, JobList{std::move(*jobs)});
}

void listSchedules(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto schedules = s.ControlRepository->ListSchedules({}, who.organisation_id);
  if (!schedules) return writeError(resp, 500, "storage_error", schedules.error().text());
  writeJSON(resp, 200, ScheduleList{std::move(*schedules)});
}

void createSchedule(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  control::CreateScheduleInput in;
  if (!decodeBody(req, resp, in)) return;
  in.OwnerID = who.organisation_id;
  auto created = s.Control->CreateSchedule(req.context(), in);
  if (!created) {
    // A schedule that the disk refused to store is no fault of the request.
    if (control::IsStorageFailure(created.error()))
      return writeError(resp, 500, "schedule_save_failed", created.error().text());
    return writeError(resp, 400, "schedule_invalid", created.error().text());
  }
  writeJSON(resp, 201, *created);
}

}  // namespace tarnwick::httpapi
