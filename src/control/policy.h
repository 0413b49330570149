// Estate policies: cleaning a policy before it is stored, deciding which certificates a policy
// selects, judging a certificate against policies, and turning the verdicts into one refusal.
// Pure functions of their arguments.
#pragma once

#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/model/records.h"

namespace tarnwick::control {

inline constexpr int64_t kMaxMinRenewalBeforeDays = 3650;

// The violation texts, in the order they are checked.
inline constexpr std::string_view kViolationProvider = "CA adapter is not approved by policy";
inline constexpr std::string_view kViolationDeploymentOwner =
    "deployment owner is not allowed by policy";
inline constexpr std::string_view kViolationTarget = "a managed deployment target is required";
inline constexpr std::string_view kViolationAutomaticRenewal = "automatic renewal is required";
// "renewal must begin at least %d days before expiry", with the policy's minimum.

// Cleans a policy: the name trimmed and required ("policy name is required"); the selectors
// through NormalizeClassification; allowed providers trimmed, empty and repeated entries dropped,
// sorted; each allowed deployment owner exactly one of the four ("invalid deployment owner %q"),
// repeats dropped, sorted; the minimum renewal lead within 0 to 3650 days ("minimum renewal lead
// time must be between 0 and 3650 days"). Other members are returned unchanged.
base::Result<model::EstatePolicy> NormalizeEstatePolicy(model::EstatePolicy policy);

// Whether an enabled policy selects the certificate: every match group among its groups, every
// match tag among its tags, every match metadata value equal to its value under that key (a
// missing key reads as empty); exact comparisons. A policy without selectors selects everything.
bool PolicyMatches(const model::EstatePolicy& policy, const model::Certificate& cert);

// The rule for an unset deployment owner: "custom_flow" for a custom application or a plugin,
// else "tarnwick" with a target, else "internal_staff".
std::string defaultDeploymentOwner(const std::string& application, const std::string& plugin,
                                   const std::string& target);

// The violations of the certificate against one policy, as bits in the order they are checked
// (the texts above, then the renewal lead), whether or not the policy selects it (callers ask
// PolicyMatches first); 0 when it meets every requirement.
enum PolicyViolationBit : unsigned {
  kBreaksProvider = 1u << 0,
  kBreaksDeploymentOwner = 1u << 1,
  kBreaksTarget = 1u << 2,
  kBreaksAutomaticRenewal = 1u << 3,
  kBreaksRenewalLead = 1u << 4,
};
unsigned PolicyViolations(const model::EstatePolicy& policy, const model::Certificate& cert);

// The verdict of one policy: compliant without violations when it does not select the
// certificate, else the violations in their fixed order. A certificate stored without a
// deployment owner is judged with the default owner, as the certificate list shows it.
model::PolicyCompliance EvaluateEstatePolicy(const model::EstatePolicy& policy,
                                             const model::Certificate& cert);

// The verdicts of the policies that select the certificate, in the policies' order.
std::vector<model::PolicyCompliance> EvaluateEstatePolicies(
    const std::vector<model::EstatePolicy>& policies, const model::Certificate& cert);

// Nothing when every verdict is compliant; else "policy violation: " followed by, for each
// breached policy, "<name>: <violations joined by "; ">", these joined by " | ".
// The error has kind kConflict.
base::Status PolicyViolationError(const std::vector<model::PolicyCompliance>& verdicts);

}  // namespace tarnwick::control
