#include "src/httpapi/vendor_portal.h"

#include <chrono>

#include "src/base/strings.h"
#include "src/httpapi/security.h"
#include "src/httpapi/server.h"
#include "src/keymaterial/keymaterial.h"
#include "src/handoff/policy.h"

namespace tarnwick::httpapi {

namespace {

// The longest wait for the control repository in one request.
constexpr std::chrono::seconds kLookupTimeout{30};

// The body of the CSR generation.
struct GenerateVendorCSRRequest : VendorRequestBody {
  std::string organisation{};
  std::string organisational_unit{};
  std::string locality{};
  std::string province{};
  std::string country{};
};
TW_JSON(GenerateVendorCSRRequest, TW_M(assignment_id), TW_MO(certificate_id), TW_M(common_name),
        TW_M(sans), TW_MO(existing_common_name), TW_MO(existing_sans), TW_MO(existing_expires_at),
        TW_M(organisation), TW_M(organisational_unit), TW_M(locality), TW_M(province),
        TW_M(country));

struct GeneratedCSRAnswer {
  std::string csr{};
  std::string private_key{};
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string certificate_id{};
  std::string email{};
  std::string warning{};
};
TW_JSON(GeneratedCSRAnswer, TW_M(csr), TW_M(private_key), TW_M(common_name), TW_M(sans),
        TW_M(certificate_id), TW_M(email), TW_M(warning));

// Whether an enabled, unexpired assignment of the caller's vendor in its organisation admits
// `ip`.
bool sessionAssignmentAdmits(const Server& s, const IPAddress& ip, const identity::Identity& who) {
  return s.vendorSourceAllowed(ip, who);
}

// One trailing "." removed.
std::string_view withoutDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

ReplacedCertificate replaced(const model::Certificate& c) {
  return ReplacedCertificate{c.id, c.common_name, c.sans, c.expires_at};
}

}  // namespace

base::Result<std::pair<identity::Assignment, identity::Policy>> findPolicy(
    const identity::State& state, std::string_view assignment_id, const identity::Identity& who) {
  for (const auto& a : state.assignments) {
    if (a.id != assignment_id || a.vendor_id != who.vendor_id) continue;
    for (const auto& p : state.policies)
      if (p.assignment_id == a.id) return std::pair{a, p};
  }
  return base::Error("active assignment and policy not found");
}

std::optional<identity::Organisation> organisationFor(const identity::State& state,
                                                      std::string_view organisation_id) {
  for (const auto& o : state.organisations)
    if (o.id == organisation_id) return o;
  return std::nullopt;
}

base::Result<ReplacedCertificate> resolveVendorCertificate(
    const Server& s, const base::Context& ctx, std::string_view organisation_id,
    std::string_view certificate_id, std::string_view common_name, const identity::Policy& policy) {
  const std::string org(organisation_id);
  if (!certificate_id.empty()) {
    if (!s.ControlRepository) return base::Error("certificate repository is unavailable");
    auto c = s.ControlRepository->GetCertificate(ctx, org, std::string(certificate_id));
    if (!c) return base::Error("assigned certificate was not found");
    return replaced(*c);
  }
  const bool listed = !policy.allowed_certificate_ids.empty();
  if (!policy.replacement_only && !listed) return ReplacedCertificate{};
  // A replacement-only policy must find the certificate it replaces: without the inventory the
  // request cannot be tied to one, so it is refused instead of becoming a new certificate.
  if (!s.ControlRepository) return base::Error("certificate repository is unavailable");
  auto list = s.ControlRepository->ListCertificates(ctx, org);
  if (!list) return base::Error("could not inspect assigned certificates");
  const model::Certificate* found = nullptr;
  for (const auto& c : *list) {
    if (!base::EqualFold(withoutDot(c.common_name), withoutDot(common_name))) continue;
    if (listed && !handoff::contains(policy.allowed_certificate_ids, c.id)) continue;
    if (found) return base::Error("more than one assigned certificate has this common name");
    found = &c;
  }
  if (!found) return base::Error("no assigned certificate matches this common name");
  return replaced(*found);
}

std::optional<VendorEvaluation> evaluateVendorRequest(
    const Server& s, Response& resp, const identity::Assignment& assignment,
    const identity::Policy& policy, const identity::Identity& who, const base::IPAddress& ip,
    std::string_view certificate_id, const std::string& common_name,
    const std::vector<std::string>& sans, bool generate_private_key, base::Time now) {
  const base::Context ctx = base::Context().WithTimeout(kLookupTimeout);
  auto existing = resolveVendorCertificate(s, ctx, assignment.organisation_id, certificate_id,
                                           common_name, policy);
  if (!existing) {
    writeError(resp, 403, "certificate_denied", existing.error().text());
    return std::nullopt;
  }
  handoff::Decision d = handoff::Evaluate(now, assignment, policy,
                                        {.OrganisationID = assignment.organisation_id,
                                         .VendorID = who.vendor_id,
                                         .AssignmentID = assignment.id,
                                         .CertificateID = existing->id,
                                         .SourceIP = ip.String(),
                                         .CommonName = common_name,
                                         .SANs = sans,
                                         .ExistingCommonName = existing->common_name,
                                         .ExistingSANs = existing->sans,
                                         .ExistingExpiresAt = existing->expires_at,
                                         .GeneratePrivateKey = generate_private_key});
  return VendorEvaluation{std::move(*existing), std::move(d)};
}

void vendorSession(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  if (!sessionAssignmentAdmits(s, *ip, who))
    return writeError(resp, 403, "source_ip_denied",
                      "vendor assignment is unavailable from this source address");
  // On failure it has answered 500 "session_error" itself; on success the cookie is the answer.
  base::Discard(s.establishSession(req, resp, who), "on failure it has answered 500 itself; on success the cookie is the answer");
}

void generateVendorCSR(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  GenerateVendorCSRRequest in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid CSR request"})) return;

  auto snap = s.Store->Snapshot();
  auto found = findPolicy(*snap, in.assignment_id, who);
  if (!found) return writeError(resp, 403, "assignment_denied", found.error().text());
  const auto& [assignment, policy] = *found;

  auto org = organisationFor(*snap, assignment.organisation_id);
  if (!org || org->name.empty() || org->master_domains.empty())
    return writeError(resp, 409, "organisation_profile_required",
                      "the organisation CSR profile is incomplete");

  const std::string common_name = base::ToLower(base::TrimSpace(in.common_name));
  auto evaluated = evaluateVendorRequest(s, resp, assignment, policy, who, *ip, in.certificate_id,
                                         common_name, in.sans, true, s.sessionNow());
  if (!evaluated) return;
  const auto& [existing, d] = *evaluated;
  if (!d.allowed) return writeJSONText(resp, 403, R"({"decision":)" + base::json::Encode(d) + "}");

  if (in.organisation.size() > 128 || in.organisational_unit.size() > 128 ||
      in.locality.size() > 128 || in.province.size() > 128 || in.country.size() > 2)
    return writeError(resp, 400, "subject_invalid", "CSR subject fields are invalid");

  keymaterial::SubjectInput subject;
  subject.CommonName = common_name;
  subject.Email = who.email;
  subject.Organisation = org->name;
  subject.OrganisationalUnit = org->organisational_unit;
  subject.Locality = org->locality;
  subject.Province = org->province;
  subject.Country = org->country;
  subject.SANs = in.sans;
  auto gen = keymaterial::GenerateSubject(subject);
  if (!gen) return writeError(resp, 400, "csr_generation_failed", gen.error().text());

  writeJSON(resp, 200,
            GeneratedCSRAnswer{.csr = gen->CSRPEM,
                               .private_key = gen->KeyPEM,
                               .common_name = common_name,
                               .sans = in.sans,
                               .certificate_id = existing.id,
                               .email = who.email,
                               .warning = "The private key is returned once and is not stored "
                                          "by Tarnwick."});
}

}  // namespace tarnwick::httpapi
