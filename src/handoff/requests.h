// The vendor requests around the policy: the key and CSR generation for a name the policy allows,
// the submission of a CSR (its rules, the replaced inventory certificate, the policy, the request
// rate limit, the stored request and its audit event, the approval mail), the certificate
// download of a succeeded request, and the staff reminder. The identity store keeps the requests
// and checks every change of their status and hand-off step itself.
//
// A refused operation returns a Refusal (refusal.h): the error code its caller answers with
// and the message. The codes are "csr_required", "csr_invalid", "subject_invalid",
// "csr_generation_failed" (bad input); "assignment_denied", "certificate_denied",
// "artifact_denied" (not permitted); "organisation_profile_required", "provider_not_configured",
// "vendor_email_missing", "notifications_unavailable" (a setting missing); "not_found";
// "storage_error"; "reminder_failed" (the mail failed); and kCertificateFileUnreadable.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/netaddr.h"
#include "src/base/time.h"
#include "src/handoff/policy.h"
#include "src/handoff/refusal.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "src/model/repository.h"
#include "src/notify/sender.h"

namespace tarnwick::handoff {

// What the request operations work with, handed in by the caller.
struct RequestServices {
  identity::Store& store;
  // The inventory that requests replace certificates of; null: no inventory.
  model::Repository* certificates = nullptr;
  // Null: notifications are disabled.
  notify::notificationSender* notifier = nullptr;
  // Whether a request that waits for approval is announced by mail.
  bool notify_approval = false;
  // The time of the records and the policy; null: the system clock.
  const base::Clock* clock = nullptr;

  base::Time now() const { return base::NowFrom(clock); }
};

// The caller's assignment `assignment_id` (of the caller's vendor) and its first policy; error
// "active assignment and policy not found". Enablement, expiry and networks are left to the
// policy evaluation.
base::Result<std::pair<identity::Assignment, identity::Policy>> FindPolicy(
    const identity::State& state, std::string_view assignment_id, const identity::Identity& who);

// The inventory certificate a vendor request replaces; every member empty for a new certificate.
struct ReplacedCertificate {
  std::string id;
  std::string common_name;
  std::vector<std::string> sans;
  base::Time expires_at;  // zero when the certificate records none
};

// Finds the replaced certificate in `certificates` (null: no inventory): by id when one is given,
// otherwise by common name when the policy lists certificates or allows only replacements. Under
// a replacement-only policy a name that matches no certificate of the organisation is refused
// rather than issued as a new certificate. The error's text is the refusal's message.
base::Result<ReplacedCertificate> ResolveReplacedCertificate(
    model::Repository* certificates, const base::Context& ctx, std::string_view organisation_id,
    std::string_view certificate_id, std::string_view common_name, const identity::Policy& policy);

// The request rate limit of a policy: at most `maximum` allowed submissions of one vendor
// identity within `window_seconds`; a policy's 0 means 3 requests and 600 seconds.
struct RateLimit {
  int64_t maximum;
  int64_t window_seconds;
};
RateLimit RequestRateLimit(const identity::Policy& policy);

// The SHA-256 (lower-case hex) of a public key's SubjectPublicKeyInfo DER; empty for no key.
std::string PublicKeySHA256(EVP_PKEY* key);

// ---- key and CSR generation --------------------------------------------------------------------

// What a CSR generation asks for. The subject fields are only checked for their length: the
// subject comes from the organisation profile.
struct CSRGenerationInput {
  std::string assignment_id{};
  std::string certificate_id{};  // the certificate replaced; empty: looked up or a new one
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string organisation{};
  std::string organisational_unit{};
  std::string locality{};
  std::string province{};
  std::string country{};
};

// A new key and its CSR, returned once and stored nowhere.
struct GeneratedCSR {
  std::string csr{};
  std::string private_key{};
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string certificate_id{};
  std::string email{};
  std::string warning{};
};
TW_JSON(GeneratedCSR, TW_M(csr), TW_M(private_key), TW_M(common_name), TW_M(sans),
        TW_M(certificate_id), TW_M(email), TW_M(warning));

// The policy's decision, and the key and CSR when it allows the request (with or without
// approval).
struct CSRGeneration {
  Decision decision;
  std::optional<GeneratedCSR> generated;
};

// Generates an RSA-4096 key and a CSR for `who` (a vendor) at `ip` under the assignment and its
// policy, with the subject of the organisation profile. Refusals: "assignment_denied",
// "organisation_profile_required", "certificate_denied", "subject_invalid" (after an allowing
// decision), "csr_generation_failed". Nothing is stored.
Outcome<CSRGeneration> GenerateCSR(const RequestServices& services, const identity::Identity& who,
                                   const base::IPAddress& ip, const CSRGenerationInput& in);

// ---- submission --------------------------------------------------------------------------------

// What a submission asks for; the names come from the CSR itself.
struct SubmissionInput {
  std::string assignment_id{};
  std::string certificate_id{};  // the certificate replaced; empty: looked up or a new one
  bool generate_private_key = false;
  std::string csr{};  // PEM, at most 16384 bytes
};

// The stored request and the final decision (allowed, or refused by the policy or the rate
// limit).
struct Submitted {
  identity::RequestRecord request{};
  Decision decision{};
};
TW_JSON(Submitted, TW_M(request), TW_M(decision));

// Checks the CSR, finds the assignment, its policy and the replaced certificate, evaluates the
// policy, charges the rate limit for an allowed request, and stores the request ("queued",
// "pending_approval" or "denied") with its audit event; a request that waits for approval is
// announced once by mail when that is on. Refusals (nothing stored): "csr_required",
// "csr_invalid", "assignment_denied", "certificate_denied", "provider_not_configured" (a rate
// charge made stays), "storage_error".
Outcome<Submitted> SubmitRequest(const RequestServices& services, const identity::Identity& who,
                                 const base::IPAddress& ip, const SubmissionInput& in);

// ---- after issuance ----------------------------------------------------------------------------

// The refusal code of a certificate file that cannot be read; its caller answers it as a file
// server answers a missing file.
inline constexpr std::string_view kCertificateFileUnreadable = "certificate_file_unreadable";

// The certificate file of request `id` for `who` (who may see the request), when the request has
// succeeded, its file lies inside `artifact_root` under the name "certificate.pem" (compared as
// path texts; links not followed), and the file still holds the certificate issued for the
// request's CSR. A vendor's download marks the hand-off retrieved (best effort). Refusals:
// "not_found", "storage_error" (an artifact root that cannot be made absolute),
// "artifact_denied", kCertificateFileUnreadable.
Outcome<std::string> CertificateForDownload(const RequestServices& services,
                                            const std::string& artifact_root,
                                            const identity::Identity& who, const std::string& id);

// Mails the vendor that submitted request `id` a hand-off reminder and counts it. Refusals:
// "not_found", "vendor_email_missing", "notifications_unavailable", "reminder_failed" (nothing
// counted), "storage_error".
Outcome<identity::RequestRecord> SendReminder(const RequestServices& services,
                                              const identity::Identity& who, const std::string& id);

}  // namespace tarnwick::handoff
