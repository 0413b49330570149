// The sign-in sequence of a caller, API key or password: the bearer key first; else the lock-out
// check, the local password, the directory when the password does not match, and the one-time
// code of an identity that has them on. A failed attempt is counted against the e-mail's local
// identity (locking it at the threshold; an e-mail that no identity has is counted and locked
// alike, in memory) and logged as an access event, both in memory at once and written in the
// background, never waited for; a successful one is recorded once its session exists. Every
// refusal past the lock check costs one password derivation, whether or not the e-mail has an
// account, so neither the answer's text nor its time tells.
//
// An attempt holds no snapshot of the identity state across its own store changes: a state that
// a snapshot shares makes every concurrent change of the store copy it whole, which a flood of
// sign-ins would do all the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/identity/state.h"

namespace tarnwick::identity {

class Store;

// Failed sign-ins before a lock, and how long the lock lasts.
inline constexpr int64_t kLoginFailureThreshold = 5;
inline constexpr std::chrono::minutes kLoginLockTime{15};

// The e-mail, password and one-time code of a sign-in body, as sent.
struct PasswordCredentials {
  std::string email{};
  std::string password{};
  std::string otp{};
};

struct SignInAttempt {
  std::string authorization{};  // the Authorization header's value; empty when there is none
  // The body's credentials; absent when no body was decoded.
  std::optional<PasswordCredentials> credentials{};
  std::string source_ip{};  // the client's address, for the access event
  base::Time at{};          // the attempt's one reading of the clock
};

// The directory step: given the e-mail and password as sent, the staff identity the directory
// vouches for, or an error (whose text the sign-in never shows).
using DirectoryStep =
    std::function<base::Result<Identity>(const std::string& email, const std::string& password)>;

struct SignInOptions {
  std::string totp_key_path{};  // the key that opens sealed one-time code secrets
  DirectoryStep directory{};    // empty: no directory is asked
};

// The identity the attempt signs in, or the cause told to the caller: "bearer token required"
// (no bearer key and no credentials), "invalid API key", "account temporarily locked after
// repeated sign-in failures", "multi-factor verification code required", "invalid credentials".
// A failure has been counted and its access event recorded (written in the background; a store
// that cannot write either changes nothing about the answer; the count stays in memory). A success
// changes nothing in the store: the caller establishes the session and then calls RecordSignIn.
base::Result<Identity> SignIn(Store& store, const SignInAttempt& attempt,
                              const SignInOptions& options);

// Records the successful sign-in of `who`: its sign-in time, which clears its failure count and
// lock in the same change, and the access event (written in the background). The error of the
// sign-in time's write.
base::Status RecordSignIn(Store& store, const Identity& who, const SignInAttempt& attempt);

// Records that `who` ended its session: the access event "session.logout" (written in the
// background, never waited for).
void RecordSignOut(Store& store, const Identity& who, const std::string& source_ip, base::Time at);

// The directory sign-in with the `ldap` settings of the configuration file at `config_path`,
// read afresh at each attempt: an error when the file cannot be read or directory sign-in is
// disabled; else the staff identity (enterpriseIdentity, source "ldap", at `now`) of the user
// that the directory confirms within kLDAPDeadline. What SignInOptions::directory asks by default;
// the error's text is never shown.
base::Result<Identity> DirectorySignIn(Store& store, const std::string& config_path,
                                       const std::string& email, const std::string& password,
                                       base::Time now);

}  // namespace tarnwick::identity
