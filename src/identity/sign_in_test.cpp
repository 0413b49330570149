/*
 * Runs SignIn, RecordSignIn and RecordSignOut against a real store in a temporary directory and
 * judges them by what the state files hold afterwards. Each test builds its own fixture, sends
 * attempts that carry a fixed clock reading, then reads the files through OnDisk, which flushes
 * the background writes first. A table covers which step answers, whether the directory is asked
 * and who is charged with a failure. The other tests follow the lock from first failure to expiry,
 * the clearing of failures by a recorded success, and the sign-out event.
 */
#include "src/identity/sign_in.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/identity/journal.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/identity/totp.h"
#include "tests/support/testsupport.h"

namespace tarnwick::identity {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kPassword[] = "a long enough password";
constexpr char kSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";  // base32 one-time code secret
// Every attempt carries its own time, so lock ends and one-time codes are computed from this value
// and no test depends on the real clock.
const base::Time kAt = base::Time::FromCivil(2026, 3, 1, 9, 30);

// The code of the 30-second step that holds `t`, moved by `step_offset` steps. From kAt, a whole
// minute, an offset of -3 gives the code of 90 seconds earlier, the step starting at 09:28:30.
std::string codeAt(base::Time t, int step_offset = 0) {
  return totpCode(*base32Decode(kSecret), static_cast<uint64_t>(t.Unix() / 30 + step_offset));
}

// A store in a temporary directory holding three local identities with the same password:
// "local-1" (admin@example.com, also an API key "k1.s1"), "mfa-1" (mfa@example.com, one-time
// codes on, its secret sealed) and "locked-1" (locked@example.com, locked for a minute).
class SignInFixture {
 public:
  SignInFixture() {
    // Static because the table test builds a fixture for each of its rows; all three identities
    // share this one salt and hash.
    static const StoredPassword stored = newStoredPassword(kPassword);  // one derivation
    auto local = [&](std::string id, std::string email) {
      Identity who;
      who.id = std::move(id);
      who.organisation_id = "org-1";
      who.email = std::move(email);
      who.role = "organisation_admin";
      who.enabled = true;
      who.password_salt = stored.salt;
      who.password_hash = stored.hash;
      return who;
    };
    State s;
    // Stored in mixed case on purpose: sign-ins must match it whatever their case, and events can
    // show whether they carry the stored spelling or the sent one.
    s.identities.push_back(local("local-1", "Admin@Example.com"));
    s.identities.back().key_id = "k1";
    s.identities.back().key_sha256 = HashAPIKey("s1");
    s.identities.push_back(local("mfa-1", "mfa@example.com"));
    s.identities.back().totp_enabled = true;
    // Sealed with the key file and identity id that SignIn later passes to openTOTPSecret; options
    // that name another key path would not open it.
    s.identities.back().totp_secret = *sealTOTPSecret(key_path(), kSecret, "mfa-1");
    s.identities.push_back(local("locked-1", "locked@example.com"));
    // Later than kAt, so an attempt at kAt meets the lock, while the failure count stays at 0 and
    // a charge to this identity shows as 1.
    s.identities.back().locked_until = kAt.Add(minutes(1));
    auto opened = Store::OpenStore(dir_ / "identity-state.json");
    EXPECT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    EXPECT_TRUE(store_->Replace(std::move(s)));
  }

  Store& store() { return *store_; }
  std::string key_path() const { return dir_ / "secrets/totp-secret.key"; }
  // The state as the files hold it once the writes made in the background are done: what a
  // restart after a clean stop would find.
  State OnDisk() const {
    // Without the flush the read could miss failure counts and access events still waiting to be
    // written.
    EXPECT_TRUE(store_->Flush());
    auto s = ReadStateFiles(store_->path());
    EXPECT_TRUE(s);
    return s ? *s : State{};
  }
  // The result points into `s`, so callers keep the State in a local variable for as long as they
  // use it; null when no identity has the id.
  static const Identity* Find(const State& s, std::string_view id) {
    for (const auto& who : s.identities)
      if (who.id == id) return &who;
    return nullptr;
  }

 private:
  // Declared before the store because members are destroyed in reverse order: the fixture lets go
  // of the store before the directory goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

SignInAttempt attempt(std::string authorization, std::optional<PasswordCredentials> credentials,
                      base::Time at = kAt) {
  return {.authorization = std::move(authorization),
          .credentials = std::move(credentials),
          .source_ip = "192.0.2.10",
          .at = at};
}

// The directory's answers: "dir@example.com" with "directory password" is the staff identity
// "ldap-1", "dir-mfa@example.com" with it is "ldap-mfa" (one-time codes on, a plain secret),
// every other sign-in is refused.
Identity directoryIdentity(std::string id, std::string email, bool mfa) {
  Identity who;
  who.id = std::move(id);
  who.email = std::move(email);
  who.role = "operator";
  who.enabled = true;
  who.totp_enabled = mfa;
  // Not sealed, unlike the secret of "mfa-1": the directory rows with a second factor expect
  // SignIn to check codes against a secret in this form too.
  if (mfa) who.totp_secret = kSecret;
  return who;
}

// Each row runs one attempt on a fresh store and checks four things: the answer, whether the
// directory was asked, whose failure count rose, and the access event left behind.
TEST(SignInTest, CausesAndTheFailureCount) {
  const std::string code = codeAt(kAt);
  const std::string stale = codeAt(kAt, -3);  // outside the step either side
  // Codes are short, so two steps could share one by chance; the "second factor wrong" row would
  // then send a valid code.
  ASSERT_NE(code, stale);
  struct Case {
    std::string name;
    std::string authorization;
    std::optional<PasswordCredentials> credentials;
    bool with_directory;
    std::string want;     // the signed-in id, or "!" + the cause
    std::string counted;  // the identity charged with the failure; empty: none
    bool asked_directory;
  } cases[] = {
      {"key right", "Bearer k1.s1", std::nullopt, true, "local-1", "", false},
      {"key right, the body ignored", "Bearer k1.s1",
       PasswordCredentials{"admin@example.com", "wrong wrong wrong", ""}, true, "local-1", "",
       false},
      {"key wrong, no body", "Bearer k1.nope", std::nullopt, true, "!invalid API key", "", false},
      {"key wrong, then the password", "Bearer k1.nope",
       PasswordCredentials{"admin@example.com", kPassword, ""}, true, "local-1", "", false},
      {"nothing", "", std::nullopt, true, "!bearer token required", "", false},
      {"password right, e-mail in another case", "",
       PasswordCredentials{" ADMIN@example.com ", kPassword, ""}, true, "local-1", "", false},
      {"unknown e-mail, no directory", "", PasswordCredentials{"nobody@example.com", kPassword, ""},
       false, "!invalid credentials", "", false},
      {"unknown e-mail, the directory refuses", "",
       PasswordCredentials{"nobody@example.com", kPassword, ""}, true, "!invalid credentials", "",
       true},
      {"wrong password", "", PasswordCredentials{"admin@example.com", "wrong wrong wrong", ""},
       true, "!invalid credentials", "local-1", true},
      {"locked, right password", "", PasswordCredentials{"locked@example.com", kPassword, ""}, true,
       "!account temporarily locked after repeated sign-in failures", "locked-1", false},
      {"directory success", "", PasswordCredentials{"dir@example.com", "directory password", ""},
       true, "ldap-1", "", true},
      {"directory success for a local e-mail whose password is wrong", "",
       PasswordCredentials{"admin@example.com", "directory password", ""}, true, "ldap-1", "",
       true},
      {"directory refuses", "", PasswordCredentials{"dir@example.com", "wrong", ""}, true,
       "!invalid credentials", "", true},
      {"second factor missing", "", PasswordCredentials{"mfa@example.com", kPassword, ""}, true,
       "!multi-factor verification code required", "mfa-1", false},
      {"second factor wrong", "", PasswordCredentials{"mfa@example.com", kPassword, stale}, true,
       "!multi-factor verification code required", "mfa-1", false},
      {"second factor right, with blanks", "",
       PasswordCredentials{"mfa@example.com", kPassword, " " + code + " "}, true, "mfa-1", "",
       false},
      {"directory success, second factor missing", "",
       PasswordCredentials{"dir-mfa@example.com", "directory password", ""}, true,
       "!multi-factor verification code required", "", true},
      {"directory success, second factor right", "",
       PasswordCredentials{"dir-mfa@example.com", "directory password", code}, true, "ldap-mfa", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for every row keeps counts, locks and events of one row out of the next.
    SignInFixture f;
    bool asked = false;
    SignInOptions options{.totp_key_path = f.key_path()};
    if (c.with_directory)
      options.directory = [&](const std::string& email,
                              const std::string& password) -> base::Result<Identity> {
        // Set before the password is looked at, so a refusal by the directory still counts as
        // having been asked.
        asked = true;
        if (password != "directory password") return base::Error("directory refused");
        // The local e-mail is accepted as well, for the row where the local password does not
        // match but the directory's does.
        if (email == "dir@example.com" || email == "admin@example.com")
          return directoryIdentity("ldap-1", email, false);
        if (email == "dir-mfa@example.com") return directoryIdentity("ldap-mfa", email, true);
        return base::Error("no such user");
      };
    const State before = f.OnDisk();
    const SignInAttempt a = attempt(c.authorization, c.credentials);
    auto got = SignIn(f.store(), a, options);
    // One string covers both outcomes: the "!" keeps a cause from being taken for an identity id.
    EXPECT_EQ(got ? got->id : "!" + got.error().text(), c.want);
    EXPECT_EQ(asked, c.asked_directory);

    const State after = f.OnDisk();
    // All identities are compared, not just the charged one, so a failure put on the wrong account
    // is caught. For "wrong password", "local-1" goes from 0 to 1 while "mfa-1" and "locked-1"
    // stay at 0. A refusal by the lock is charged too, as "locked-1" shows.
    for (const auto& who : before.identities) {
      const Identity* now = SignInFixture::Find(after, who.id);
      ASSERT_NE(now, nullptr) << who.id;
      EXPECT_EQ(now->failed_login_count, who.failed_login_count + (who.id == c.counted ? 1 : 0))
          << who.id;
    }
    if (got) {
      // A success changes nothing until it is recorded.
      EXPECT_TRUE(after.access_events.empty());
      continue;
    }
    ASSERT_EQ(after.access_events.size(), 1u);
    const AccessEvent& e = after.access_events[0];
    EXPECT_EQ(e.event, "administrator.login");
    EXPECT_EQ(e.outcome, "failed");
    EXPECT_EQ(e.detail, "invalid credentials");  // the cause is the caller's only
    // A failure logs the e-mail as sent, trimmed and in lower case, not the stored spelling;
    // without a body it is empty.
    EXPECT_EQ(e.email, c.credentials
                           ? std::string(base::ToLower(base::TrimSpace(c.credentials->email)))
                           : std::string());
    // Empty even when the e-mail belongs to a known identity, because SignIn does not fill it in
    // for a failure.
    EXPECT_TRUE(e.identity_id.empty());
    EXPECT_EQ(e.source_ip, "192.0.2.10");
    EXPECT_EQ(e.at, kAt);
  }
}

TEST(SignInTest, FailuresLockAtTheThresholdForTheLockTime) {
  SignInFixture f;
  // No directory is set, so the local password alone decides these attempts.
  const SignInOptions options{.totp_key_path = f.key_path()};
  const PasswordCredentials wrong{"admin@example.com", "wrong wrong wrong", ""};
  const PasswordCredentials right{"admin@example.com", kPassword, ""};
  // Runs for failures 1 to 4, one short of the threshold of 5: the count must rise by one each
  // time with no lock yet.
  for (int64_t i = 1; i < kLoginFailureThreshold; ++i) {
    EXPECT_FALSE(SignIn(f.store(), attempt("", wrong), options));
    const State s = f.OnDisk();
    const Identity* who = SignInFixture::Find(s, "local-1");
    EXPECT_EQ(who->failed_login_count, i);
    EXPECT_FALSE(who->locked_until.has_value());
  }
  // The fifth failure comes 10 seconds after the others, which shows that the lock runs from the
  // failure that set it: 09:30:10 plus 15 minutes is 09:45:10.
  const base::Time last = kAt.Add(seconds(10));
  EXPECT_FALSE(SignIn(f.store(), attempt("", wrong, last), options));
  const State s = f.OnDisk();
  const Identity* who = SignInFixture::Find(s, "local-1");
  // Setting the lock also starts the count again from 0.
  EXPECT_EQ(who->failed_login_count, 0);
  ASSERT_TRUE(who->locked_until.has_value());
  EXPECT_EQ(*who->locked_until, last.Add(kLoginLockTime));

  // The lock holds for the right password until the lock time has passed, then lets it in.
  auto during =
      SignIn(f.store(), attempt("", right, last.Add(kLoginLockTime - seconds(1))), options);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(), "account temporarily locked after repeated sign-in failures");
  // The end of the lock is exclusive: 09:45:09 is refused and 09:45:10 gets in. The refusal a
  // second earlier was registered as a failure as well, so this also shows that it did not prolong
  // the lock.
  auto after = SignIn(f.store(), attempt("", right, last.Add(kLoginLockTime)), options);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->id, "local-1");
  // An API key is no password: the lock does not hold for it.
  EXPECT_TRUE(SignIn(f.store(), attempt("Bearer k1.s1", std::nullopt, last), options));
}

TEST(SignInTest, ASuccessIsRecordedAndClearsTheFailures) {
  SignInFixture f;
  // Two failures, and a lock that has run out.
  ASSERT_TRUE(f.store().Update([](State& s) {
    for (auto& who : s.identities)
      if (who.id == "local-1") {
        who.failed_login_count = 2;
        // One second before the attempt, so the lock no longer refuses it but is still stored and
        // has to be cleared.
        who.locked_until = kAt.Add(-seconds(1));
      }
    return base::Status();
  }));
  const SignInAttempt a = attempt("", PasswordCredentials{" admin@EXAMPLE.com", kPassword, ""});
  auto who = SignIn(f.store(), a, {.totp_key_path = f.key_path()});
  ASSERT_TRUE(who) << who.error().text();
  // SignIn has left the store as it was; this call clears the count and lock and adds the event,
  // taking its time and address from the same attempt.
  ASSERT_TRUE(RecordSignIn(f.store(), *who, a));

  const State s = f.OnDisk();
  const Identity* stored = SignInFixture::Find(s, "local-1");
  EXPECT_EQ(stored->failed_login_count, 0);
  EXPECT_FALSE(stored->locked_until.has_value());
  EXPECT_EQ(stored->last_login_at, kAt);
  ASSERT_EQ(s.access_events.size(), 1u);
  const AccessEvent& e = s.access_events[0];
  EXPECT_EQ(e.event, "administrator.login");
  EXPECT_EQ(e.outcome, "success");
  EXPECT_EQ(e.email, "Admin@Example.com");  // as stored
  EXPECT_EQ(e.identity_id, "local-1");
  EXPECT_EQ(e.source_ip, "192.0.2.10");
  EXPECT_EQ(e.at, kAt);
  EXPECT_TRUE(e.detail.empty());
}

TEST(SignInTest, ASignOutIsLoggedAsAnAccessEvent) {
  SignInFixture f;
  // Copies the identity out before the temporary snapshot is released, so no pointer into it
  // remains and the old sign-in time is at hand for the last check.
  const Identity who = *SignInFixture::Find(*f.store().Snapshot(), "local-1");
  RecordSignOut(f.store(), who, "192.0.2.20", kAt);

  const State s = f.OnDisk();
  ASSERT_EQ(s.access_events.size(), 1u);
  const AccessEvent& e = s.access_events[0];
  EXPECT_EQ(e.event, "session.logout");
  EXPECT_EQ(e.outcome, "success");
  EXPECT_EQ(e.email, "Admin@Example.com");
  EXPECT_EQ(e.identity_id, "local-1");
  EXPECT_EQ(e.source_ip, "192.0.2.20");
  EXPECT_EQ(e.at, kAt);
  // A sign-out must leave the last sign-in time alone.
  EXPECT_EQ(SignInFixture::Find(s, "local-1")->last_login_at, who.last_login_at);
}

}  // namespace
}  // namespace tarnwick::identity
