// The changes that a caller makes to a certificate's settings, its renewal on request and the
// admission of a new certificate: each checked against the estate policies, each change written
// with its journal entry in one durable write.
#include <optional>

#include "src/artifacts/store.h"
#include "src/base/ids.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"
#include "src/control/classification.h"
#include "src/control/policy.h"
#include "src/control/schedule.h"
#include "src/control/service.h"
#include "src/engine/engine.h"

namespace tarnwick::control {
namespace {

// The same text with another kind, for a caller that answers by kind.
base::Error rekinded(const base::Error& e, base::ErrorKind kind) {
  return base::Error(e.text(), kind);
}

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

std::optional<std::string> renewalPolicyProblem(const RenewalPolicyInput& in) {
  if (in.RenewalBeforeDays < 1 || in.RenewalBeforeDays > 3650)
    return "renewal window must be between 1 and 3650 days";
  if (in.RenewalMode != "automatic" && in.RenewalMode != "approval")
    return "renewal mode must be automatic or approval";
  if (in.RenewalRetryCount < 0 || in.RenewalRetryCount > 20)
    return "retry count must be between 0 and 20";
  if (in.RenewalRetryDelayMinutes < 1 || in.RenewalRetryDelayMinutes > 10080)
    return "retry delay must be between 1 and 10080 minutes";
  const bool no_window = in.MaintenanceWindowStart.empty() && in.MaintenanceWindowEnd.empty();
  if (!no_window && !(clockTime(in.MaintenanceWindowStart) && clockTime(in.MaintenanceWindowEnd)))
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
  return RenewalAfterIssuance(issued, c.expires_at, c.renewal_before_days).at;
}

boost::json::array jsonList(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

}  // namespace

void Service::certificateEvent(const base::Context& ctx, const std::string& owner_id,
                               std::string_view id_prefix, std::string type,
                               const std::string& certificate_id, model::EventData data,
                               base::Time at) const {
  model::Event e;
  e.id = base::TimeID(id_prefix, at);
  e.owner_id = owner_id;
  e.type = std::move(type);
  e.certificate_id = certificate_id;
  e.at = at;
  e.data = std::move(data);
  base::Discard(Repository->AppendEvent(ctx, e),
                "the change is saved; its journal entry is a record beside it");
}

base::Status Service::policyGate(const base::Context& ctx, const std::string& owner_id,
                                 const model::Certificate& candidate) const {
  TW_TRY(auto policies, Repository->ListPolicies(ctx, owner_id));
  return PolicyViolationError(EvaluateEstatePolicies(policies, candidate));
}

base::Result<model::Certificate> Service::changeCertificate(
    const base::Context& ctx, const std::string& owner_id, const std::string& certificate_id,
    const std::function<base::Status(model::Certificate&)>& change) const {
  std::optional<base::Error> refused;
  bool found = false;
  auto policies = Repository->ListPolicies(ctx, owner_id);
  auto saved = Repository->UpdateCertificate(
      ctx, owner_id, certificate_id, [&](model::Certificate& c) -> base::Status {
        found = true;
        if (auto st = change(c); !st) {
          refused = rekinded(st.error(), base::ErrorKind::kInvalid);
          return st;
        }
        if (!policies) {
          refused = rekinded(policies.error(), base::ErrorKind::kConflict);
          return policies.error();
        }
        if (auto v = PolicyViolationError(EvaluateEstatePolicies(*policies, c)); !v) {
          refused = rekinded(v.error(), base::ErrorKind::kConflict);
          return v.error();
        }
        c.updated_at = now();
        return {};
      });
  if (!found) return base::NotFound("certificate not found");
  if (refused) return *refused;
  if (!saved) return rekinded(saved.error(), base::ErrorKind::kIO);
  return *saved;
}

base::Result<model::Certificate> Service::ChangeClassification(
    const base::Context& ctx, const std::string& owner_id, const std::string& certificate_id,
    const std::string& actor, const std::vector<std::string>& groups,
    const std::vector<std::string>& tags,
    const std::map<std::string, std::string>& metadata) const {
  auto normal = NormalizeClassification(groups, tags, metadata);
  if (!normal) return rekinded(normal.error(), base::ErrorKind::kInvalid);
  // The record and its journal entry are written together, and undone together when that
  // write fails.
  model::OneWrite together(*Repository);
  TW_TRY(auto saved, changeCertificate(ctx, owner_id, certificate_id, [&](model::Certificate& c) {
           c.groups = normal->groups;
           c.tags = normal->tags;
           c.metadata = normal->metadata;
           return base::Status{};
         }));
  boost::json::object meta;
  for (const auto& [k, v] : normal->metadata) meta[k] = v;
  certificateEvent(ctx, owner_id, "event-classification-" + certificate_id,
                   "certificate.classification.changed", certificate_id,
                   {{"actor", boost::json::string(actor)},
                    {"groups", jsonList(normal->groups)},
                    {"tags", jsonList(normal->tags)},
                    {"metadata", meta}},
                   now());
  if (auto st = together.Commit(ctx); !st) return rekinded(st.error(), base::ErrorKind::kIO);
  return saved;
}

base::Result<model::Certificate> Service::ChangeDeploymentOwner(
    const base::Context& ctx, const std::string& owner_id, const std::string& certificate_id,
    const std::string& actor, const std::string& deployment_owner) const {
  if (!model::IsDeploymentOwner(deployment_owner))
    return base::Invalid("deployment ownership is invalid");
  model::OneWrite together(*Repository);
  TW_TRY(auto saved, changeCertificate(ctx, owner_id, certificate_id, [&](model::Certificate& c) {
           c.deployment_owner = deployment_owner;
           return base::Status{};
         }));
  certificateEvent(ctx, owner_id, "event-ownership-" + certificate_id,
                   "certificate.deployment_owner.changed", certificate_id,
                   {{"deployment_owner", boost::json::string(deployment_owner)},
                    {"actor", boost::json::string(actor)}},
                   now());
  if (auto st = together.Commit(ctx); !st) return rekinded(st.error(), base::ErrorKind::kIO);
  return saved;
}

base::Result<model::Certificate> Service::ChangeRenewalPolicy(const base::Context& ctx,
                                                              const std::string& owner_id,
                                                              const std::string& certificate_id,
                                                              const std::string& actor,
                                                              const RenewalPolicyInput& in) const {
  // A record that does not know when its certificate was issued takes it from the file, read
  // before the record is locked for the change.
  std::string path;
  base::Time file_issued_at;
  if (auto stored = Repository->GetCertificate(ctx, owner_id, certificate_id);
      stored && stored->issued_at.IsZero() && !stored->certificate_path.empty()) {
    if (auto held = artifacts::ReadCertificate(stored->certificate_path)) {
      path = stored->certificate_path;
      file_issued_at = held->leaf.NotBefore;
    }
  }
  // The certificate, its renewal schedule, re-armed at the new renewal time, and the journal
  // entry are written together, and undone together when that write fails: a change answered
  // as failed is neither kept nor written later.
  model::OneWrite together(*Repository);
  // The certificate is looked up before the settings are checked.
  TW_TRY(
      auto saved,
      changeCertificate(ctx, owner_id, certificate_id, [&](model::Certificate& c) -> base::Status {
        if (auto problem = renewalPolicyProblem(in)) return base::Invalid(*problem);
        c.renewal_before_days = in.RenewalBeforeDays;
        c.renewal_mode = in.RenewalMode;
        c.renewal_retry_count = in.RenewalRetryCount;
        c.renewal_retry_delay_minutes = in.RenewalRetryDelayMinutes;
        c.maintenance_window_start = in.MaintenanceWindowStart;
        c.maintenance_window_end = in.MaintenanceWindowEnd;
        if (!c.expires_at.IsZero())
          c.next_renewal_at = renewalAfterPolicy(
              c, c.certificate_path == path ? file_issued_at : base::Time(), now());
        return {};
      }));
  // A schedule that cannot be armed here is armed by the control loop, which re-arms every
  // certificate whose renewal time is set but not armed; the change itself stands.
  if (!saved.expires_at.IsZero())
    base::Discard(
        RearmRenewalSchedule(ctx, saved),
        "the control loop arms every certificate whose renewal time is set but not armed");
  certificateEvent(ctx, owner_id, "event-renewal-policy-" + certificate_id,
                   "certificate.renewal_policy.changed", certificate_id,
                   {{"actor", boost::json::string(actor)},
                    {"mode", boost::json::string(in.RenewalMode)},
                    {"renewal_before_days", in.RenewalBeforeDays}},
                   now());
  if (auto st = together.Commit(ctx); !st) return rekinded(st.error(), base::ErrorKind::kIO);
  return saved;
}

base::Result<model::Job> Service::RequestRenewal(const base::Context& ctx,
                                                 const std::string& owner_id,
                                                 const std::string& certificate_id) const {
  auto cert = Repository->GetCertificate(ctx, owner_id, certificate_id);
  if (!cert) return base::NotFound("certificate not found");
  if (auto gate = policyGate(ctx, owner_id, *cert); !gate)
    return rekinded(gate.error(), base::ErrorKind::kConflict);
  auto job = Queue(ctx, owner_id, certificate_id, std::string(model::kOperationRenew));
  if (!job && !IsStorageFailure(job.error()))
    return rekinded(job.error(), base::ErrorKind::kInvalid);
  return job;
}

std::variant<model::Certificate, AdmissionRefusal> Service::AdmitCertificate(
    const base::Context& ctx, CreateCertificateInput in,
    const CertificateOrganisation* organisation, const TargetLookup& targets) const {
  auto refuse = [](AdmissionRefusal::Kind kind, std::string_view code, std::string message) {
    return AdmissionRefusal{kind, std::string(code), std::move(message)};
  };
  constexpr auto kRequest = AdmissionRefusal::kRequest;
  // The connector name is stored with the certificate and used as a key and in files, reports
  // and mails: it keeps to the characters of a connector name.
  if (auto problem = base::ConnectorNameProblem("provider", in.Provider))
    return refuse(kRequest, "certificate_invalid", *problem);

  const std::string target(base::TrimSpace(in.Target));
  if (target.empty()) {
    in.Platform.clear();
    in.Application.clear();
    in.DeploymentPlugin.clear();
  } else {
    auto found = targets(target);
    if (!found) {
      if (found.error().kind() == base::ErrorKind::kUnavailable)
        return refuse(AdmissionRefusal::kUnavailable, "targets_unavailable", found.error().text());
      return refuse(kRequest, "target_invalid", found.error().text());
    }
    // A deployment plugin runs only on a target whose application is "custom": one asked for on
    // another target is refused, never dropped.
    if (found->Application != "custom" &&
        (!in.DeploymentPlugin.empty() || in.Application == "custom")) {
      const std::string asked = !in.DeploymentPlugin.empty()
                                    ? "the deployment plugin " + base::GoQuote(in.DeploymentPlugin)
                                    : std::string("the application \"custom\"");
      return refuse(kRequest, "target_invalid",
                    "deployment target " + base::GoQuote(found->ID) + " runs the application " +
                        base::GoQuote(found->Application) + ", not \"custom\"; " + asked +
                        " needs a target whose application is \"custom\"");
    }
    in.Target = found->ID;
    in.Platform = found->Platform;
    in.Application = found->Application;
  }

  if (!organisation)
    return refuse(AdmissionRefusal::kConflict, "organisation_profile_required",
                  "organisation profile is missing");
  const auto& domains = organisation->MasterDomains;
  // The refusals name the master domain as the console shows it: the Organisation page's
  // "Organisation domain", which an administrator saves there.
  const std::string where = R"("Organisation domain" on the Organisation page)";
  if (domains.size() != 1)
    return refuse(kRequest, "domain_not_approved",
                  "certificate names must belong to the organisation's master domain, and " +
                      std::string(domains.empty() ? "none is set" : "it has several") +
                      ": an administrator saves one as its " + where);
  const std::string domain = base::GoQuote(domains[0]);
  if (!base::withinMasterDomain(in.CommonName, domains))
    return refuse(kRequest, "domain_not_approved",
                  "certificate names must belong to the organisation's master domain " + domain +
                      ", its " + where);
  for (const auto& san : in.SANs)
    if (!base::withinMasterDomain(san, domains))
      return refuse(kRequest, "domain_not_approved",
                    "every SAN must belong to the organisation's master domain " + domain +
                        ", its " + where + ": " + base::GoQuote(san) + " does not");
  // Names must be DNS names by the engine's own rule before anything is stored, so text that
  // only fails at issuance never reaches reports, exports or the console.
  if (!engine::ValidDNSName(in.CommonName))
    return refuse(kRequest, "certificate_invalid", "common_name must be a valid DNS name");
  for (const auto& san : in.SANs)
    if (!engine::ValidDNSName(base::TrimSpace(san)))
      return refuse(kRequest, "certificate_invalid", "invalid SAN " + base::GoQuote(san));

  in.SubjectOrganisation = organisation->Name;
  in.SubjectOU = organisation->OrganisationalUnit;
  in.SubjectLocality = organisation->Locality;
  in.SubjectProvince = organisation->Province;
  in.SubjectCountry = organisation->Country;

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
          ? defaultDeploymentOwner(in.Application, in.DeploymentPlugin, in.Target)
          : in.DeploymentOwner;
  candidate.groups = in.Groups;
  candidate.tags = in.Tags;
  candidate.metadata = in.Metadata;
  if (auto normal = NormalizeClassification(in.Groups, in.Tags, in.Metadata)) {
    candidate.groups = normal->groups;
    candidate.tags = normal->tags;
    candidate.metadata = normal->metadata;
  }
  candidate.renewal_before_days = in.RenewalBeforeDays == 0 ? 30 : in.RenewalBeforeDays;
  candidate.renewal_mode = in.RenewalMode.empty() ? "automatic" : in.RenewalMode;
  if (auto gate = policyGate(ctx, in.OwnerID, candidate); !gate)
    return refuse(AdmissionRefusal::kConflict, "policy_violation", gate.error().text());

  // A plugin that the deployment could not run is refused now, before a job orders (and at a
  // commercial CA pays for) a certificate that can never be deployed.
  if (in.Application == "custom" && !in.DeploymentPlugin.empty() && Plugins) {
    if (auto usable = Plugins->CheckPlugin(in.DeploymentPlugin); !usable)
      return refuse(kRequest, "certificate_invalid", usable.error().text());
  }

  auto created = CreateCertificate(ctx, in);
  if (!created) {
    if (IsStorageFailure(created.error()))
      return refuse(AdmissionRefusal::kStorage, "certificate_save_failed", created.error().text());
    return refuse(kRequest, "certificate_invalid", created.error().text());
  }
  return std::move(*created);
}

}  // namespace tarnwick::control
