// The account-security endpoints through which staff manage their own one-time codes and
// sessions.
#include "src/httpapi/security_admin.h"

#include <mutex>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/config/rewrite.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/httpapi/session.h"
#include "src/identity/password.h"
#include "src/identity/totp.h"

namespace tarnwick::httpapi {

namespace {

// Shared by the two endpoints here that read a body. Undeclared members are ignored, and a body of
// null decodes like {}, leaving the record's defaults; refusals keep the default 400
// "invalid_request".
constexpr BodyOptions kSecurityBody{.limit = 16384, .strict = false, .message = "invalid request"};

struct ConfirmRequest {
  std::string code;
};
TW_JSON(ConfirmRequest, TW_M(code));

struct SessionActionRequest {
  std::string id;
  bool all = false;
};
TW_JSON(SessionActionRequest, TW_M(id), TW_M(all));

// One listed session. Its id is the stored hash of the token, the same value securitySessionAction
// accepts to end it, so the token itself is not sent back.
struct SessionEntry {
  std::string id;
  base::Time created_at;
  base::Time last_used_at;
  base::Time expires_at;
};
TW_JSON(SessionEntry, TW_M(id), TW_M(created_at), TW_M(last_used_at), TW_M(expires_at));

struct SecurityOverview {
  bool mfa_enabled = false;
  std::vector<SessionEntry> sessions;
  int64_t password_minimum = static_cast<int64_t>(identity::kPasswordMinimum);
};
TW_JSON(SecurityOverview, TW_M(mfa_enabled), TW_M(sessions), TW_M(password_minimum));

// Takes the object by value so that callers can pass a braced list of pairs, from which the
// writeJSON template could not deduce a type.
void writeObject(Response& resp, int status, boost::json::object o) { writeJSON(resp, status, o); }

}  // namespace

// An empty SecretsDir falls back to config::kDefaultSecretsDir. Setup and confirmation both get
// the key file's path here, so they seal and open with the same file.
std::string Server::secretPath(std::string_view name) const {
  std::string dir = SecretsDir.empty() ? std::string(config::kDefaultSecretsDir) : SecretsDir;
  return dir + "/" + std::string(name);
}

void securityOverview(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  SecurityOverview overview;
  overview.mfa_enabled = who.totp_enabled;
  const base::Time now = s.sessionNow();
  auto snapshot = s.Store->Snapshot();
  for (const auto& sess : snapshot->sessions) {
    // Lists the caller's own live sessions; one whose expiry equals the current time already
    // counts as expired.
    if (sess.identity_id != who.id || sess.revoked || !(now < sess.expires_at)) continue;
    overview.sessions.push_back(
        {sess.token_sha256, sess.created_at, sess.last_used_at, sess.expires_at});
  }
  writeJSON(resp, 200, overview);
}

void securityMFASetup(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  auto secret = identity::newTOTPSecret();
  if (!secret) return writeError(resp, 500, "mfa_setup_failed", secret.error().text());
  // Sealed under the identity's id, so opening it later needs the same id. The store receives the
  // sealed form, while the answer below carries the readable secret for the authenticator app.
  auto sealed = identity::sealTOTPSecret(s.secretPath(identity::kTOTPKeyFile), *secret, who.id);
  if (!sealed) return writeError(resp, 500, "mfa_setup_failed", sealed.error().text());
  auto st = s.Store->Update([&](identity::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      id.totp_secret = *sealed;
      // The new secret stays pending until securityMFAConfirm accepts a code made from it.
      id.totp_enabled = false;
      break;
    }
    return {};
  });
  if (!st) return writeError(resp, 500, "mfa_setup_failed", st.error().text());
  writeObject(resp, 200,
              {{"secret", *secret}, {"otpauth_uri", identity::otpauthURI(who.email, *secret)}});
}

void securityMFAConfirm(const Server& s, Request& req, Response& resp,
                        const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  ConfirmRequest in;
  if (!decodeBody(req, resp, in, kSecurityBody)) return;
  const ConfirmRequest* body = &in;
  const std::string code(base::TrimSpace(body->code));
  const std::string key_path = s.secretPath(identity::kTOTPKeyFile);
  const base::Time now = s.sessionNow();
  // Set inside the change to tell the two failures of Update apart: still false means the code was
  // refused, true with a failed status means the store could not save. Hence valid is tested
  // before stored.
  bool valid = false;
  // A wrong code changes nothing: the change refuses, so nothing is written.
  auto stored = s.Store->Update([&](identity::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      // No secret set up, a seal that does not open and a wrong code all leave the loop for the
      // one refusal below, so the caller sees the same answer for each.
      if (id.totp_secret.empty()) break;
      auto secret = identity::openTOTPSecret(key_path, id.totp_secret, id.id);
      if (!secret || !identity::validTOTP(*secret, code, now)) break;
      valid = true;
      id.totp_enabled = true;
      return {};
    }
    return base::Error("verification code is invalid");
  });
  if (!valid) return writeError(resp, 400, "mfa_code_invalid", "verification code is invalid");
  // A right code whose change the store could not write: the second factor is still off.
  if (!stored) return writeError(resp, 500, "mfa_confirm_failed", stored.error().text());
  writeObject(resp, 200, {{"enabled", true}});
}

void securityMFADisable(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  // The factor and every session of the identity end in one change, so that a write the store
  // refuses leaves both as they were and the caller is told.
  auto st = s.Store->Update([&](identity::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      id.totp_secret.clear();
      id.totp_enabled = false;
      break;
    }
    for (auto& sess : state.sessions)
      if (sess.identity_id == who.id) sess.revoked = true;
    return {};
  });
  if (!st) return writeError(resp, 500, "mfa_disable_failed", st.error().text());
  writeObject(resp, 200, {{"enabled", false}});
}

// Ends one or all of the caller's sessions. `all` wins over `id`: {"all":true,"id":"x"} ends them
// all and does not look at "x".
void securitySessionAction(const Server& s, Request& req, Response& resp,
                           const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  SessionActionRequest in;
  if (!decodeBody(req, resp, in, kSecurityBody)) return;
  const SessionActionRequest* body = &in;
  if (body->all) {
    if (auto st = s.Store->RevokeIdentitySessions(who.id); !st)
      return writeError(resp, 500, "sign_out_failed", st.error().text());
    return writeObject(resp, 200, {{"revoked", true}});
  }
  bool found = false;
  // An unknown session and another identity's session both end in 404, so the answer does not tell
  // them apart. A session already revoked is still found here.
  if (!body->id.empty()) {
    auto snapshot = s.Store->Snapshot();
    for (const auto& sess : snapshot->sessions)
      if (sess.identity_id == who.id && sess.token_sha256 == body->id) found = true;
  }
  if (!found) return writeError(resp, 404, "session_not_found", "session not found");
  // A failed write matters only while the session is still live in a fresh snapshot. If it had
  // already ended, the caller has what was asked for and gets 200.
  if (auto st = s.Store->RevokeSessionHash(body->id);
      !st && sessionStillLive(*s.Store->Snapshot(), body->id, s.sessionNow()))
    return writeError(resp, 500, "sign_out_failed", st.error().text());
  writeObject(resp, 200, {{"revoked", true}});
}

}  // namespace tarnwick::httpapi
