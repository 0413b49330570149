/*
 * Drives sign-in, sign-out, whoami and the account-security endpoints through the API harness and
 * checks both the HTTP answer and what the store holds afterwards. Call sends a request with an
 * identity's API key, Serve sends one with headers given by hand, such as a session cookie, and
 * Login posts an e-mail, a password and an optional one-time code. Time comes from clock_, so
 * lock-outs, expiry and codes are tested by advancing it instead of waiting. LoginTest holds the
 * helpers, SecurityTest inherits them, and the last test swaps in a store on a tiny disk to make
 * writes fail.
 */
#include "src/httpapi/security_admin.h"

#include "src/httpapi/api_harness_test.h"
#include "src/identity/totp.h"
#include "tests/support/small_disk.h"

namespace tarnwick::httpapi {
namespace {

using testing::SignInTest;

using std::chrono::minutes;

// The current code of a base32 secret at `t`.
std::string codeAt(std::string_view secret, base::Time t, int step_offset = 0) {
  // A code belongs to a 30 second step counted from the Unix epoch: at second 95 the step is 95 /
  // 30 = 3, and an offset of -1 gives the code of step 2, seconds 60 to 89. The decoded secret is
  // dereferenced unchecked, so callers must pass valid base32.
  return identity::totpCode(*identity::base32Decode(secret),
                            static_cast<uint64_t>(t.Unix() / 30 + step_offset));
}

// Adds the access log and the one-time code enrolment to the sign-in fixture.
class LoginTest : public SignInTest {
 protected:
  // The directory hook is set through a free function and outlives the test body, while the
  // lambdas tests install capture locals by reference. Clearing it keeps a later test from calling
  // into a finished one.
  void TearDown() override { setDirectorySignIn(nullptr); }
  // Returns a copy taken from a fresh snapshot on each call, so a result kept in a variable does
  // not see later events.
  std::deque<identity::AccessEvent> access() { return srv_.Store->Snapshot()->access_events; }

  // Turns one-time codes on for `id` through the endpoints; returns the secret.
  std::string enableMFA(const std::string& id) {
    // Enrolment takes two requests: setup hands out the secret, and confirm proves it with a code
    // computed for the test clock's time. EXPECT is used because the ASSERT macros return without
    // a value and do not compile in a function that returns a string.
    auto setup = Call(id, "POST", "/api/admin/security/mfa/setup");
    EXPECT_EQ(setup.status, 200) << setup.body;
    std::string secret = Member(setup, "secret");
    auto confirm = Call(id, "POST", "/api/admin/security/mfa/confirm",
                        R"({"code":")" + codeAt(secret, clock_->Now()) + R"("})");
    EXPECT_EQ(confirm.status, 200) << confirm.body;
    return secret;
  }
};

TEST_F(LoginTest, PasswordSignInSetsTheSessionCookie) {
  AddIdentity("admin-1", "organisation_admin", {.email = "Admin@Example.com", .password = true});
  // The e-mail is sent with spaces and in other capitals than the stored one. The sign-in must
  // still match, and the access event below must carry the stored spelling.
  auto r = Login("  admin@EXAMPLE.com ", std::string(kPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is a generic document, so its keys come in byte order. 28800 seconds are 8 hours,
  // the same figure as the cookie's Max-Age.
  EXPECT_EQ(r.body, R"({"expires_in":28800,"id":"admin-1","role":"organisation_admin"})"
                    "\n");
  EXPECT_EQ(r.send_after(), std::chrono::milliseconds::zero());  // a success is not held back
  const std::string token = CookieValue(r, "tarnwick_session");
  EXPECT_EQ(token.size(), 64u);
  // The whole header is compared so that a lost HttpOnly or SameSite attribute fails the test.
  // Secure is absent because the request named no forwarded protocol.
  EXPECT_EQ(SetCookie(r, "tarnwick_session"),
            "tarnwick_session=" + token + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Lax");
  ASSERT_EQ(access().size(), 1u);
  EXPECT_EQ(access()[0].outcome, "success");
  EXPECT_EQ(access()[0].email, "Admin@Example.com");
  EXPECT_EQ(access()[0].identity_id, "admin-1");
  EXPECT_EQ(access()[0].event, "administrator.login");
  EXPECT_EQ(access()[0].source_ip, "127.0.0.1");
  EXPECT_TRUE(Find("admin-1")->last_login_at.has_value());

  // The cookie now identifies the caller.
  auto who = Serve("", "GET", "/api/session/whoami", "", {"Cookie: tarnwick_session=" + token});
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(Member(who, "id"), "admin-1");
}

TEST_F(LoginTest, SecureOnlyBehindATLSProxy) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // The scheme is sent in capitals in the first row, so the comparison has to ignore case; plain
  // http must not earn the Secure attribute, or the browser would withhold the cookie.
  for (auto [header, secure] :
       {std::pair{"X-Forwarded-Proto: HTTPS", true}, std::pair{"X-Forwarded-Proto: http", false}}) {
    auto r = Login("admin@example.com", std::string(kPassword), "", {header});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(SetCookie(r, "tarnwick_session").find("; Secure") != std::string::npos, secure)
        << header;
  }
}

TEST_F(LoginTest, FailuresNameTheirCause) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // One refused sign-in per row. The first five carry no usable credentials: wrong content type,
  // an undeclared member, broken JSON, a body of more than 70000 bytes against the limit of 65536,
  // and a missing password. The sixth sends a bad API key with a body that is not JSON, and the
  // key is what gets reported. The last three decode but fail on the e-mail or the password, one
  // of them having a space in front.
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    std::string message;
  } cases[] = {
      {{"Content-Type: text/plain"},
       R"({"email":"admin@example.com","password":"x"})",
       "bearer token required"},
      {{"Content-Type: application/json"},
       R"({"email":"admin@example.com","password":"a long enough password","extra":1})",
       "bearer token required"},
      {{"Content-Type: application/json"}, "{not json", "bearer token required"},
      {{"Content-Type: application/json"},
       "{\"email\":\"" + std::string(70000, 'a') + "\"}",
       "bearer token required"},
      {{"Content-Type: Application/JSON"},
       R"({"email":"admin@example.com"})",
       "bearer token required"},
      {{"Content-Type: application/json", "Authorization: Bearer nope.nope"},
       "[",
       "invalid API key"},
      {{"Content-Type: application/json"},
       R"({"email":"nobody@example.com","password":"a long enough password"})",
       "invalid credentials"},
      {{"Content-Type: application/json"},
       R"({"email":"admin@example.com","password":"wrong wrong wrong"})",
       "invalid credentials"},
      {{"Content-Type: application/json"},
       R"({"email":"admin@example.com","password":" a long enough password"})",
       "invalid credentials"},
  };
  // Two rows fail with a wrong password for admin-1, which stays below the five failures that lock
  // an account, so the order of the rows does not change the messages.
  for (const auto& c : cases) {
    auto r = Serve("", "POST", "/api/session/login", c.body, c.headers);
    EXPECT_EQ(r.status, 401) << c.message;
    EXPECT_EQ(r.body, R"({"code":"unauthorized","message":")" + c.message + "\"}\n");
    // Every failure's answer is held back, whatever its cause.
    EXPECT_EQ(r.send_after(), std::chrono::milliseconds(500)) << c.message;
    EXPECT_EQ(SetCookie(r, "tarnwick_session"), "<none>");
  }
  auto log = access();
  // One event per attempt, also where no body could be decoded. The size is asserted first because
  // entries are indexed below.
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& e : log) {
    EXPECT_EQ(e.outcome, "failed");
    // The log gives one uniform detail even where the answer named another cause, and it names no
    // identity, not even for the known e-mail with a wrong password.
    EXPECT_EQ(e.detail, "invalid credentials");
    EXPECT_TRUE(e.identity_id.empty());
  }
  EXPECT_EQ(log[0].email, "");  // no body decoded
  // Index 6 is the seventh row, the unknown e-mail: the log keeps the address that was tried.
  EXPECT_EQ(log[6].email, "nobody@example.com");
}

TEST_F(LoginTest, APIKeySignsInWithoutReadingTheBody) {
  AddIdentity("admin-1", "operator", {.email = "admin@example.com", .password = true});
  // With one-time codes switched on, a password sign-in would need a code. The request below sends
  // none, which shows that the API key alone is enough for a session.
  enableMFA("admin-1");
  // The body is not JSON at all, so a handler that decoded it before looking at the key would fail
  // here.
  auto r = Call("admin-1", "POST", "/api/session/login", "{definitely not json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "role"), "operator");
  EXPECT_EQ(Member(r, "expires_in"), "28800");
  EXPECT_NE(CookieValue(r, "tarnwick_session"), "<none>");
}

TEST_F(LoginTest, LockOutAfterFiveFailuresForFifteenMinutes) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // Five failures set the lock. The sixth attempt has the right password and is still refused, and
  // its different spelling of the e-mail shows that the lock belongs to the account and not to the
  // text typed.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Login("admin@example.com", "wrong wrong wrong").status, 401);
  auto r = Login(" ADMIN@example.com", std::string(kPassword));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Member(r, "message"), "account temporarily locked after repeated sign-in failures");
  // Exactly 15 minutes later the lock has ended, so the end of the period is already outside it.
  clock_->Advance(minutes(15));
  r = Login("admin@example.com", std::string(kPassword));
  EXPECT_EQ(r.status, 200) << r.body;
  // A successful sign-in clears both the count and the lock; otherwise the next single failure
  // would start from five.
  EXPECT_EQ(Find("admin-1")->failed_login_count, 0);
  EXPECT_FALSE(Find("admin-1")->locked_until.has_value());
}

// A failed sign-in, of an unknown e-mail or with a wrong password, holds no snapshot across its
// own store changes: the failure count and the access event are made without a copy of the state.
TEST_F(LoginTest, FailedSignInsCopyNoState) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // Read after the identity is added, so that the setup's own store changes are not counted.
  const uint64_t before = srv_.Store->counters().state_copies;
  EXPECT_EQ(Login("nobody@example.com", "wrong wrong wrong").status, 401);
  EXPECT_EQ(Login("Admin@example.com", "wrong wrong wrong").status, 401);
  // Compared before access() and Find look at the store, so that the figure covers the two
  // sign-ins alone.
  EXPECT_EQ(srv_.Store->counters().state_copies, before);
  ASSERT_EQ(access().size(), 2u);
  EXPECT_EQ(access()[0].email, "nobody@example.com");
  EXPECT_EQ(access()[1].email, "admin@example.com");
  EXPECT_EQ(Find("admin-1")->failed_login_count, 1);
}

TEST_F(LoginTest, OneTimeCodeRequiredOnceEnabled) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // Counts the calls to the directory. The password is right in each attempt of this test, so a
  // missing code must end the sign-in and not pass it on to the directory.
  std::atomic<int> directory_calls{0};
  setDirectorySignIn([&](const Server&, const std::string&,
                         const std::string&) -> base::Result<identity::Identity> {
    ++directory_calls;
    return base::Error("no directory");
  });
  const std::string secret = enableMFA("admin-1");
  // The stored secret carries the prefix of its sealed form, which shows that the readable one was
  // not saved.
  EXPECT_TRUE(base::HasPrefix(Find("admin-1")->totp_secret, "enc:v1:"));

  // Refused are no code, a guessed one and the code from two steps back. The step before the
  // current one is accepted further down, so the tolerance into the past is one step of 30
  // seconds.
  for (std::string otp :
       std::vector<std::string>{"", "000000", codeAt(secret, clock_->Now(), -2)}) {
    // The fixed guess could by chance be the current code of the random secret; that attempt would
    // rightly succeed, so it is left out.
    if (otp == codeAt(secret, clock_->Now())) continue;
    auto r = Login("admin@example.com", std::string(kPassword), otp);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Member(r, "message"), "multi-factor verification code required") << otp;
  }
  EXPECT_EQ(directory_calls, 0);
  // The caller is told that a code is needed, while the access log keeps its uniform detail.
  EXPECT_EQ(access().back().detail, "invalid credentials");
  // The spaces around the code must be trimmed before it is compared.
  auto ok = Login("admin@example.com", std::string(kPassword),
                  " " + codeAt(secret, clock_->Now(), -1) + " ");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(LoginTest, DirectoryIsAskedOnlyWhenThePasswordFails) {
  auto local = AddIdentity("admin-1", "organisation_admin",
                           {.email = "admin@example.com", .password = true});
  // This identity has no local password, so its sign-in can succeed only through the directory
  // hook.
  auto staff = AddIdentity("ldap-1", "operator", {.email = "dir@example.com"});
  std::vector<std::string> asked;
  setDirectorySignIn([&](const Server&, const std::string& email,
                         const std::string& password) -> base::Result<identity::Identity> {
    asked.push_back(email);
    // The hook matches the address with its leading space: the directory receives the e-mail as it
    // was typed, without the trimming that the local lookup applies.
    if (email == " dir@example.com" && password == "directory password") return staff;
    return base::Error("directory refused");
  });
  EXPECT_EQ(Login("admin@example.com", std::string(kPassword)).status, 200);
  // The local password was right, so the directory must not have seen it.
  EXPECT_TRUE(asked.empty());
  auto r = Login(" dir@example.com", "directory password");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "id"), "ldap-1");
  auto bad = Login("dir@example.com", "wrong");
  // The directory's own error text, "directory refused", does not reach the caller.
  EXPECT_EQ(Member(bad, "message"), "invalid credentials");
  EXPECT_EQ(asked, (std::vector<std::string>{" dir@example.com", "dir@example.com"}));
}

TEST_F(LoginTest, Logout) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path has to be the one used
  // at sign-in, or the browser would keep the original cookie.
  const std::string clear = "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  // Signing out without a session still succeeds and still clears the cookie, but there is no
  // identity to record, so the access log stays empty.
  auto none = Serve("", "POST", "/api/session/logout");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"status\":\"logged_out\"}\n");
  EXPECT_EQ(SetCookie(none, "tarnwick_session"), clear);
  EXPECT_TRUE(access().empty());

  std::string token =
      CookieValue(Login("admin@example.com", std::string(kPassword)), "tarnwick_session");
  auto out = Serve("", "POST", "/api/session/logout", "", {"Cookie: tarnwick_session=" + token});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(SetCookie(out, "tarnwick_session"), clear);
  // The first event is the sign-in that produced the token, the second the sign-out.
  ASSERT_EQ(access().size(), 2u);
  EXPECT_EQ(access()[1].event, "session.logout");
  EXPECT_EQ(access()[1].identity_id, "admin-1");
  EXPECT_EQ(access()[1].at, clock_->Now());
  // The old token is sent once more to show that the session ended on the server and not just in
  // the browser.
  EXPECT_EQ(
      Serve("", "GET", "/api/session/whoami", "", {"Cookie: tarnwick_session=" + token}).status,
      401);

  auto again = Serve("", "POST", "/api/session/logout", "", {"Cookie: tarnwick_session=" + token});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(access().size(), 2u);  // the revoked session names nobody
}

// Sign-out with the session cookie is refused from another origin like every other cookie change,
// and the session stays usable.
TEST_F(LoginTest, LogoutRefusesOtherOrigins) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  const std::string token =
      CookieValue(Login("admin@example.com", std::string(kPassword)), "tarnwick_session");
  const std::string cookie = "Cookie: tarnwick_session=" + token;
  // A set of headers with a body and the error code expected for it.
  struct Row {
    std::vector<std::string> headers;
    std::string body, code;
  };
  for (const Row& r : std::vector<Row>{
           {{cookie, "Host: tarnwick.test", "Origin: http://evil.test"}, "", "cross_site_request"},
           {{cookie, "Host: tarnwick.test", "Origin: https://tarnwick.test"},
            "",
            "cross_site_request"},
           {{cookie, "Content-Length: 2", "Content-Type: text/plain"},
            "{}",
            "content_type_invalid"},
       }) {
    auto resp = Serve("", "POST", "/api/session/logout", r.body, r.headers);
    EXPECT_EQ(resp.status, 403) << r.headers.back();
    EXPECT_EQ(Member(resp, "code"), r.code) << r.headers.back();
    // A refused sign-out must not clear the cookie either, or another site could still sign the
    // user out in the browser.
    EXPECT_EQ(SetCookie(resp, "tarnwick_session"), "<none>") << r.headers.back();
  }
  EXPECT_EQ(Serve("", "GET", "/api/session/whoami", "", {cookie}).status, 200);
  ASSERT_EQ(access().size(), 1u);  // the sign-in only

  // Without a cookie there is nothing to protect; from the server's own origin it signs out.
  EXPECT_EQ(Serve("", "POST", "/api/session/logout", "", {"Origin: http://evil.test"}).status, 200);
  // Same host and same scheme as the request, so the cookie is accepted and the session ends.
  auto out = Serve("", "POST", "/api/session/logout", "",
                   {cookie, "Host: tarnwick.test", "Origin: http://tarnwick.test"});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Serve("", "GET", "/api/session/whoami", "", {cookie}).status, 401);
}

TEST_F(LoginTest, WhoamiForAVendor) {
  AddIdentity("vendor-1", "vendor", {.email = "v@example.com", .vendor_id = "vend-1"});
  // Three assignments of one vendor, the first of them disabled, and two policies on the second.
  // The expected answer picks as-1, the first enabled one, and the values of p2, the later policy
  // for it.
  ASSERT_TRUE(srv_.Store->Update([&](identity::State& s) -> base::Status {
    identity::Assignment off{"as-0", "org-1", "vend-1", {"127.0.0.0/8"}, {}, false};
    identity::Assignment a1{"as-1", "org-1", "vend-1", {"127.0.0.0/8"}, {}, true};
    identity::Assignment a2{"as-2", "org-1", "vend-1", {"127.0.0.0/8"}, {}, true};
    s.assignments = {off, a1, a2};
    identity::Policy p1;
    p1.id = "p1";
    p1.assignment_id = "as-1";
    p1.allowed_domains = {"old.example.com"};
    identity::Policy p2;
    p2.id = "p2";
    p2.assignment_id = "as-1";
    p2.allowed_domains = {"example.com"};
    p2.replacement_only = true;
    s.policies = {p1, p2};
    s.vendors.push_back(identity::Vendor{});
    s.vendors.back().id = "vend-1";
    s.vendors.back().enabled = true;
    return {};
  }));
  auto r = Call("vendor-1", "GET", "/api/vendor/whoami");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is a record, so its members come in declared order and not sorted. Values the test
  // leaves unset show their encoding: the zero time for the expiry, null for the approved names
  // and 30 for the renewal days.
  EXPECT_EQ(
      r.body,
      R"({"id":"vendor-1","vendor_id":"vend-1","organisation_id":"org-1","email":"v@example.com",)"
      R"("role":"vendor","source_ip":"127.0.0.1","assignment_id":"as-1",)"
      R"("assignment_expires_at":"0001-01-01T00:00:00Z","allowed_domains":["example.com"],)"
      R"("approved_names":null,"renewal_before_days":30,"replacement_only":true})"
      "\n");
}

// The same fixture under its own name, which groups the account-security tests.
class SecurityTest : public LoginTest {};

TEST_F(SecurityTest, VendorsAreRefusedStaffOfAnyRoleAdmitted) {
  AddIdentity("ro-1", "read_only", {.email = "ro@example.com", .password = true});
  AddIdentity("vendor-1", "vendor",
              {.email = "v@example.com", .vendor_id = "vend-1", .password = true});
  // The vendor is given an enabled vendor record and an assignment covering the loopback network,
  // so that its calls get as far as the handlers and the refusal checked is the role check's.
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.vendors.push_back(identity::Vendor{"vend-1", "Vendor", true});
    s.assignments.push_back(
        identity::Assignment{"as-1", "org-1", "vend-1", {"127.0.0.0/8"}, {}, true});
    return {};
  }));
  // An empty object is a valid body for the endpoints that read one, so a 400 cannot hide the
  // missing role.
  for (std::string path : {"/api/admin/security/mfa/setup", "/api/admin/security/mfa/confirm",
                           "/api/admin/security/mfa/disable", "/api/admin/security/sessions"}) {
    auto r = Call("vendor-1", "POST", path, "{}");
    EXPECT_EQ(r.body, R"({"code":"staff_required","message":"staff access required"})"
                      "\n")
        << path;
  }
  // The lowest staff role may look at its own security page. The call uses an API key, which opens
  // no session, so the list is an empty array and not null.
  auto overview = Call("ro-1", "GET", "/api/admin/security");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body, R"({"mfa_enabled":false,"sessions":[],"password_minimum":14})"
                           "\n");
}

TEST_F(SecurityTest, SetupConfirmAndDisable) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  // Nothing has been set up yet, so there is no secret to check against; the answer is the same as
  // for a wrong code.
  auto early = Call("admin-1", "POST", "/api/admin/security/mfa/confirm", R"({"code":"123456"})");
  EXPECT_EQ(early.body, R"({"code":"mfa_code_invalid","message":"verification code is invalid"})"
                        "\n");
  EXPECT_EQ(Call("admin-1", "POST", "/api/admin/security/mfa/confirm", "[").status, 400);

  auto first = Call("admin-1", "POST", "/api/admin/security/mfa/setup");
  // The second setup replaces the first secret, so only codes made from s2 can confirm.
  auto second = Call("admin-1", "POST", "/api/admin/security/mfa/setup");
  const std::string s1 = Member(first, "secret"), s2 = Member(second, "secret");
  // 32 base32 characters at 5 bits each are 160 bits, a secret of 20 bytes.
  ASSERT_EQ(s2.size(), 32u);
  // The @ of the address is percent-encoded in the label. Digits and period have to agree with
  // what codeAt computes: six digits and steps of 30 seconds.
  EXPECT_EQ(Member(second, "otpauth_uri"), "otpauth://totp/Tarnwick:admin%40example.com?secret=" +
                                               s2 + "&issuer=Tarnwick&digits=6&period=30");
  EXPECT_EQ(Find("admin-1")->totp_secret.find(s2), std::string::npos);  // sealed at rest
  auto stale = Call("admin-1", "POST", "/api/admin/security/mfa/confirm",
                    R"({"code":")" + codeAt(s1, clock_->Now()) + R"("})");
  EXPECT_EQ(stale.status, 400);
  // Three allowances in one request: the code is from the previous step, has spaces around it, and
  // comes with a member the record does not declare, which the lenient body options ignore.
  auto ok = Call("admin-1", "POST", "/api/admin/security/mfa/confirm",
                 R"({"code":" )" + codeAt(s2, clock_->Now(), -1) + R"( ","ignored":1})");
  EXPECT_EQ(ok.body, "{\"enabled\":true}\n");
  EXPECT_TRUE(Find("admin-1")->totp_enabled);

  // A new setup while on: pending again, sign-in needs no code until confirmed.
  const std::string s3 = Member(Call("admin-1", "POST", "/api/admin/security/mfa/setup"), "secret");
  EXPECT_EQ(Login("admin@example.com", std::string(kPassword)).status, 200);
  Call("admin-1", "POST", "/api/admin/security/mfa/confirm",
       R"({"code":")" + codeAt(s3, clock_->Now()) + R"("})");
  // Once confirmed, the password alone no longer signs in.
  EXPECT_EQ(Login("admin@example.com", std::string(kPassword)).status, 401);

  // Disable revokes every session, the one making the request too.
  std::string token =
      CookieValue(Login("admin@example.com", std::string(kPassword), codeAt(s3, clock_->Now())),
                  "tarnwick_session");
  // Sent with the session's cookie instead of the API key, so the request ends the very session
  // that authorised it and still gets its answer.
  auto off = Serve("", "POST", "/api/admin/security/mfa/disable", "",
                   {"Cookie: tarnwick_session=" + token});
  EXPECT_EQ(off.body, "{\"enabled\":false}\n");
  EXPECT_TRUE(Find("admin-1")->totp_secret.empty());
  EXPECT_FALSE(Find("admin-1")->totp_enabled);
  EXPECT_EQ(
      Serve("", "GET", "/api/admin/security", "", {"Cookie: tarnwick_session=" + token}).status,
      401);
}

TEST_F(SecurityTest, SessionsListAndRevoke) {
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  AddIdentity("other-1", "operator", {.email = "other@example.com", .password = true});
  auto mine1 = CookieValue(Login("admin@example.com", std::string(kPassword)), "tarnwick_session");
  auto mine2 = CookieValue(Login("admin@example.com", std::string(kPassword)), "tarnwick_session");
  auto theirs = CookieValue(Login("other@example.com", std::string(kPassword)), "tarnwick_session");
  // Revoked directly in the store, so that the list below has to leave out one of the caller's two
  // sessions.
  ASSERT_TRUE(srv_.Store->RevokeSession(mine1));

  auto list = Body(Call("admin-1", "GET", "/api/admin/security"));
  const auto& sessions = list.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  // A session's id is the hash of its token. The test computes it from the cookie value, and the
  // later requests build their ids in the same way.
  EXPECT_EQ(sessions[0].at("id").as_string(), identity::HashAPIKey(mine2));
  EXPECT_EQ(sessions[0].at("expires_at").as_string(),
            clock_->Now().Add(std::chrono::hours(8)).RFC3339());

  // A correct id that belongs to somebody else gets the answer of an unknown one, and the
  // following request shows that the other session still works.
  auto other = Call("admin-1", "POST", "/api/admin/security/sessions",
                    R"({"id":")" + identity::HashAPIKey(theirs) + R"("})");
  EXPECT_EQ(other.body, R"({"code":"session_not_found","message":"session not found"})"
                        "\n");
  EXPECT_EQ(
      Serve("", "GET", "/api/session/whoami", "", {"Cookie: tarnwick_session=" + theirs}).status,
      200);
  // An empty id matches no session and must not be read as a wish to end them all.
  EXPECT_EQ(Call("admin-1", "POST", "/api/admin/security/sessions", R"({"id":""})").status, 404);
  auto one = Call("admin-1", "POST", "/api/admin/security/sessions",
                  R"({"id":")" + identity::HashAPIKey(mine2) + R"("})");
  EXPECT_EQ(one.body, "{\"revoked\":true}\n");
  EXPECT_EQ(
      Serve("", "GET", "/api/session/whoami", "", {"Cookie: tarnwick_session=" + mine2}).status,
      401);
  // Both of the caller's sessions are already revoked by now and the id is nonsense; `all` takes
  // precedence and succeeds with nothing left to end.
  auto all = Call("admin-1", "POST", "/api/admin/security/sessions", R"({"all":true,"id":"x"})");
  EXPECT_EQ(all.body, "{\"revoked\":true}\n");

  // Expired sessions are not listed.
  clock_->Advance(std::chrono::hours(9));
  auto later = Body(Call("other-1", "GET", "/api/admin/security"));
  EXPECT_TRUE(later.at("sessions").as_array().empty());
}

// On a full disk no security action is reported done that the store did not save: each answers
// 500 with its code, and what it would have ended or switched still holds, also in the file that
// a restart reads. Sign-outs of sessions that had ended already fail nothing.
TEST_F(SecurityTest, ActionsTheStoreCannotSaveAnswerTheirFailure) {
  tarnwick::testing::SmallDisk disk;
  // Without the rights to mount the small file system the test is skipped and not failed.
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  auto opened = identity::Store::OpenStore(disk / "identity-state.json");
  ASSERT_TRUE(opened) << opened.error().text();
  // The store is swapped before any identity is added, so that the accounts and sessions all live
  // in the file on the small disk.
  srv_.Store = *opened;
  handler_ = nullptr;
  AddIdentity("admin-1", "organisation_admin", {.email = "admin@example.com", .password = true});
  AddIdentity("pending-1", "operator", {.email = "pending@example.com", .password = true});
  // admin-1 has confirmed its codes while pending-1 has only set them up: one account for the
  // failing switch-off, the other for the failing confirmation.
  const std::string secret = enableMFA("admin-1");
  const std::string pending =
      Member(Call("pending-1", "POST", "/api/admin/security/mfa/setup"), "secret");
  auto signIn = [&] {
    return CookieValue(
        Login("admin@example.com", std::string(kPassword), codeAt(secret, clock_->Now())),
        "tarnwick_session");
  };
  // Two sessions that must survive the failures and a third that is revoked while there is still
  // room to save it.
  const std::string a = signIn(), b = signIn(), ended = signIn();
  ASSERT_TRUE(srv_.Store->RevokeSession(ended));
  auto cookie = [](const std::string& token) { return "Cookie: tarnwick_session=" + token; };
  // A session counts as live when whoami accepts its cookie, which tests the server's behaviour
  // and not just the stored flag.
  auto live = [&](const std::string& token) {
    return Serve("", "GET", "/api/session/whoami", "", {cookie(token)}).status == 200;
  };
  ASSERT_TRUE(live(a) && live(b));
  // From here on the store cannot save. Everything above needed successful writes, so the disk is
  // filled last.
  ASSERT_TRUE(disk.Fill());

  // Each row: as `as` (its API key), or with the session cookie of `token` when `as` is empty.
  struct Row {
    std::string what, as, path, body, token;
    int status;
    std::string code;
  };
  const std::string logout = "/api/session/logout", sessions = "/api/admin/security/sessions";
  auto byID = [](const std::string& token) {
    return R"({"id":")" + identity::HashAPIKey(token) + R"("})";
  };
  // The first five rows need a write and must fail with their own code. The last three concern
  // sessions that have ended or never existed, where nothing is left to save, so a full disk is no
  // reason to fail.
  const std::vector<Row> rows = {
      {"sign-out", "", logout, "", a, 500, "sign_out_failed"},
      {"sign-out of one session by its id", "admin-1", sessions, byID(b), "", 500,
       "sign_out_failed"},
      {"sign-out of every session", "admin-1", sessions, R"({"all":true})", "", 500,
       "sign_out_failed"},
      {"one-time codes confirmed", "pending-1", "/api/admin/security/mfa/confirm",
       R"({"code":")" + codeAt(pending, clock_->Now()) + R"("})", "", 500, "mfa_confirm_failed"},
      {"one-time codes switched off", "admin-1", "/api/admin/security/mfa/disable", "", "", 500,
       "mfa_disable_failed"},
      {"sign-out of an ended session", "", logout, "", ended, 200, ""},
      {"sign-out of an unknown session", "", logout, "", std::string(64, 'a'), 200, ""},
      {"the ended session by its id", "admin-1", sessions, byID(ended), "", 200, ""},
  };
  auto call = [&](const Row& row) {
    return row.as.empty() ? Serve("", "POST", row.path, row.body, {cookie(row.token)})
                          : Call(row.as, "POST", row.path, row.body);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = call(row);
    EXPECT_EQ(r.status, row.status) << r.body;
    // Rows with an empty code expect success and are checked by status alone.
    if (!row.code.empty()) {
      EXPECT_EQ(Member(r, "code"), row.code) << r.body;
      // The system's own error text must come through, which shows that the row failed for lack of
      // space and not for another reason.
      EXPECT_NE(Member(r, "message").find("no space left on device"), std::string::npos) << r.body;
    }
    // Repeated after each row, because a change that failed to save but stayed in memory would
    // show up here and would also falsify the rows after it.
    EXPECT_TRUE(live(a) && live(b));
    EXPECT_TRUE(Find("admin-1")->totp_enabled);
    EXPECT_FALSE(Find("pending-1")->totp_enabled);
  }
  // A sign-out clears the browser's cookie even when the session could not be ended.
  EXPECT_EQ(SetCookie(call(rows[0]), "tarnwick_session"),
            "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  disk.Free();
  // A second store opened on the same file stands in for a restart: it sees what was saved and not
  // what the first one holds in memory.
  auto restarted = identity::Store::OpenStore(disk / "identity-state.json");
  ASSERT_TRUE(restarted) << restarted.error().text();
  auto state = (*restarted)->Snapshot();
  for (const std::string& token : {a, b}) {
    // The file keeps token hashes, so the session is looked up by the hash of its cookie value;
    // the iterator is asserted valid before it is dereferenced.
    auto it = std::find_if(state->sessions.begin(), state->sessions.end(), [&](const auto& x) {
      return x.token_sha256 == identity::HashAPIKey(token);
    });
    ASSERT_NE(it, state->sessions.end());
    EXPECT_FALSE(it->revoked);
  }
  // On disk too, admin-1 still has its codes switched on and pending-1 still has them off.
  for (const auto& who : state->identities)
    EXPECT_EQ(who.totp_enabled, who.id == "admin-1") << who.id;
}

}  // namespace
}  // namespace tarnwick::httpapi
