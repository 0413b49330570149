// The sign-in endpoint (the sequence itself is identity::SignIn), sign-out and the caller query.
#include "src/httpapi/session.h"

#include <mutex>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/config/rewrite.h"
#include "src/httpapi/request.h"
#include "src/httpapi/security.h"
#include "src/httpapi/server.h"
#include "src/identity/api_key.h"
#include "src/identity/sign_in.h"
#include "src/identity/totp.h"

namespace tarnwick::httpapi {

namespace {

constexpr size_t kLoginBodyLimit = 65536;

struct LoginRequest {
  std::string email;
  std::string password;
  std::string otp;
};
TW_JSON(LoginRequest, TW_M(email), TW_M(password), TW_M(otp));

std::mutex directory_mu;
DirectorySignIn& directoryStep() {
  // The directory sign-in of Server::authenticateLDAP unless a test installs another step.
  static DirectorySignIn step = [](const Server& server, const std::string& email,
                                   const std::string& password) {
    return server.authenticateLDAP(email, password);
  };
  return step;
}

// Reads a JSON body of at most `limit` bytes: its first JSON value, decoded into T.
template <class T>
base::Result<T> readBody(Request& req, size_t limit, bool strict) {
  TW_TRY(boost::json::value v, detail::readJSONBody(req, limit));
  T out{};
  TW_CHECK(base::json::Decode(v, out, detail::bodyDecodeOptions(strict)));
  return out;
}

void writeObject(Response& resp, int status, boost::json::object o) { writeJSON(resp, status, o); }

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

bool sessionStillLive(const identity::State& state, std::string_view token_sha256, base::Time now) {
  for (const auto& sess : state.sessions)
    if (sess.token_sha256 == token_sha256 && !sess.revoked && now.Before(sess.expires_at))
      return true;
  return false;
}

void setDirectorySignIn(DirectorySignIn step) {
  std::lock_guard lock(directory_mu);
  directoryStep() = std::move(step);
}

base::Result<identity::Identity> Server::authenticateLDAP(const std::string& email,
                                                          const std::string& password) const {
  return identity::DirectorySignIn(*Store, ConfigPath, email, password, base::Time::Now());
}

bool Server::establishSession(Request& req, Response& resp, const identity::Identity& who) const {
  auto created = Store->CreateSession(who.id, kSessionLifetime, sessionNow());
  if (!created) {
    writeError(resp, 500, "session_error", created.error().text());
    return false;
  }
  resp.SetCookie(sessionCookie(req, std::move(created->token)));
  return true;
}

void login(const Server& s, Request& req, Response& resp) {
  identity::SignInAttempt attempt;
  attempt.authorization = std::string(req.Header("Authorization").value_or(std::string_view()));
  // A body that is not JSON, or does not decode strictly, is no body: the attempt then has the
  // bearer key or nothing.
  const std::string_view type = req.Header("Content-Type").value_or(std::string_view());
  if (type.find("application/json") != std::string_view::npos) {
    if (auto body = readBody<LoginRequest>(req, kLoginBodyLimit, true))
      attempt.credentials = identity::PasswordCredentials{
          std::move(body->email), std::move(body->password), std::move(body->otp)};
  }
  attempt.source_ip = requestSourceIP(req, s.TrustedProxyCIDRs);
  attempt.at = s.sessionNow();

  identity::SignInOptions options;
  options.totp_key_path = s.secretPath(identity::kTOTPKeyFile);
  {
    std::lock_guard lock(directory_mu);
    if (DirectorySignIn step = directoryStep())
      options.directory = [&s, step = std::move(step)](const std::string& email,
                                                       const std::string& password) {
        return step(s, email, password);
      };
  }

  // A failure has been counted and logged by the time it is answered.
  auto who = identity::SignIn(*s.Store, attempt, options);
  if (!who) {
    resp.SendAfter(s.FailedSignInPause);
    return writeError(resp, 401, "unauthorized", who.error().text());
  }
  if (!s.establishSession(req, resp, *who)) return;
  // The session is saved already; the sign-in time and the access event are records beside it.
  base::Discard(
      identity::RecordSignIn(*s.Store, *who, attempt),
      "the session is saved already; the sign-in time and the access event are records beside it");
  writeObject(resp, 200, {{"id", who->id}, {"role", who->role}, {"expires_in", kSessionMaxAge}});
}

void logout(const Server& s, Request& req, Response& resp) {
  // Ending a session with its cookie is a change like any other: it must come from the server's
  // own pages, so that a page of another origin cannot sign a browser out.
  if (req.Cookie(kSessionCookieName) &&
      !identity::AuthenticateAPIKey(req.Header("Authorization").value_or(std::string_view()),
                                    s.Store->Snapshot()->identities)) {
    if (auto refusal = s.crossSiteRefusal(req)) {
      writeError(resp, 403, refusal->first, refusal->second);
      return;
    }
  }
  auto who = s.identityFromRequest(req);
  // An unknown or already ended session is no failure; a live one that the store could not
  // revoke goes on working, so the caller is told (the cookie is cleared all the same).
  std::optional<base::Error> failed;
  if (auto cookie = req.Cookie(kSessionCookieName)) {
    if (auto st = s.Store->RevokeSession(*cookie);
        !st &&
        sessionStillLive(*s.Store->Snapshot(), identity::HashAPIKey(*cookie), s.sessionNow()))
      failed = st.error();
  }
  // The sign-out itself is saved; the log entry is written in the background.
  if (who && !failed)
    identity::RecordSignOut(*s.Store, *who, requestSourceIP(req, s.TrustedProxyCIDRs),
                            s.sessionNow());
  base::http::Cookie clear;
  clear.name = std::string(kSessionCookieName);
  clear.path = "/";
  clear.http_only = true;
  clear.same_site = "Lax";
  clear.max_age = 0;
  resp.SetCookie(clear);
  if (failed) return writeError(resp, 500, "sign_out_failed", failed->text());
  writeObject(resp, 200, {{"status", "logged_out"}});
}

void whoami(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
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
  if (who.role == identity::kRoleVendor) {
    auto snapshot = s.Store->Snapshot();
    const identity::VendorAccess access = identity::VendorAccessOf(*snapshot, who);
    if (const identity::Assignment* assignment = access.assignment) {
      const identity::Policy none;
      const identity::Policy& use = access.policy ? *access.policy : none;
      auto list = [&w](const std::vector<std::string>& items) {
        if (items.empty()) {
          w.Null();
          return;
        }
        w.BeginArray();
        for (const auto& item : items) w.String(item);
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

}  // namespace tarnwick::httpapi
