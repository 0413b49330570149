/*
 * Decides which certificates a bulk operation selects and why it may not act on one of them.
 * SelectForBulk filters the list through MatchesBulkSelector and sorts the result;
 * BulkIneligibility then judges a single certificate, running the policy check on a copy altered
 * as the operation would alter it. No stored record is changed here.
 */
#include "src/control/bulk.h"

#include <algorithm>

#include "src/base/strings.h"
#include "src/control/policy.h"

namespace tarnwick::control {
namespace {

// Every wanted entry, trimmed, equals one of `have`, trimmed, without regard to case.
bool containsAll(const std::vector<std::string>& wanted, const std::vector<std::string>& have) {
  // With nothing wanted this is true, so an empty group or tag list restricts nothing.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    const std::string_view want = base::TrimSpace(w);
    return std::any_of(have.begin(), have.end(), [&](const std::string& h) {
      return base::EqualFold(base::TrimSpace(h), want);
    });
  });
}

}  // namespace

bool MatchesBulkSelector(const BulkSelector& sel, const model::Certificate& c) {
  if (!sel.certificate_ids.empty() &&
      std::none_of(sel.certificate_ids.begin(), sel.certificate_ids.end(),
                   [&](const std::string& id) { return base::TrimSpace(id) == c.id; }))
    return false;
  if (!containsAll(sel.groups, c.groups) || !containsAll(sel.tags, c.tags)) return false;
  for (const auto& [key, want] : sel.metadata) {
    auto it = c.metadata.find(key);
    // A wanted " Prod " matches a stored "prod", and a wanted empty value matches a certificate
    // without the key.
    const std::string_view have = it == c.metadata.end() ? "" : std::string_view(it->second);
    if (!base::EqualFold(base::TrimSpace(have), base::TrimSpace(want))) return false;
  }
  return true;
}

std::vector<const model::Certificate*> SelectForBulk(const BulkSelector& sel,
                                                     const std::vector<model::Certificate>& certs) {
  // The pointers refer to elements of `certs`, so that vector must outlive the selection and not
  // be resized meanwhile.
  std::vector<const model::Certificate*> selected;
  for (const auto& c : certs)
    if (MatchesBulkSelector(sel, c)) selected.push_back(&c);
  std::stable_sort(selected.begin(), selected.end(),
                   [](const model::Certificate* a, const model::Certificate* b) {
                     return a->common_name < b->common_name;
                   });
  return selected;
}

std::string BulkIneligibility(const BulkIntent& intent,
                              const std::vector<model::EstatePolicy>& policies,
                              const model::Certificate& c) {
  const bool revoked = c.status == model::kCertificateRevoked;
  const bool inventory_only = c.certificate_path.empty();
  model::Certificate candidate = c;
  bool check_policies = true;
  std::string why;
  if (intent.operation == "renew") {
    if (revoked) why = "certificate is revoked";
    // Later checks overwrite earlier ones: a certificate both revoked and inventory-only reports
    // the inventory-only text.
    if (inventory_only) why = "certificate is inventory-only and has no managed lifecycle";
  } else if (intent.operation == "migrate") {
    if (base::EqualFold(c.provider, intent.target_provider))
      why = "certificate already uses the target CA";
    if (revoked) why = "certificate is revoked";
    if (inventory_only) why = "certificate is inventory-only and has no managed lifecycle";
    // Policies are then judged against the target connector, not the current one.
    candidate.provider = std::string(intent.target_provider);
  } else if (intent.operation == "revoke") {
    if (revoked) why = "certificate is already revoked";
    if (!intent.revocation_supported)
      why = "configured CA does not support revocation for this certificate";
    // A certificate that violates a policy can still be revoked.
    check_policies = false;
  } else if (intent.classes) {
    // RunBulk sets `classes` on every intent, so the operation names have to be tested before this
    // branch.
    candidate.groups = intent.classes->groups;
    candidate.tags = intent.classes->tags;
    candidate.metadata = intent.classes->metadata;
  }
  // A reason found above is returned as it is, without evaluating the policies.
  if (!check_policies || !why.empty()) return why;
  if (auto v = PolicyViolationError(EvaluateEstatePolicies(policies, candidate)); !v)
    return v.error().text();
  return {};
}

}  // namespace tarnwick::control
