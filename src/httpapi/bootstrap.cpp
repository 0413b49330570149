// First-run setup: the setup link, the setup state the console asks for, and the creation of the
// first organisation and administrator.
#include "src/httpapi/bootstrap.h"

#include <cstdio>
#include <filesystem>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/httpapi/identity_settings.h"
#include "src/httpapi/security_admin.h"
#include "src/httpapi/server.h"
#include "src/identity/password.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kBootstrapCookie = "tarnwick_bootstrap";
constexpr size_t kSetupBodyLimit = 65536;
// Seconds, so 30 minutes; used for the cookie when the setup token has no expiry of its own.
constexpr int64_t kDefaultBootstrapMaxAge = 1800;

struct SetupRequest {
  std::string organisation;
  std::string name;
  std::string email;
  std::string password;
  // Starts as false, so a body that leaves the member out is refused like one that declines.
  bool accept_eula = false;
};
TW_JSON(SetupRequest, TW_M(organisation), TW_M(name), TW_M(email), TW_M(password),
        TW_M(accept_eula));

struct SetupStatus {
  bool configured = false;
  bool ldap_enabled = false;
  bool oidc_enabled = false;
  bool setup_authorized = false;
};
TW_JSON(SetupStatus, TW_M(configured), TW_M(ldap_enabled), TW_M(oidc_enabled),
        TW_M(setup_authorized));

struct SetupCreated {
  bool created = true;
  std::string email;
  std::string role;
};
TW_JSON(SetupCreated, TW_M(created), TW_M(email), TW_M(role));

// At least one organisation administrator with a local password exists.
bool configured(const identity::State& state) {
  // An organisation administrator without a password hash, such as one holding only an API key,
  // does not count, and setup stays open. The enabled flag is not looked at.
  for (const auto& id : state.identities)
    if (id.role == identity::kRoleOrganisationAdmin && !id.password_hash.empty()) return true;
  return false;
}

// Builds the cookie both for setting and for clearing it. A browser replaces a cookie only when
// name and path agree, so both uses must go through the same values here.
base::http::Cookie bootstrapCookie(const Request& req, std::string value, int64_t max_age) {
  base::http::Cookie c;
  c.name = std::string(kBootstrapCookie);
  c.value = std::move(value);
  c.path.push_back('/');  // not `= "/"`, on which g++ 12 gives a false -Wrestrict
  c.http_only = true;
  c.same_site = "Strict";
  c.max_age = max_age;
  c.secure = requestIsTLS(req);
  return c;
}

}  // namespace

bool Server::bootstrapValid(std::string_view token) const {
  // Without this test an empty token would equal an unset BootstrapToken and open the setup to
  // everyone.
  if (BootstrapToken.empty() || token.empty()) return false;
  if (!identity::constantTimeEqual(BootstrapToken, token)) return false;
  // The expiry instant itself is already too late. A zero expiry means that the token does not
  // lapse with time.
  if (!BootstrapExpires.IsZero()) return sessionNow() < BootstrapExpires;
  return true;
}

// Moves the token from the link's path into an HttpOnly cookie and redirects to the console, whose
// later setup requests are authorised by that cookie. Once an administrator exists, the link
// merely leads to the console, whatever its token.
void bootstrapLink(const Server& s, Request& req, Response& resp) {
  if (configured(*s.Store->Snapshot())) return base::http::Redirect(req, resp, "/admin/", 303);
  const std::string token(base::TrimSpace(req.PathValue("token")));
  if (!s.bootstrapValid(token)) {
    resp.status = 410;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = "This Tarnwick setup link is invalid or has expired.\n";
    return;
  }
  int64_t max_age = kDefaultBootstrapMaxAge;
  if (!s.BootstrapExpires.IsZero()) {
    // The cookie is given the time the token has left, cut to whole seconds: 90.7 seconds become
    // 90.
    max_age =
        std::chrono::duration_cast<std::chrono::seconds>(s.BootstrapExpires.Sub(base::Time::Now()))
            .count();
  }
  // With less than a second left the cut gives 0, and a Max-Age of 0 would make the browser drop
  // the cookie at once.
  if (max_age < 1) max_age = 1;
  resp.SetCookie(bootstrapCookie(req, token, max_age));
  base::http::Redirect(req, resp, "/admin/", 303);
}

void setupStatus(const Server& s, Request& req, Response& resp) {
  SetupStatus status;
  status.configured = configured(*s.Store->Snapshot());
  // Without the cookie, setup_authorized keeps its default of false.
  if (auto cookie = req.Cookie(kBootstrapCookie))
    status.setup_authorized = s.bootstrapValid(*cookie);
  // If the settings cannot be read, both sign-in flags stay false and the status is still answered
  // with 200.
  if (auto settings = identitySettings(s.ConfigPath)) {
    status.ldap_enabled = settings->ldap.enabled;
    status.oidc_enabled = settings->oidc.enabled;
  }
  writeJSON(resp, 200, status);
}

// Checks run from cheap to costly: cookie, existing administrator, body, EULA, fields. Only then
// is the password hashed and the workspace stored, after which the new administrator is signed in.
void setupAdmin(const Server& s, Request& req, Response& resp) {
  auto cookie = req.Cookie(kBootstrapCookie);
  if (!cookie || !s.bootstrapValid(*cookie))
    return writeError(resp, 401, "unauthorized", "setup link is invalid or has expired");
  // An early refusal that spares the body and the key derivation. It reads a snapshot that may be
  // outdated by the time of the update, so the check is repeated there.
  if (configured(*s.Store->Snapshot()))
    return writeError(resp, 409, "already_configured", "the first administrator already exists");

  SetupRequest in;
  // The body is one JSON object of the declared members.
  if (!decodeBody(
          req, resp, in,
          {.limit = kSetupBodyLimit, .null_as_empty = false, .message = "invalid setup request"}))
    return;
  if (!in.accept_eula)
    return writeError(resp, 400, "eula_required",
                      "the Tarnwick EULA must be accepted before creating the workspace");
  const std::string organisation(base::TrimSpace(in.organisation));
  const std::string name(base::TrimSpace(in.name));
  const std::string email = base::ToLower(base::TrimSpace(in.email));
  if (organisation.empty() || name.empty() || !base::PlainAddress(email) ||
      !identity::passwordPolicy(in.password))
    return writeError(resp, 400, "invalid_request",
                      "organisation, name, valid email and a password of at least 14 characters "
                      "are required");

  const identity::StoredPassword stored = identity::newStoredPassword(in.password);
  const base::Time t = base::Time::Now();
  // The organisation, administrator and audit event share this stamp, so their ids differ only in
  // the prefix.
  const std::string stamp = identity::newStoreID("", t).substr(1);  // the time part alone

  identity::Organisation org;
  org.id = "org-" + stamp;
  org.name = organisation;
  identity::Identity admin;
  admin.id = "admin-" + stamp;
  admin.organisation_id = org.id;
  admin.email = email;
  admin.role = std::string(identity::kRoleOrganisationAdmin);
  admin.enabled = true;
  admin.password_salt = stored.salt;
  admin.password_hash = stored.hash;
  admin.display_name = name;
  admin.created_at = t;
  identity::AuditEvent eula;
  eula.id = "audit-eula-" + stamp;
  eula.organisation_id = org.id;
  eula.identity_id = admin.id;
  eula.type = "eula.accepted";
  eula.at = t;
  eula.data["version"] = boost::json::string(s.Version);

  bool conflict = false;
  auto st = s.Store->Update([&](identity::State& state) -> base::Status {
    // Two requests with the same link can both pass the earlier check; the one whose update runs
    // second finds the first one's administrator here and is answered with 409, having added
    // nothing.
    if (configured(state)) {
      conflict = true;
      return base::Error("the first administrator already exists", base::ErrorKind::kConflict);
    }
    state.organisations.push_back(org);
    state.identities.push_back(admin);
    state.audit_events.push_back(eula);
    return {};
  });
  if (conflict)
    return writeError(resp, 409, "already_configured", "the first administrator already exists");
  if (!st) return writeError(resp, 500, "setup_failed", "could not save administrator");

  // The administrator is already stored at this point. If no session can be made, the answer is
  // 500, yet repeating the request gives 409, and the way in is an ordinary sign-in with the
  // chosen password.
  auto session = s.Store->CreateSession(admin.id, kSessionLifetime, t);
  if (!session) return writeError(resp, 500, "setup_failed", "could not create session");
  resp.SetCookie(sessionCookie(req, std::move(session->token)));
  // An empty value with a Max-Age of 0 makes the browser discard the setup cookie.
  base::http::Cookie clear = bootstrapCookie(req, "", 0);
  clear.secure = false;
  resp.SetCookie(clear);
  // The result is ignored, so a file that is already gone does not fail a finished setup. The
  // token in memory is left as it is; from now on the stored administrator is what closes the
  // setup.
  if (!s.BootstrapFile.empty()) std::remove(s.BootstrapFile.c_str());
  writeJSON(resp, 201, SetupCreated{true, email, "super_administrator"});
}

}  // namespace tarnwick::httpapi
