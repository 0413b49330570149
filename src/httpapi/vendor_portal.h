// The vendor portal family, before a request exists: the conversion of a vendor credential into a
// browser session, the generation of a key and CSR for a name the vendor's policy allows, and the
// lookups and the evaluation the submission shares (the caller's assignment with its policy, the
// inventory certificate a request replaces, the policy's decision).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/netaddr.h"
#include "src/base/time.h"
#include "src/httpapi/request.h"
#include "src/identity/state.h"
#include "src/handoff/policy.h"

namespace tarnwick::httpapi {

struct Server;

// The caller's assignment `assignment_id` (of the caller's vendor) and its first policy; error
// "active assignment and policy not found". Enablement, expiry and networks are left to the
// policy evaluation.
base::Result<std::pair<identity::Assignment, identity::Policy>> findPolicy(
    const identity::State& state, std::string_view assignment_id, const identity::Identity& who);

// The organisation with that id, or nothing.
std::optional<identity::Organisation> organisationFor(const identity::State& state,
                                                      std::string_view organisation_id);

// The inventory certificate a vendor request replaces; every member empty for a new certificate.
struct ReplacedCertificate {
  std::string id;
  std::string common_name;
  std::vector<std::string> sans;
  base::Time expires_at;  // zero when the certificate records none
};

// What the CSR generation and the submission both read from their bodies: the assignment, the
// certificate replaced (by id; else found by the common name) and the requested names. The
// existing_ members are accepted and replaced by the server's own lookup.
struct VendorRequestBody {
  std::string assignment_id{};
  std::string certificate_id{};
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string existing_common_name{};
  std::vector<std::string> existing_sans{};
  std::optional<base::Time> existing_expires_at{};
};

// The certificate a request replaces and the policy's decision on the request.
struct VendorEvaluation {
  ReplacedCertificate existing;
  handoff::Decision decision;
};

// Finds the certificate a request for `common_name` and `sans` replaces (`certificate_id` when
// one is named) and evaluates the request under the assignment and policy at `now`. When the
// replaced certificate cannot be found, writes 403 "certificate_denied" and returns nothing.
std::optional<VendorEvaluation> evaluateVendorRequest(
    const Server& s, Response& resp, const identity::Assignment& assignment,
    const identity::Policy& policy, const identity::Identity& who, const base::IPAddress& ip,
    std::string_view certificate_id, const std::string& common_name,
    const std::vector<std::string>& sans, bool generate_private_key, base::Time now);

// Finds the replaced certificate: by id when one is given, otherwise by common name when the
// policy lists certificates or allows only replacements. Under a replacement-only policy a name
// that matches no certificate of the organisation is refused rather than issued as a new
// certificate. The error's text is the refusal's message.
base::Result<ReplacedCertificate> resolveVendorCertificate(
    const Server& s, const base::Context& ctx, std::string_view organisation_id,
    std::string_view certificate_id, std::string_view common_name, const identity::Policy& policy);

// ---- handlers ----------------------------------------------------------------------------------

// POST "/api/vendor/session": 200 with an empty body and the session cookie.
void vendorSession(const Server& s, Request& req, Response& resp, const identity::Identity& who);
// POST "/api/vendor/generate-csr": a new RSA-4096 key and its CSR, returned once, stored nowhere.
void generateVendorCSR(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who);

}  // namespace tarnwick::httpapi
