/*
 * Lists the staff of the caller's organisation and adds new members to it. Both handlers first
 * pass the caller through the administrator check, and both take the organisation from the
 * caller's identity, not from the request. The listing reads one snapshot of the store. Creation
 * validates the body, prepares the identity and its audit event in full, then stores both in a
 * single update.
 */
#include "src/httpapi/administrators.h"

#include <optional>
#include <string>
#include <vector>

#include "src/base/strings.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/password.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

namespace {

// The answer's view of an identity: it has no member for the password salt or hash, so these
// cannot reach the caller.
struct StaffRow {
  std::string id;
  std::string name;
  std::string email;
  std::string role;
  bool enabled = false;
  base::Time created_at;
  std::optional<base::Time> last_login_at;  // null: never signed in
};
TW_JSON(StaffRow, TW_M(id), TW_M(name), TW_M(email), TW_M(role), TW_M(enabled), TW_M(created_at),
        TW_M(last_login_at));

struct StaffList {
  std::vector<StaffRow> administrators;
};
TW_JSON(StaffList, TW_M(administrators));

struct CreateBody {
  std::string name;
  std::string email;
  std::string password;
  std::string role;
};
TW_JSON(CreateBody, TW_M(name), TW_M(email), TW_M(password), TW_M(role));

struct Created {
  std::string id;
  std::string email;
  std::string name;
  std::string role;
};
TW_JSON(Created, TW_M(id), TW_M(email), TW_M(name), TW_M(role));

}  // namespace

void listAdministrators(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  auto state = s.Store->Snapshot();
  StaffList out;
  for (const auto& i : state->identities) {
    if (i.organisation_id != who.organisation_id || !identity::IsStaffRole(i.role)) continue;
    // The values are matched to StaffRow by position, so their order must follow the declaration
    // there.
    out.administrators.push_back(
        {i.id, i.display_name, i.email, i.role, i.enabled, i.created_at, i.last_login_at});
  }
  writeJSON(resp, 200, out);
}

void createAdministrator(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  CreateBody in;
  if (!decodeAdminJSON(req, resp, in)) return;
  const std::string name(base::TrimSpace(in.name));
  const std::string email = base::ToLower(base::TrimSpace(in.email));
  std::string role(base::TrimSpace(in.role));
  // A missing role and one of only white space both end up here, since the trim comes first.
  if (role.empty()) role = identity::kRoleOperator;
  if (!identity::IsStaffRole(role))
    return writeError(resp, 400, "role_invalid",
                      "role must be administrator, operator or read-only");
  if (name.empty() || !base::PlainAddress(email) || !identity::passwordPolicy(in.password))
    return writeError(resp, 400, "invalid_administrator",
                      "name, valid email and password of at least 14 characters are required");
  if (auto problem = base::StoredNameProblem("name", name))
    return writeError(resp, 400, "invalid_administrator", *problem);

  // The key derivation is the slow part and needs nothing of the state, so it runs before the
  // store's lock is taken.
  const identity::StoredPassword stored = identity::newStoredPassword(in.password);
  // One reading of the clock serves both ids, the creation time and the audit event, so the
  // records agree.
  const base::Time t = s.sessionNow();
  identity::Identity admin;
  admin.id = identity::newStoreID("admin", t);
  admin.organisation_id = who.organisation_id;
  admin.email = email;
  admin.role = role;
  admin.enabled = true;
  admin.password_salt = stored.salt;
  admin.password_hash = stored.hash;
  admin.display_name = name;
  admin.created_at = t;
  identity::AuditEvent event;
  event.id = identity::newStoreID("audit-team", t);
  event.organisation_id = who.organisation_id;
  event.identity_id = who.id;
  event.type = "team.member.created";
  event.at = t;
  event.data = {{"created_identity_id", boost::json::string(admin.id)},
                {"email", boost::json::string(email)},
                {"role", boost::json::string(role)}};

  bool exists = false;
  // The address is compared without regard to letter case and against the identities of every
  // organisation, not just the caller's. Doing it inside the update keeps the check and the
  // insertion together, so two simultaneous requests for one address cannot both succeed.
  auto st = s.Store->Update([&](identity::State& state) -> base::Status {
    for (const auto& i : state.identities) {
      if (base::EqualFold(i.email, email)) {
        exists = true;
        return base::Error("administrator email already exists", base::ErrorKind::kConflict);
      }
    }
    state.identities.push_back(admin);
    state.audit_events.push_back(event);
    return {};
  });
  // A duplicate also makes the update fail, so the flag must be tested before the status;
  // otherwise the 409 would turn into a 500.
  if (exists) return writeError(resp, 409, "email_exists", "administrator email already exists");
  if (!st) return writeError(resp, 500, "create_failed", "could not save administrator");
  writeJSON(resp, 201, Created{admin.id, admin.email, admin.display_name, admin.role});
}

}  // namespace tarnwick::httpapi
