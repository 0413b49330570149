#include "src/httpapi/overview.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/control/policy.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {

namespace {

struct OverviewMetrics {
  int64_t certificates = 0;
  int64_t expiring_30_days = 0;
  int64_t expiring_7_days = 0;
  int64_t failed_jobs = 0;
  int64_t awaiting_approval = 0;
  int64_t verification_failed = 0;
  int64_t non_compliant = 0;
  int64_t unmanaged_discovered = 0;
  int64_t vendors = 0;
};
TW_JSON(OverviewMetrics, TW_M(certificates), TW_M(expiring_30_days), TW_M(expiring_7_days),
        TW_M(failed_jobs), TW_M(awaiting_approval), TW_M(verification_failed), TW_M(non_compliant),
        TW_M(unmanaged_discovered), TW_M(vendors));

struct Overview {
  OverviewMetrics metrics;
  std::vector<model::Certificate> certificates;
  std::vector<identity::RequestRecord> vendor_renewals;
  std::map<std::string, int64_t> deployment_ownership;
  std::map<std::string, int64_t> target_health;
  std::map<std::string, int64_t> ca_usage;
};
TW_JSON(Overview, TW_M(metrics), TW_M(certificates), TW_M(vendor_renewals),
        TW_M(deployment_ownership), TW_M(target_health), TW_M(ca_usage));

// Certificates with an expiry first, earliest first; those without one last.
bool expiresEarlier(const model::Certificate& a, const model::Certificate& b) {
  if (a.expires_at.IsZero() != b.expires_at.IsZero()) return b.expires_at.IsZero();
  return a.expires_at < b.expires_at;
}

}  // namespace

void adminOverview(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  const std::string& org = who.organisation_id;
  Overview out;
  for (std::string_view owner : model::kDeploymentOwners)
    out.deployment_ownership[std::string(owner)] = 0;
  out.target_health = {{"failed", 0}, {"healthy", 0}, {"unchecked", 0}};

  // A source that is absent or fails counts as empty.
  std::vector<model::Job> jobs;
  std::vector<model::EstatePolicy> policies;
  if (s.ControlRepository) {
    if (auto certs = s.ControlRepository->ListCertificates({}, org))
      out.certificates = std::move(*certs);
    if (auto listed = s.ControlRepository->ListJobs({}, org)) jobs = std::move(*listed);
    if (auto listed = s.ControlRepository->ListPolicies({}, org)) policies = std::move(*listed);
  }
  std::sort(out.certificates.begin(), out.certificates.end(), expiresEarlier);

  const base::Time now = s.sessionNow();
  const base::Time in30 = now.AddDays(30);
  const base::Time in7 = now.AddDays(7);
  OverviewMetrics& m = out.metrics;
  for (auto& c : out.certificates) {
    if (c.deployment_owner.empty())
      c.deployment_owner = control::defaultDeploymentOwner(c.application, c.deployment_plugin, c.target);
    c.policy_compliance = control::EvaluateEstatePolicies(policies, c);
    ++out.deployment_ownership[c.deployment_owner];
    ++out.ca_usage[c.provider];
    ++m.certificates;
    if (!c.expires_at.IsZero() && c.expires_at.After(now) && c.expires_at.Before(in30)) {
      ++m.expiring_30_days;
      if (c.expires_at.Before(in7)) ++m.expiring_7_days;
    }
    if (c.verification_status == "failed") ++m.verification_failed;
    if (std::any_of(c.policy_compliance.begin(), c.policy_compliance.end(),
                    [](const model::PolicyCompliance& p) { return !p.compliant; }))
      ++m.non_compliant;
    if (c.provider == "discovered" || c.provider == "imported") ++m.unmanaged_discovered;
  }
  for (const auto& j : jobs) {
    if (j.status == model::kJobFailed) ++m.failed_jobs;
    if (j.status == model::kJobPendingApproval) ++m.awaiting_approval;
  }

  auto state = s.Store->Snapshot();
  for (const auto& r : state->requests)
    if (r.organisation_id == org && r.expires_at) out.vendor_renewals.push_back(r);
  std::stable_sort(out.vendor_renewals.begin(), out.vendor_renewals.end(),
                   [](const identity::RequestRecord& a, const identity::RequestRecord& b) {
                     return *a.expires_at < *b.expires_at;
                   });
  std::set<std::string> known, vendors;
  for (const auto& v : state->vendors) known.insert(v.id);
  for (const auto& a : state->assignments)
    if (a.organisation_id == org && known.contains(a.vendor_id)) vendors.insert(a.vendor_id);
  m.vendors = static_cast<int64_t>(vendors.size());

  if (s.Targets) {
    if (auto targets = s.Targets->List(org)) {
      for (const auto& t : *targets) {
        const bool counted = t.health_status == "failed" || t.health_status == "healthy";
        ++out.target_health[counted ? t.health_status : "unchecked"];
      }
    }
  }
  writeJSON(resp, 200, out);
}

}  // namespace tarnwick::httpapi
