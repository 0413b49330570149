/*
 * Judges a certificate against estate policies in two steps kept apart: whether a policy selects
 * the certificate, then which of its requirements the certificate breaks. Selection and list
 * checks compare strings exactly, so they rely on the trimming that NormalizeEstatePolicy does
 * beforehand. EvaluateEstatePolicies filters by selection and builds one verdict per selected
 * policy, in which the violation bits become texts. PolicyViolationError then folds the failed
 * verdicts into a single conflict error, or success when none failed.
 */
#include "src/control/policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/base/strings.h"
#include "src/control/classification.h"

namespace tarnwick::control {
namespace {

// std::unique drops only neighbouring repeats, so the sort has to come first.
void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool Contains(const std::vector<std::string>& v, std::string_view x) {
  return std::ranges::find(v, x) != v.end();
}

}  // namespace

base::Result<model::EstatePolicy> NormalizeEstatePolicy(model::EstatePolicy policy) {
  policy.name = std::string(base::TrimSpace(policy.name));
  if (policy.name.empty()) return base::Invalid("policy name is required");

  // The policy is the function's own copy, so a refusal here or below leaves the caller's policy
  // as it was.
  TW_TRY(auto selectors,
         NormalizeClassification(policy.match_groups, policy.match_tags, policy.match_metadata));
  policy.match_groups = std::move(selectors.groups);
  policy.match_tags = std::move(selectors.tags);
  policy.match_metadata = std::move(selectors.metadata);

  std::vector<std::string> providers;
  for (const auto& p : policy.allowed_providers) {
    std::string_view v = base::TrimSpace(p);
    if (!v.empty()) providers.emplace_back(v);
  }
  SortUnique(providers);
  // A list that held only blanks is now empty, which PolicyViolations reads as no restriction on
  // providers.
  policy.allowed_providers = std::move(providers);

  // Owners are not trimmed as providers are, so " tarnwick" is refused. Checking before the sort
  // names the first bad owner in the caller's order.
  for (const auto& owner : policy.allowed_deployment_owners) {
    if (!model::IsDeploymentOwner(owner))
      return base::Invalid("invalid deployment owner " + base::GoQuote(owner));
  }
  SortUnique(policy.allowed_deployment_owners);

  if (policy.min_renewal_before_days < 0 ||
      policy.min_renewal_before_days > kMaxMinRenewalBeforeDays)
    return base::Invalid("minimum renewal lead time must be between 0 and 3650 days");
  return policy;
}

bool PolicyMatches(const model::EstatePolicy& policy, const model::Certificate& cert) {
  if (!policy.enabled) return false;
  for (const auto& g : policy.match_groups)
    if (!Contains(cert.groups, g)) return false;
  for (const auto& t : policy.match_tags)
    if (!Contains(cert.tags, t)) return false;
  for (const auto& [key, want] : policy.match_metadata) {
    auto it = cert.metadata.find(key);
    // An absent key reads as empty, so a selector {"env", ""} matches a certificate without "env".
    std::string_view have = it == cert.metadata.end() ? std::string_view() : it->second;
    if (have != want) return false;
  }
  return true;
}

std::string defaultDeploymentOwner(const std::string& application, const std::string& plugin,
                                   const std::string& target) {
  // This test precedes the target test: a custom application with target "tgt-1" gets custom_flow,
  // not tarnwick.
  if (application == "custom" || !plugin.empty()) return std::string(model::kOwnerCustomFlow);
  if (!target.empty()) return std::string(model::kOwnerTarnwick);
  return std::string(model::kOwnerInternalStaff);
}

unsigned PolicyViolations(const model::EstatePolicy& policy, const model::Certificate& cert) {
  unsigned v = 0;
  if (!policy.allowed_providers.empty() && !Contains(policy.allowed_providers, cert.provider))
    v |= kBreaksProvider;
  // The default owner is a temporary string that lives until the whole condition is evaluated, so
  // the view Contains takes of it stays valid.
  if (!policy.allowed_deployment_owners.empty() &&
      !Contains(policy.allowed_deployment_owners,
                cert.deployment_owner.empty()
                    ? defaultDeploymentOwner(cert.application, cert.deployment_plugin, cert.target)
                    : cert.deployment_owner))
    v |= kBreaksDeploymentOwner;
  if (policy.require_deployment_target && base::TrimSpace(cert.target).empty()) v |= kBreaksTarget;
  if (policy.require_automatic_renewal && cert.renewal_mode != model::kRenewalAutomatic)
    v |= kBreaksAutomaticRenewal;
  // A minimum of 0 asks for nothing. Equality passes: with a minimum of 30, 30 days is enough and
  // 10 is not.
  if (policy.min_renewal_before_days > 0 &&
      cert.renewal_before_days < policy.min_renewal_before_days)
    v |= kBreaksRenewalLead;
  return v;
}

model::PolicyCompliance EvaluateEstatePolicy(const model::EstatePolicy& policy,
                                             const model::Certificate& cert) {
  model::PolicyCompliance out;
  // Filled in before selection is asked, so even a verdict on an unselected policy names its
  // policy.
  out.policy_id = policy.id;
  out.policy_name = policy.name;
  if (PolicyMatches(policy, cert)) {
    const unsigned bits = PolicyViolations(policy, cert);
    auto& v = out.violations;
    if (bits & kBreaksProvider) v.emplace_back(kViolationProvider);
    if (bits & kBreaksDeploymentOwner) v.emplace_back(kViolationDeploymentOwner);
    if (bits & kBreaksTarget) v.emplace_back(kViolationTarget);
    if (bits & kBreaksAutomaticRenewal) v.emplace_back(kViolationAutomaticRenewal);
    if (bits & kBreaksRenewalLead)
      v.push_back(fmt::format("renewal must begin at least {} days before expiry",
                              policy.min_renewal_before_days));
  }
  out.compliant = out.violations.empty();
  return out;
}

std::vector<model::PolicyCompliance> EvaluateEstatePolicies(
    const std::vector<model::EstatePolicy>& policies, const model::Certificate& cert) {
  std::vector<model::PolicyCompliance> out;
  // Selection is asked here too, because EvaluateEstatePolicy answers "compliant" for an
  // unselected policy, which would look like a passed one.
  for (const auto& p : policies)
    if (PolicyMatches(p, cert)) out.push_back(EvaluateEstatePolicy(p, cert));
  return out;
}

base::Status PolicyViolationError(const std::vector<model::PolicyCompliance>& verdicts) {
  std::vector<std::string> parts;
  for (const auto& c : verdicts)
    if (!c.compliant) parts.push_back(c.policy_name + ": " + base::Join(c.violations, "; "));
  if (parts.empty()) return {};
  return base::Error("policy violation: " + base::Join(parts, " | "), base::ErrorKind::kConflict);
}

}  // namespace tarnwick::control
