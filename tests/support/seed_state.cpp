/*
 * Builds an identity state in memory and writes it, encoded, to the path that the configuration
 * generated by ServerFixture names, so it must be in place before the server starts.
 */
#include "tests/support/seed_state.h"

#include "src/base/files.h"
#include "src/identity/store.h"

namespace tarnwick::testing {

identity::State AdministratorState(const std::string& master_domain) {
  identity::State s;
  s.organisations.push_back({.id = "org-1",
                             .name = "Example Ltd",
                             .country = "GB",
                             .master_domains = {master_domain}});
  // Only the hash of the key's secret is stored. The key id and the secret must stay in step with
  // kAdministratorKey, which joins them with a dot.
  s.identities.push_back({.id = "ident-admin",
                          .organisation_id = "org-1",
                          .email = "admin@" + master_domain,
                          .role = "organisation_admin",
                          .key_id = "kadmin",
                          .key_sha256 = identity::HashAPIKey("admin-secret"),
                          .enabled = true});
  return s;
}

bool WriteIdentityState(const ServerFixture& server, const identity::State& s) {
  return base::WriteFileInPlace(server.VarLib("identity-state.json"), identity::EncodeState(s),
                                0600)
      .ok();
}

}  // namespace tarnwick::testing
