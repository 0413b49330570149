/*
 * Decides whether a vendor's certificate request fits its assignment and policy, and separately
 * whether a CSR names anything it may not. Evaluate runs its checks in a fixed order and returns
 * at the first failure, so the decision's code tells the earliest rule broken. Names are compared
 * after normalise, so case, outer spaces and one final dot make no difference. Nothing is stored,
 * and the caller supplies the time.
 */
#include "src/handoff/policy.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

#include "src/base/netaddr.h"
#include "src/base/strings.h"

namespace tarnwick::handoff {

namespace {

// The window travels with a refusal too, so the caller can report it whatever the outcome.
Decision Refuse(int64_t window, std::string_view code, std::string_view reason) {
  Decision d;
  d.renewal_before_days = window;
  d.code = std::string(code);
  d.reason = std::string(reason);
  return d;
}

}  // namespace

std::string normalise(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  // Trimming comes first, so the dot in "Example.COM. " is found and the result is "example.com".
  // Only one dot is taken off.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool allowedName(std::string_view name, const std::vector<std::string>& domains) {
  const std::string n = normalise(name);
  // A wildcard, a slash or an inner space is refused before any domain is looked at.
  if (n.empty() || n.find_first_of("/* ") != std::string::npos) return false;
  for (const auto& domain : domains) {
    const std::string d = normalise(domain);
    if (d.empty()) continue;
    if (n == d) return true;
    // The character before the suffix must be a dot: under "example.com", "a.example.com" passes
    // but "badexample.com" does not. The size test comes first because the index would otherwise
    // wrap below zero.
    if (n.size() > d.size() && base::HasSuffix(n, d) && n[n.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

bool allowedCertificateName(std::string_view name, const identity::Policy& policy) {
  if (policy.allowed_names.empty()) return allowedName(name, policy.allowed_domains);
  const std::string n = normalise(name);
  return std::any_of(policy.allowed_names.begin(), policy.allowed_names.end(),
                     [&](const std::string& listed) { return normalise(listed) == n; });
}

bool allowedIP(std::string_view address, const std::vector<std::string>& cidrs) {
  auto ip = base::IPAddress::Parse(base::TrimSpace(address));
  return ip && base::inCIDRs(*ip, cidrs);
}

bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Order is ignored but repeats count: {a, a, b} and {a, b, b} differ.
  if (a.size() != b.size()) return false;
  auto sorted = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& n : list) out.push_back(normalise(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  return sorted(a) == sorted(b);
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Decision Evaluate(base::Time now, const identity::Assignment& assignment,
                  const identity::Policy& policy, const EvaluationRequest& req) {
  const int64_t window = policy.RenewalWindow();
  if (!assignment.enabled || assignment.id != req.AssignmentID ||
      assignment.vendor_id != req.VendorID || assignment.organisation_id != req.OrganisationID)
    return Refuse(window, kDecisionAssignmentDenied,
                  "vendor assignment is not active or does not match the request");
  // A zero expiry means no end; at the exact instant of expiry the assignment has already ended.
  if (!assignment.expires_at.IsZero() && !now.Before(assignment.expires_at))
    return Refuse(window, kDecisionAssignmentExpired, "vendor assignment has expired");
  if (!allowedIP(req.SourceIP, assignment.allowed_cidrs))
    return Refuse(window, kDecisionSourceIPDenied, "source IP is not permitted");
  if (policy.assignment_id != assignment.id)
    return Refuse(window, kDecisionPolicyMismatch, "policy does not belong to this assignment");
  // This must stay ahead of the threshold arithmetic below, which multiplies the window by 24
  // hours and relies on its being at most 3650.
  if (window < 1 || window > 3650)
    return Refuse(window, kDecisionInvalidPolicy, "renewal window must be between 1 and 3650 days");
  if (!allowedCertificateName(req.CommonName, policy))
    return Refuse(window, kDecisionCommonNameDenied, "common name is outside the assigned domains");
  for (const auto& san : req.SANs) {
    if (!allowedCertificateName(san, policy))
      return Refuse(window, kDecisionSANDenied,
                    "one or more SANs are outside the assigned domains");
  }
  // An empty list leaves certificates unrestricted. With a list, a request that carries no
  // certificate ID is refused as well, unless the list holds an empty entry.
  if (!policy.allowed_certificate_ids.empty() &&
      !contains(policy.allowed_certificate_ids, req.CertificateID))
    return Refuse(window, kDecisionCertificateDenied, "certificate is not assigned to this vendor");
  // Applies only when a certificate ID is given; a first issue has no earlier names to keep.
  if (policy.preserve_names_on_replace && !req.CertificateID.empty() &&
      (normalise(req.CommonName) != normalise(req.ExistingCommonName) ||
       !sameNames(req.SANs, req.ExistingSANs)))
    return Refuse(window, kDecisionNamesChanged,
                  "replacement CN and SANs must match the existing certificate");
  if (req.GeneratePrivateKey && !policy.allow_generated_private_key)
    return Refuse(window, kDecisionPrivateKeyDenied,
                  "vendor-side private-key generation is disabled");
  if (!req.ExistingExpiresAt.IsZero()) {
    // UTC has no daylight saving, so calendar days are whole 24-hour days.
    const base::Time threshold = req.ExistingExpiresAt.Add(-std::chrono::hours(24) * window);
    // With a window of 30, a certificate expiring on 31 March at 00:00 can be replaced from 1
    // March at 00:00, that instant included. Earlier requests get the threshold back as
    // next_allowed_at.
    if (now.Before(threshold)) {
      Decision d = Refuse(window, kDecisionOutsideRenewalWindow,
                          "certificate is not yet eligible for replacement");
      d.next_allowed_at = threshold;
      return d;
    }
  }
  Decision d;
  d.allowed = true;
  // A request awaiting approval is still marked allowed, so callers must read both flags.
  d.requires_approval = policy.approval_mode == identity::kApprovalRequired;
  d.renewal_before_days = window;
  d.code = std::string(kDecisionAllowed);
  d.reason = "request satisfies vendor policy";
  return d;
}

std::optional<std::string> CSRNameProblem(const keymaterial::CSR& csr, std::string_view own_email) {
  if (!csr.Request) return "CSR is not valid";
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.Request.get());
  if (!exts) return std::nullopt;
  int crit = 0;
  // A null result is explained by crit: -1 means the extension is absent, and other values mean it
  // is repeated or failed to decode. The names are a decoded copy, so exts can be freed before
  // they are read.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, &crit, nullptr));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // A failed decode leaves entries in the thread's OpenSSL error queue, which a later call's error
  // check could take for its own.
  ERR_clear_error();
  if (!names) {
    if (crit == -1) return std::nullopt;  // no subject alternative names at all
    // Repeated or undecodable: a certificate authority might read names we cannot see.
    return "CSR subject alternative names cannot be read";
  }
  std::optional<std::string> problem;
  // The loop ends through its condition at the first problem, so the names are still freed below.
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !problem; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) continue;
    if (g->type == GEN_EMAIL) {
      const auto* s = g->d.rfc822Name;
      // The explicit length keeps a zero byte inside the address part of the comparison.
      std::string_view email(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
      // With an empty own_email, every e-mail entry is a problem.
      if (!own_email.empty() && base::EqualFold(email, own_email)) continue;
    }
    problem = "CSR may name only DNS names as subject alternative names";
  }
  GENERAL_NAMES_free(names);
  return problem;
}

}  // namespace tarnwick::handoff
