#include "src/httpapi/organisation.h"

#include "src/base/strings.h"
#include "src/engine/engine.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/vendor/store.h"

namespace tarnwick::httpapi {

namespace {

// A country code that a CSR subject can carry: two capital letters.
bool ValidCountry(std::string_view c) {
  return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

// A master domain: a DNS name by the issuance engine's rule, never a wildcard.
bool ValidMasterDomain(std::string_view d) {
  return !d.empty() && !base::HasPrefix(d, "*.") && engine::ValidDNSName(d);
}

}  // namespace

std::string normaliseDNSName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return base::ToLower(n);
}

bool withinMasterDomain(std::string_view name, const std::vector<std::string>& master_domains) {
  const std::string n = normaliseDNSName(name);
  for (const auto& d : master_domains) {
    const std::string m = normaliseDNSName(d);
    if (n == m || (n.size() > m.size() && base::HasSuffix(n, "." + m))) return true;
  }
  return false;
}

void organisationProfile(const Server& s, Request& req, Response& resp,
                         const vendor::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  const vendor::Organisation* found = nullptr;
  auto snapshot = s.Store->Snapshot();
  for (const auto& o : snapshot->organisations)
    if (o.id == who.organisation_id) found = &o;
  if (!found) {
    writeError(resp, 404, "organisation_missing", "organisation was not found");
    return;
  }
  // HEAD reads like GET: it must never take the path that replaces the profile.
  if (req.method() == "GET" || req.method() == "HEAD") {
    writeJSON(resp, 200, *found);
    return;
  }
  if (!requireAdministrator(resp, who, "admin_required", "administrator required")) return;
  vendor::Organisation in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid organisation profile"})) {
    return;
  }
  in.id = who.organisation_id;
  in.name = std::string(base::TrimSpace(in.name));
  in.organisational_unit = std::string(base::TrimSpace(in.organisational_unit));
  in.locality = std::string(base::TrimSpace(in.locality));
  in.province = std::string(base::TrimSpace(in.province));
  in.country = base::ToUpper(base::TrimSpace(in.country));
  if (in.name.empty() || !ValidCountry(in.country) || in.master_domains.size() != 1) {
    writeError(resp, 400, "profile_incomplete",
               "organisation name, a two-letter country code (A-Z) and exactly one master domain "
               "are required");
    return;
  }
  in.master_domains[0] = normaliseDNSName(in.master_domains[0]);
  if (!ValidMasterDomain(in.master_domains[0])) {
    writeError(resp, 400, "domain_invalid", "master domains must be valid DNS names");
    return;
  }
  bool missing = false;
  auto st = s.Store->Update([&](vendor::State& state) -> base::Status {
    for (auto& o : state.organisations) {
      if (o.id == in.id) {
        o = in;
        return {};
      }
    }
    missing = true;
    return base::NotFound("organisation was not found");
  });
  if (!st) {
    if (missing) {
      writeError(resp, 404, "organisation_missing", "organisation was not found");
    } else {
      writeError(resp, 500, "storage_error", st.error().text());
    }
    return;
  }
  writeJSON(resp, 200, in);
}

}  // namespace tarnwick::httpapi
