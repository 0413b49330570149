#include "src/httpapi/organisation.h"

#include <utility>

#include "src/base/strings.h"
#include "src/engine/engine.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

namespace {

// A master domain: a DNS name by the issuance engine's rule (so no wildcard, no blank, no "/"),
// with at least one dot.
bool validMasterDomain(const std::string& domain) {
  return !domain.empty() && domain.find_first_of(" /*") == std::string::npos &&
         domain.find('.') != std::string::npos && engine::ValidDNSName(domain);
}

// The CSR subject's country: exactly two capital letters A to Z.
bool validCountry(std::string_view country) {
  return country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' &&
         country[1] <= 'Z';
}

}  // namespace

void organisationProfile(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  auto snapshot = s.Store->Snapshot();
  const identity::Organisation* current =
      identity::FindOrganisation(*snapshot, who.organisation_id);
  if (!current) return writeError(resp, 404, "organisation_missing", "organisation was not found");
  // HEAD is answered like GET: only POST replaces the profile.
  if (req.method() != "POST") return writeJSON(resp, 200, *current);

  if (!requireAdministrator(resp, who)) return;
  identity::Organisation in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid organisation profile"}))
    return;
  in.id = who.organisation_id;
  in.name = std::string(base::TrimSpace(in.name));
  in.organisational_unit = std::string(base::TrimSpace(in.organisational_unit));
  in.locality = std::string(base::TrimSpace(in.locality));
  in.province = std::string(base::TrimSpace(in.province));
  in.country = base::ToUpper(base::TrimSpace(in.country));
  if (in.name.empty() || !validCountry(in.country) || in.master_domains.size() != 1)
    return writeError(resp, 400, "profile_incomplete",
                      "organisation name, two-letter country code and exactly one master domain "
                      "are required");
  // The subject fields go into the CSRs of every certificate of the organisation and are shown
  // and written into reports: no control character, a bounded length.
  for (const auto& [what, field] :
       {std::pair{"organisation name", &in.name},
        std::pair{"organisational unit", &in.organisational_unit},
        std::pair{"locality", &in.locality}, std::pair{"province", &in.province}}) {
    if (auto problem = base::StoredNameProblem(what, *field))
      return writeError(resp, 400, "profile_invalid", *problem);
  }
  const std::string domain = normalizeDNSName(in.master_domains[0]);
  if (!validMasterDomain(domain))
    return writeError(resp, 400, "domain_invalid", "master domains must be valid DNS names");
  in.master_domains = {domain};

  bool missing = false, taken = false;
  auto st = s.Store->Update([&](identity::State& state) -> base::Status {
    // A master domain at, below or above another organisation's would let one organisation
    // create the other's names, whose files the artifact store keeps by common name. Checked
    // under the store's lock, so two saves at once cannot both take one domain.
    for (const auto& other : state.organisations) {
      if (other.id == in.id) continue;
      for (const auto& held : other.master_domains) {
        if (withinMasterDomain(domain, {held}) || withinMasterDomain(held, {domain})) {
          taken = true;
          return base::Error("master domain taken", base::ErrorKind::kConflict);
        }
      }
    }
    for (auto& org : state.organisations) {
      if (org.id != in.id) continue;
      org = in;
      return {};
    }
    missing = true;
    return base::Error("organisation was not found", base::ErrorKind::kNotFound);
  });
  if (taken)
    return writeError(resp, 409, "domain_taken",
                      "the master domain overlaps another organisation's master domain");
  if (missing) return writeError(resp, 404, "organisation_missing", "organisation was not found");
  if (!st) return writeError(resp, 500, "storage_error", st.error().text());
  writeJSON(resp, 200, in);
}

}  // namespace tarnwick::httpapi
