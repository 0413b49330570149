// The vendor portal family, before a request exists: the conversion of a vendor credential into a
// browser session, the generation of a key and CSR for a name the vendor's policy allows, and the
// two lookups the submission shares (the caller's assignment with its policy, and the inventory
// certificate a request replaces).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/httpapi/request.h"
#include "src/vendor/state.h"

namespace tarnwick::httpapi {

struct Server;

// The caller's assignment `assignment_id` (of the caller's vendor) and its first policy; error
// "active assignment and policy not found". Enablement, expiry and networks are left to the
// policy evaluation.
base::Result<std::pair<vendor::Assignment, vendor::Policy>> findPolicy(
    const vendor::State& state, std::string_view assignment_id, const vendor::Identity& who);

// The organisation with that id, or nothing.
std::optional<vendor::Organisation> organisationFor(const vendor::State& state,
                                                    std::string_view organisation_id);

// The inventory certificate a vendor request replaces; every member empty for a new certificate.
struct ReplacedCertificate {
  std::string id;
  std::string common_name;
  std::vector<std::string> sans;
  base::Time expires_at;  // zero when the certificate records none
};

// Finds the replaced certificate: by id when one is given, otherwise by common name when the
// policy lists certificates or allows only replacements. Under a replacement-only policy a name
// that matches no certificate of the organisation is refused rather than issued as a new
// certificate. The error's text is the refusal's message.
base::Result<ReplacedCertificate> resolveVendorCertificate(
    const Server& s, const base::Context& ctx, std::string_view organisation_id,
    std::string_view certificate_id, std::string_view common_name, const vendor::Policy& policy);

// ---- handlers ----------------------------------------------------------------------------------

// POST "/api/vendor/session": 200 with an empty body and the session cookie.
void vendorSession(const Server& s, Request& req, Response& resp, const vendor::Identity& who);
// POST "/api/vendor/generate-csr": a new RSA-4096 key and its CSR, returned once, stored nowhere.
void generateVendorCSR(const Server& s, Request& req, Response& resp, const vendor::Identity& who);

}  // namespace tarnwick::httpapi
