#include "tests/support/seed_state.h"

#include "src/base/files.h"
#include "src/vendor/store.h"

namespace tarnwick::testing {

vendor::State AdministratorState(const std::string& master_domain) {
  vendor::State s;
  s.organisations.push_back({.id = "org-1",
                             .name = "Example Ltd",
                             .country = "GB",
                             .master_domains = {master_domain}});
  s.identities.push_back({.id = "ident-admin",
                          .organisation_id = "org-1",
                          .email = "admin@" + master_domain,
                          .role = "organisation_admin",
                          .key_id = "kadmin",
                          .key_sha256 = vendor::HashAPIKey("admin-secret"),
                          .enabled = true});
  return s;
}

bool WriteIdentityState(const ServerFixture& server, const vendor::State& s) {
  return base::WriteFileInPlace(server.VarLib("identity-state.json"), vendor::EncodeState(s), 0600)
      .ok();
}

}  // namespace tarnwick::testing
