// Sign-in with an API key or a password (and a one-time code when the identity has them on),
// sign-out, the caller query, and the account-security endpoints through which staff manage
// their own one-time codes and sessions.
#include "src/httpapi/security_admin.h"

#include <mutex>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/httpapi/config_file.h"
#include "src/httpapi/password.h"
#include "src/httpapi/server.h"
#include "src/httpapi/totp.h"

namespace tarnwick::httpapi {

namespace {

constexpr size_t kLoginBodyLimit = 65536;
constexpr size_t kSecurityBodyLimit = 16384;

struct LoginRequest {
  std::string email;
  std::string password;
  std::string otp;
};
TW_JSON(LoginRequest, TW_M(email), TW_M(password), TW_M(otp));

struct ConfirmRequest {
  std::string code;
};
TW_JSON(ConfirmRequest, TW_M(code));

struct SessionActionRequest {
  std::string id;
  bool all = false;
};
TW_JSON(SessionActionRequest, TW_M(id), TW_M(all));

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
  int64_t password_minimum = static_cast<int64_t>(kPasswordMinimum);
};
TW_JSON(SecurityOverview, TW_M(mfa_enabled), TW_M(sessions), TW_M(password_minimum));

std::mutex directory_mu;
DirectorySignIn& directoryStep() {
  // The directory sign-in of ldap.cpp unless a test installs another step.
  static DirectorySignIn step = [](const Server& server, const std::string& email,
                                   const std::string& password) {
    return server.authenticateLDAP(email, password);
  };
  return step;
}

// Reads a JSON body of at most `limit` bytes: its first JSON value, decoded into T.
template <class T>
base::Result<T> readBody(Request& req, size_t limit, bool strict) {
  TW_TRY(std::string body, req.ReadBody(limit));
  TW_TRY(boost::json::value v, base::json::ParseFirst(body));
  T out{};
  TW_CHECK(base::json::Decode(v, out, base::json::DecodeOptions{strict}));
  return out;
}

void writeObject(Response& resp, int status, boost::json::object o) { writeJSON(resp, status, o); }

bool isStaff(const vendor::Identity& who) { return vendor::IsStaffRole(who.role); }

void staffRequired(Response& resp) {
  writeError(resp, 403, "staff_required", "staff access required");
}

}  // namespace

bool requestIsTLS(const base::http::Request& req) {
  auto proto = req.Header("X-Forwarded-Proto");
  return proto && base::EqualFold(*proto, "https");
}

base::http::Cookie sessionCookie(const base::http::Request& req, std::string token) {
  base::http::Cookie c;
  c.name = std::string(kSessionCookieName);
  c.value = std::move(token);
  c.path = "/";
  c.http_only = true;
  c.same_site = "Lax";
  c.max_age = kSessionMaxAge;
  c.secure = requestIsTLS(req);
  return c;
}

void setDirectorySignIn(DirectorySignIn step) {
  std::lock_guard lock(directory_mu);
  directoryStep() = std::move(step);
}

std::string Server::secretPath(std::string_view name) const {
  std::string dir = SecretsDir.empty() ? std::string(kDefaultSecretsDir) : SecretsDir;
  return dir + "/" + std::string(name);
}

void Server::addSessionHandlers(HandlerSet& set) const {
  auto plain = [this](void (Server::*fn)(Request&, Response&) const) -> base::http::Handler {
    return [this, fn](Request& req, Response& resp) { (this->*fn)(req, resp); };
  };
  auto caller = [this](void (Server::*fn)(Request&, Response&, const vendor::Identity&)
                           const) -> IdentityHandler {
    return [this, fn](Request& req, Response& resp, const vendor::Identity& who) {
      (this->*fn)(req, resp, who);
    };
  };
  set.plain["login"] = plain(&Server::login);
  set.plain["logout"] = plain(&Server::logout);
  set.caller["whoami"] = caller(&Server::whoami);
  set.caller["securityOverview"] = caller(&Server::securityOverview);
  set.caller["securityMFASetup"] = caller(&Server::securityMFASetup);
  set.caller["securityMFAConfirm"] = caller(&Server::securityMFAConfirm);
  set.caller["securityMFADisable"] = caller(&Server::securityMFADisable);
  set.caller["securitySessionAction"] = caller(&Server::securitySessionAction);
}

bool Server::establishSession(Request& req, Response& resp, const vendor::Identity& who) const {
  auto created = Store->CreateSession(who.id, kSessionLifetime, sessionNow());
  if (!created) {
    writeError(resp, 500, "session_error", created.error().text());
    return false;
  }
  resp.SetCookie(sessionCookie(req, std::move(created->token)));
  return true;
}

void Server::login(Request& req, Response& resp) const {
  const std::string authorization(req.Header("Authorization").value_or(std::string_view()));
  auto snapshot = Store->Snapshot();
  auto keyed = Authenticate(authorization, snapshot->identities);

  std::string email;  // as sent; empty when no body was decoded
  std::optional<vendor::Identity> who;
  base::Error cause("invalid credentials");
  if (keyed) {
    who = std::move(*keyed);
  } else {
    cause = keyed.error();
    const std::string_view type = req.Header("Content-Type").value_or(std::string_view());
    std::optional<LoginRequest> body;
    if (type.find("application/json") != std::string_view::npos) {
      if (auto decoded = readBody<LoginRequest>(req, kLoginBodyLimit, true))
        body = std::move(*decoded);
    }
    if (body) {
      email = body->email;
      const std::string otp(base::TrimSpace(body->otp));
      // The one-time code check of an identity whose password (or directory sign-in) was right.
      auto secondFactor = [&](const vendor::Identity& id) {
        if (!id.totp_enabled) return true;
        auto secret = openTOTPSecret(secretPath(kTOTPKeyFile), id.totp_secret, id.id);
        return secret && validTOTP(*secret, otp, sessionNow());
      };
      snapshot = Store->Snapshot();
      const std::string_view wanted = base::TrimSpace(body->email);
      bool is_locked = false;
      for (const auto& id : snapshot->identities)
        if (base::EqualFold(id.email, wanted) && locked(sessionNow(), id)) is_locked = true;
      if (is_locked) {
        cause = base::Error("account temporarily locked after repeated sign-in failures");
      } else if (auto local =
                     authenticatePassword(body->email, body->password, snapshot->identities)) {
        if (secondFactor(*local))
          who = std::move(*local);
        else
          cause = base::Error("multi-factor verification code required");
      } else {
        cause = base::Error("invalid credentials");
        DirectorySignIn step;
        {
          std::lock_guard lock(directory_mu);
          step = directoryStep();
        }
        if (step) {
          if (auto directory = step(*this, body->email, body->password)) {
            if (secondFactor(*directory))
              who = std::move(*directory);
            else
              cause = base::Error("multi-factor verification code required");
          }
        }
      }
    }
  }

  const std::string source_ip = requestSourceIP(req, TrustedProxyCIDRs);
  if (!who) {
    (void)Store->RegisterLoginFailure(email, sessionNow(), kLoginFailureThreshold, kLoginLockTime);
    const base::Time at = base::Time::Now();
    vendor::AccessEvent event;
    event.id = vendor::newStoreID("access", at);
    event.email = base::ToLower(base::TrimSpace(email));
    event.event = "administrator.login";
    event.outcome = "failed";
    event.source_ip = source_ip;
    event.detail = "invalid credentials";
    event.at = at;
    (void)Store->RecordAccess(std::move(event));
    writeError(resp, 401, "unauthorized", cause.text());
    return;
  }

  if (!establishSession(req, resp, *who)) return;
  const base::Time at = base::Time::Now();
  // Also clears the failure count in the same store change, so a failure that landed while the
  // password was being checked does not survive the success.
  (void)Store->RecordLogin(who->id, at);
  vendor::AccessEvent event;
  event.id = vendor::newStoreID("access", at);
  event.email = who->email;
  event.identity_id = who->id;
  event.event = "administrator.login";
  event.outcome = "success";
  event.source_ip = source_ip;
  event.at = at;
  (void)Store->RecordAccess(std::move(event));
  writeObject(resp, 200, {{"id", who->id}, {"role", who->role}, {"expires_in", kSessionMaxAge}});
}

void Server::logout(Request& req, Response& resp) const {
  auto who = identityFromRequest(req);
  if (auto cookie = req.Cookie(kSessionCookieName)) (void)Store->RevokeSession(*cookie);
  if (who) {
    const base::Time at = sessionNow();
    vendor::AccessEvent event;
    event.id = vendor::newStoreID("access", at);
    event.email = who->email;
    event.identity_id = who->id;
    event.event = "session.logout";
    event.outcome = "success";
    event.source_ip = requestSourceIP(req, TrustedProxyCIDRs);
    event.at = at;
    (void)Store->RecordAccess(std::move(event));
  }
  base::http::Cookie clear;
  clear.name = std::string(kSessionCookieName);
  clear.path = "/";
  clear.http_only = true;
  clear.same_site = "Lax";
  clear.max_age = 0;
  resp.SetCookie(clear);
  writeObject(resp, 200, {{"status", "logged_out"}});
}

void Server::whoami(Request& req, Response& resp, const vendor::Identity& who) const {
  auto ip = ClientIP(req, TrustedProxyCIDRs);
  if (!ip) {
    writeError(resp, 400, "invalid_client_ip", ip.error().text());
    return;
  }
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String(who.id);
  w.Key("vendor_id");
  w.String(who.vendor_id);
  w.Key("organisation_id");
  w.String(who.organisation_id);
  w.Key("email");
  w.String(who.email);
  w.Key("role");
  w.String(who.role);
  w.Key("source_ip");
  w.String(ip->String());
  if (who.role == vendor::kRoleVendor) {
    auto snapshot = Store->Snapshot();
    const vendor::Assignment* assignment = nullptr;
    for (const auto& a : snapshot->assignments) {
      if (a.vendor_id == who.vendor_id && a.organisation_id == who.organisation_id && a.enabled) {
        assignment = &a;
        break;
      }
    }
    if (assignment) {
      const vendor::Policy* policy = nullptr;
      for (const auto& p : snapshot->policies)
        if (p.assignment_id == assignment->id) policy = &p;
      const vendor::Policy none;
      const vendor::Policy& use = policy ? *policy : none;
      auto list = [&w](const std::vector<std::string>& items) {
        if (items.empty()) {
          w.Null();
          return;
        }
        w.BeginArray();
        for (const auto& s : items) w.String(s);
        w.EndArray();
      };
      w.Key("assignment_id");
      w.String(assignment->id);
      w.Key("assignment_expires_at");
      w.TimeValue(assignment->expires_at);
      w.Key("allowed_domains");
      list(use.allowed_domains);
      w.Key("approved_names");
      list(use.allowed_names);
      w.Key("renewal_before_days");
      w.Int(use.RenewalWindow());
      w.Key("replacement_only");
      w.Bool(use.replacement_only);
    }
  }
  w.EndObject();
  writeJSONText(resp, 200, std::move(out));
}

void Server::securityOverview(Request&, Response& resp, const vendor::Identity& who) const {
  if (!isStaff(who)) return staffRequired(resp);
  SecurityOverview overview;
  overview.mfa_enabled = who.totp_enabled;
  const base::Time now = sessionNow();
  auto snapshot = Store->Snapshot();
  for (const auto& s : snapshot->sessions) {
    if (s.identity_id != who.id || s.revoked || !(now < s.expires_at)) continue;
    overview.sessions.push_back({s.token_sha256, s.created_at, s.last_used_at, s.expires_at});
  }
  writeJSON(resp, 200, overview);
}

void Server::securityMFASetup(Request&, Response& resp, const vendor::Identity& who) const {
  if (!isStaff(who)) return staffRequired(resp);
  auto secret = newTOTPSecret();
  if (!secret) return writeError(resp, 500, "mfa_setup_failed", secret.error().text());
  auto sealed = sealTOTPSecret(secretPath(kTOTPKeyFile), *secret, who.id);
  if (!sealed) return writeError(resp, 500, "mfa_setup_failed", sealed.error().text());
  auto st = Store->Update([&](vendor::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      id.totp_secret = *sealed;
      id.totp_enabled = false;
      break;
    }
    return {};
  });
  if (!st) return writeError(resp, 500, "mfa_setup_failed", st.error().text());
  writeObject(resp, 200, {{"secret", *secret}, {"otpauth_uri", otpauthURI(who.email, *secret)}});
}

void Server::securityMFAConfirm(Request& req, Response& resp, const vendor::Identity& who) const {
  if (!isStaff(who)) return staffRequired(resp);
  auto body = readBody<ConfirmRequest>(req, kSecurityBodyLimit, false);
  if (!body) return writeError(resp, 400, "invalid_request", "invalid request");
  const std::string code(base::TrimSpace(body->code));
  const std::string key_path = secretPath(kTOTPKeyFile);
  const base::Time now = sessionNow();
  bool valid = false;
  // A wrong code changes nothing: the change refuses, so nothing is written.
  (void)Store->Update([&](vendor::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      if (id.totp_secret.empty()) break;
      auto secret = openTOTPSecret(key_path, id.totp_secret, id.id);
      if (!secret || !validTOTP(*secret, code, now)) break;
      valid = true;
      id.totp_enabled = true;
      return {};
    }
    return base::Error("verification code is invalid");
  });
  if (!valid) return writeError(resp, 400, "mfa_code_invalid", "verification code is invalid");
  writeObject(resp, 200, {{"enabled", true}});
}

void Server::securityMFADisable(Request&, Response& resp, const vendor::Identity& who) const {
  if (!isStaff(who)) return staffRequired(resp);
  (void)Store->Update([&](vendor::State& state) -> base::Status {
    for (auto& id : state.identities) {
      if (id.id != who.id) continue;
      id.totp_secret.clear();
      id.totp_enabled = false;
      break;
    }
    return {};
  });
  (void)Store->RevokeIdentitySessions(who.id);
  writeObject(resp, 200, {{"enabled", false}});
}

void Server::securitySessionAction(Request& req, Response& resp,
                                   const vendor::Identity& who) const {
  if (!isStaff(who)) return staffRequired(resp);
  auto body = readBody<SessionActionRequest>(req, kSecurityBodyLimit, false);
  if (!body) return writeError(resp, 400, "invalid_request", "invalid request");
  if (body->all) {
    (void)Store->RevokeIdentitySessions(who.id);
    return writeObject(resp, 200, {{"revoked", true}});
  }
  bool found = false;
  if (!body->id.empty()) {
    auto snapshot = Store->Snapshot();
    for (const auto& s : snapshot->sessions)
      if (s.identity_id == who.id && s.token_sha256 == body->id) found = true;
  }
  if (!found) return writeError(resp, 404, "session_not_found", "session not found");
  (void)Store->RevokeSessionHash(body->id);
  writeObject(resp, 200, {{"revoked", true}});
}

}  // namespace tarnwick::httpapi
