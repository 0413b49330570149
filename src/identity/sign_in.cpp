#include "src/identity/sign_in.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/config/identity_change.h"
#include "src/identity/api_key.h"
#include "src/identity/ldap.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/identity/totp.h"

namespace tarnwick::identity {

namespace {

constexpr std::string_view kSignInEvent = "administrator.login";
constexpr std::string_view kSignOutEvent = "session.logout";

// Logs the successful `event` of `who` as an access event (written in the background).
void recordSuccess(Store& store, const Identity& who, std::string_view event_name,
                   const std::string& source_ip, base::Time at) {
  AccessEvent event;
  event.id = newStoreID("access", at);
  event.email = who.email;
  event.identity_id = who.id;
  event.event = std::string(event_name);
  event.outcome = "success";
  event.source_ip = source_ip;
  event.at = at;
  store.RecordAccess(std::move(event));
}

// The password (or directory) steps of an attempt with credentials; sets `cause` on failure.
std::optional<Identity> signInWithPassword(Store& store, const PasswordCredentials& sent,
                                           base::Time at, const SignInOptions& options,
                                           base::Error& cause) {
  const std::string otp(base::TrimSpace(sent.otp));
  // The one-time code check of an identity whose password (or directory sign-in) was right.
  auto secondFactor = [&](const Identity& id) {
    if (!id.totp_enabled) return true;
    auto secret = openTOTPSecret(options.totp_key_path, id.totp_secret, id.id);
    return secret && validTOTP(*secret, otp, at);
  };
  auto passed = [&](Identity id) -> std::optional<Identity> {
    if (secondFactor(id)) return id;
    cause = base::Error("multi-factor verification code required");
    return std::nullopt;
  };

  // Only the identities with that e-mail matter to the lock check and the password.
  const std::vector<Identity> candidates = store.IdentitiesWithEmail(sent.email);
  bool is_locked = std::any_of(candidates.begin(), candidates.end(),
                               [&](const Identity& id) { return locked(at, id); });
  // An e-mail that no identity has locks alike, so that the answer does not tell it apart.
  if (candidates.empty()) {
    const auto until = store.UnknownEmailLock(sent.email);
    is_locked = until && at < *until;
  }
  if (is_locked) {
    cause = base::Error("account temporarily locked after repeated sign-in failures");
    return std::nullopt;
  }
  if (auto local = authenticatePassword(sent.email, sent.password, candidates))
    return passed(std::move(*local));
  cause = base::Error("invalid credentials");
  if (!options.directory) return std::nullopt;
  auto directory = options.directory(sent.email, sent.password);
  if (!directory) return std::nullopt;
  return passed(std::move(*directory));
}

}  // namespace

base::Result<Identity> SignIn(Store& store, const SignInAttempt& attempt,
                              const SignInOptions& options) {
  // Without a bearer key no snapshot is taken at all (the answer is "bearer token required"
  // either way).
  auto keyed = base::HasPrefix(attempt.authorization, "Bearer ")
                   ? AuthenticateAPIKey(attempt.authorization, store.Snapshot()->identities)
                   : AuthenticateAPIKey(attempt.authorization, {});
  if (keyed) return keyed;

  base::Error cause = keyed.error();
  if (attempt.credentials) {
    if (auto who = signInWithPassword(store, *attempt.credentials, attempt.at, options, cause))
      return std::move(*who);
  }

  // The failure is counted in memory at once (the lock-out holds whatever the disk does), and it
  // and the access event are written in the background: a failed sign-in promises the caller
  // nothing, so it never waits for the disk.
  const std::string email = attempt.credentials ? attempt.credentials->email : std::string();
  base::Discard(
      store.RegisterLoginFailure(email, attempt.at, kLoginFailureThreshold, kLoginLockTime),
      "a failed sign-in promises nothing; its count is in memory at once");
  AccessEvent event;
  event.id = newStoreID("access", attempt.at);
  event.email = base::ToLower(base::TrimSpace(email));
  event.event = std::string(kSignInEvent);
  event.outcome = "failed";
  event.source_ip = attempt.source_ip;
  event.detail = "invalid credentials";
  event.at = attempt.at;
  store.RecordAccess(std::move(event));
  return cause;
}

base::Status RecordSignIn(Store& store, const Identity& who, const SignInAttempt& attempt) {
  // Also clears the failure count in the same store change, so a failure that landed while the
  // password was being checked does not survive the success.
  auto login = store.RecordLogin(who.id, attempt.at);
  recordSuccess(store, who, kSignInEvent, attempt.source_ip, attempt.at);
  return login;
}

void RecordSignOut(Store& store, const Identity& who, const std::string& source_ip, base::Time at) {
  recordSuccess(store, who, kSignOutEvent, source_ip, at);
}

base::Result<Identity> DirectorySignIn(Store& store, const std::string& config_path,
                                       const std::string& email, const std::string& password,
                                       base::Time now) {
  TW_TRY(auto settings, config::identitySettings(config_path));
  const config::LDAP& ldap = settings.ldap;
  if (!ldap.enabled) return base::Error("directory sign-in is disabled");
  LDAPDirectory dir{.url = ldap.url,
                    .base_dn = ldap.base_dn,
                    .bind_dn = ldap.bind_dn,
                    .bind_password_file = ldap.bind_password_file,
                    .user_filter = ldap.user_filter,
                    .email_attribute = ldap.email_attribute,
                    .name_attribute = ldap.name_attribute};
  auto ctx = base::Context::Background().WithTimeout(kLDAPDeadline);
  TW_TRY(auto user, verifyDirectoryUser(ctx, dir, email, password));
  return enterpriseIdentity(store, user.email, user.display_name, "ldap", now);
}

}  // namespace tarnwick::identity
