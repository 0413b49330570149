// Identity states that the end-to-end tests give the real server before it starts.
#pragma once

#include <string>

#include "src/identity/state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {

// The administrator's API key, as a request header.
inline constexpr char kAdministratorKey[] = "Authorization: Bearer kadmin.admin-secret";

// One organisation ("org-1", "Example Ltd", GB, with `master_domain`) and its administrator
// "ident-admin" (e-mail "admin@<master_domain>"), who calls with the API key above.
identity::State AdministratorState(const std::string& master_domain);

// Writes `s` as the installation's identity state; false when it cannot be written.
bool WriteIdentityState(const ServerFixture& server, const identity::State& s);

}  // namespace tarnwick::testing
