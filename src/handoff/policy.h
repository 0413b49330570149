// The vendor request policy: whether a vendor may obtain a certificate for a set of names under
// one of its assignments. Evaluate is a pure function of the time, the assignment, its policy and
// the request: it reads no file, clock or store and changes nothing, so any number of request
// tasks may call it at once. The CSR generation and the submission endpoints build the request,
// evaluate it and hand a refusing Decision back to the vendor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/time.h"
#include "src/identity/state.h"
#include "src/keymaterial/keymaterial.h"

namespace tarnwick::handoff {

// Decision codes.
inline constexpr std::string_view kDecisionAllowed = "allowed";
inline constexpr std::string_view kDecisionAssignmentDenied = "assignment_denied";
inline constexpr std::string_view kDecisionAssignmentExpired = "assignment_expired";
inline constexpr std::string_view kDecisionSourceIPDenied = "source_ip_denied";
inline constexpr std::string_view kDecisionPolicyMismatch = "policy_mismatch";
inline constexpr std::string_view kDecisionInvalidPolicy = "invalid_policy";
inline constexpr std::string_view kDecisionCommonNameDenied = "common_name_denied";
inline constexpr std::string_view kDecisionSANDenied = "san_denied";
inline constexpr std::string_view kDecisionCertificateDenied = "certificate_denied";
inline constexpr std::string_view kDecisionNamesChanged = "names_changed";
inline constexpr std::string_view kDecisionPrivateKeyDenied = "private_key_generation_denied";
inline constexpr std::string_view kDecisionOutsideRenewalWindow = "outside_renewal_window";

// What a caller asks the policy about. Built by the endpoints; it has no JSON form.
struct EvaluationRequest {
  std::string OrganisationID{};  // the assignment's organisation, as the callers pass it
  std::string VendorID{};        // the caller's vendor
  std::string AssignmentID{};    // the assignment the request is made under
  std::string CertificateID{};   // the replaced inventory certificate; empty for a new one
  std::string SourceIP{};        // the client address, canonical text
  std::string CommonName{};
  std::vector<std::string> SANs{};  // DNS names
  std::string ExistingCommonName{};
  std::vector<std::string> ExistingSANs{};
  base::Time ExistingExpiresAt{};   // zero when nothing is replaced or no expiry is recorded
  bool GeneratePrivateKey = false;  // the server generated (or generates) the key
};

// The outcome, returned to the vendor under "decision"; every member is always written.
struct Decision {
  bool allowed = false;
  bool requires_approval = false;   // only ever true together with allowed
  int64_t renewal_before_days = 0;  // the policy's renewal window, on every decision
  base::Time next_allowed_at{};     // set only for "outside_renewal_window"
  std::string code{};
  std::string reason{};
  bool operator==(const Decision&) const = default;
};
TW_JSON(Decision, TW_M(allowed), TW_M(requires_approval), TW_M(renewal_before_days),
        TW_M(next_allowed_at), TW_M(code), TW_M(reason));

// Runs the checks in order (assignment, expiry, source address, policy ownership, renewal window,
// common name, SANs, assigned certificate, preserved names, key generation, renewal timing); the
// first that fails gives the refusal. `now` is the caller's clock.
Decision Evaluate(base::Time now, const identity::Assignment& assignment,
                  const identity::Policy& policy, const EvaluationRequest& req);

// Trimmed, lower-cased, one trailing "." removed: the form in which names are compared.
std::string normalise(std::string_view name);
// Whether the name lies at or below one of the domains. Names with a slash, an asterisk or a
// space never pass, so a wildcard is never granted through a domain.
bool allowedName(std::string_view name, const std::vector<std::string>& domains);
// Whether one requested name is allowed: by exact (normalised) listing when the policy lists
// names, otherwise through its domains.
bool allowedCertificateName(std::string_view name, const identity::Policy& policy);
// Whether the address lies in one of the networks (unparsable entries skipped).
bool allowedIP(std::string_view address, const std::vector<std::string>& cidrs);
// Whether both lists hold the same normalised names with the same multiplicity, in any order.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Exact membership.
bool contains(const std::vector<std::string>& list, std::string_view value);

// A submitted CSR may name only DNS names besides its subject: the policy checks DNS names, so an
// IP address, URI, other e-mail or any other kind of subject alternative name would reach the
// certificate authority unchecked. The one exception is an e-mail name equal to `own_email` (any
// letter case), which the server's own CSR generation puts in for the vendor. Returns the refusal
// text, or nothing when the CSR is acceptable.
std::optional<std::string> CSRNameProblem(const keymaterial::CSR& csr, std::string_view own_email);

}  // namespace tarnwick::handoff
