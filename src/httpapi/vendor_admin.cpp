// The vendor onboarding, list, enable, disable, access reset and activation endpoints, and the
// server's view of the vendor source-network rule and the approved networks file; the operations
// themselves are src/handoff/onboarding.h.
#include "src/httpapi/vendor_admin.h"

#include "src/base/strings.h"
#include "src/httpapi/server.h"
#include "src/httpapi/vendor_portal.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/handoff/onboarding.h"

namespace tarnwick::httpapi {

namespace {

// Tells the caller which vendor was changed and the state it was put in.
struct EnabledAnswer {
  std::string id{};
  bool enabled = false;
};
TW_JSON(EnabledAnswer, TW_M(id), TW_M(enabled));

struct TokenRequest {
  std::string token{};
};
TW_JSON(TokenRequest, TW_M(token));

struct ActivateRequest {
  std::string email{};
  std::string token{};
  std::string password{};
};
TW_JSON(ActivateRequest, TW_M(email), TW_M(token), TW_M(password));

struct ActivatedAnswer {
  bool activated = true;
  std::string email{};
};
TW_JSON(ActivatedAnswer, TW_M(activated), TW_M(email));

}  // namespace

// Refuses when the client address is unknown or no store is configured, so a missing fact never
// lets a vendor in. The snapshot lives until the end of the return expression, which keeps the
// state valid for the whole call.
bool Server::vendorSourceAllowed(const std::optional<IPAddress>& ip,
                                 const identity::Identity& who) const {
  if (!ip || !Store) return false;
  return handoff::SourceAllowed(*Store->Snapshot(), sessionNow(), *ip, who);
}

// With an organisation given, only the networks of that organisation's assignments are returned.
std::vector<std::string> activeVendorCIDRs(base::Time now, const identity::State& state,
                                           const std::optional<std::string>& organisation_id) {
  return handoff::ActiveCIDRs(now, state, organisation_id);
}

// A missing path or store is reported as an error and not skipped, so callers that must answer a
// request can pass the text on.
base::Status Server::SyncVendorACL() const {
  if (VendorACLPath.empty()) return base::Error("vendor ACL request path is not configured");
  if (!Store) return base::Error("identity store is not configured");
  return handoff::SyncNetworksFile(VendorACLPath, *Store, sessionNow());
}

// With no rewrite pending this returns success without looking at the store, so it is cheap to
// call periodically.
base::Status retryVendorACL(const Server& s) {
  if (!handoff::NetworksFilePending(s.VendorACLPath)) return {};
  return s.SyncVendorACL();
}

// The list is limited to the caller's own organisation. As with the other guards here,
// requireStaff has already written the refusal when it returns false, so the handler just returns.
void listVendors(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  writeJSON(resp, 200,
            handoff::ListVendors(*s.Store->Snapshot(), who.organisation_id, s.sessionNow()));
}

// The role is checked before the body is read, so a caller without it gets the 403 whatever was
// sent.
void createVendor(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "organisation administrator required"))
    return;
  handoff::CreateInput in;
  if (!decodeBody(req, resp, in, {.limit = 65536})) return;
  auto created = handoff::CreateVendor(*s.Store, who, std::move(in), s.sessionNow());
  if (!created) return answerRefusal(resp, created.error());
  // The vendor is already in the store at this point, so a 500 does not undo it: the state is
  // ahead of the file until a later rewrite succeeds.
  if (auto synced = s.SyncVendorACL(); !synced)
    return writeError(resp, 500, "acl_sync_failed", synced.error().text());
  writeJSON(resp, 201, *created);
}

void vendorAction(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "organisation administrator required"))
    return;
  // Only these four actions get past this call, and the branches below depend on it: what is not
  // "enable" in the first branch is "disable", and what reaches the end is one of the two resets.
  // A new action added here needs a branch of its own.
  auto path = splitAction(req, resp, "/api/admin/vendors/",
                          {"enable", "disable", "reset-access", "rotate-key"});
  if (!path) return;
  const std::string& vendor_id = path->id;
  const base::Time now = s.sessionNow();

  if (path->action == "enable" || path->action == "disable") {
    const bool enabled = path->action == "enable";
    if (auto st = handoff::SetVendorEnabled(*s.Store, who, vendor_id, enabled, now); !st)
      return answerRefusal(resp, st.error());
    // The change is stored first because the file is built from the store; rewriting it earlier
    // would write the old networks.
    if (auto synced = s.SyncVendorACL(); !synced)
      return writeError(resp, 500, "acl_sync_failed", synced.error().text());
    return writeJSON(resp, 200, EnabledAnswer{vendor_id, enabled});
  }
  // Access reset and key rotation are the same reset.
  auto reset = handoff::ResetVendorAccess(*s.Store, who, vendor_id, now);
  if (!reset) return answerRefusal(resp, reset.error());
  writeJSON(resp, 200, *reset);
}

// Needs no sign-in: the token and the client's address are what the lookup goes by. An unreadable
// body and a blank token get the same answer, 400 "token_required".
void vendorActivationIdentity(const Server& s, Request& req, Response& resp) {
  TokenRequest in;
  if (!decodeBody(
          req, resp, in,
          {.limit = 16384, .code = "token_required", .message = "activation token is required"}))
    return;
  // Trimming only decides whether the token is blank; the lookup receives it as sent.
  if (base::TrimSpace(in.token).empty())
    return writeError(resp, 400, "token_required", "activation token is required");
  // The trusted proxy networks go into finding the client's address, which is then judged instead
  // of simply the connecting peer's.
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  auto found = handoff::LookUpActivation(*s.Store->Snapshot(), s.sessionNow(), in.token, *ip);
  if (!found) return answerRefusal(resp, found.error());
  writeJSON(resp, 200, *found);
}

void activateVendor(const Server& s, Request& req, Response& resp) {
  ActivateRequest in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid activation request"})) return;
  const std::string email = base::ToLower(base::TrimSpace(in.email));
  // Checked before ActivateVendor is called, so a password that is too short does not use up the
  // one-time token and the vendor can try again.
  if (!identity::passwordPolicy(in.password))
    return writeError(resp, 400, "password_invalid",
                      "password must contain at least 14 characters");
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  if (auto st = handoff::ActivateVendor(*s.Store, s.sessionNow(), email, in.token, in.password, *ip);
      !st)
    return answerRefusal(resp, st.error());
  writeJSON(resp, 200, ActivatedAnswer{true, email});
}

}  // namespace tarnwick::httpapi
