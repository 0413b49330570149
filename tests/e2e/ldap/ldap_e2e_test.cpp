// Directory sign-in against a real slapd, through the real ldapsearch and ldapwhoami.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/httpapi/server.h"
#include "src/identity/ldap.h"
#include "tests/e2e/ldap/slapd.h"

namespace tarnwick::httpapi {
namespace {

using testing::Slapd;

// A DN longer than 80 characters, which ldapsearch folds, and one with non-ASCII letters, which
// it writes in base64.
constexpr const char* kLongDN =
    "uid=averyveryverylongusername,ou=site-reliability-engineering,ou=people,dc=example,dc=org";
constexpr const char* kJoergDN = "cn=J\xc3\xb6rg M\xc3\xbcller,ou=people,dc=example,dc=org";

// Builds one LDIF record. It ends with the blank line that separates records, so the results can
// simply be joined. The values go in unescaped, and cn is also written as sn, which inetOrgPerson
// requires.
std::string person(const std::string& dn, const std::string& cn, const std::string& mail,
                   const std::string& display, const std::string& password) {
  std::string e = "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn + "\n";
  // An empty mail leaves the attribute out altogether, which is how the `nomail` entry comes to
  // have none.
  if (!mail.empty()) e += "mail: " + mail + "\n";
  if (!display.empty()) e += "displayName: " + display + "\n";
  return e + "userPassword: " + password + "\n\n";
}

// The organizational units stand before the people below them. The order of the people matters
// too: the test with two matching entries expects alice ahead of nomail.
std::string users() {
  return "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n"
         "dn: ou=site-reliability-engineering,ou=people,dc=example,dc=org\n"
         "objectClass: organizationalUnit\nou: site-reliability-engineering\n\n" +
         person("uid=alice,ou=people,dc=example,dc=org", "alice", "Alice@Example.org",
                "Alice Example", "alice-pass") +
         person(kLongDN, "long", "long@example.org", "Long Name", "long-pass") +
         person(kJoergDN, "J\xc3\xb6rg M\xc3\xbcller", "joerg@example.org",
                "J\xc3\xb6rg M\xc3\xbcller", "joerg-pass") +
         person("uid=nomail,ou=people,dc=example,dc=org", "nomail", "", "No Mail", "nomail-pass") +
         person("uid=paren,ou=people,dc=example,dc=org", "paren", "o(x)*@example.org", "Paren",
                "paren-pass");
}

// One slapd and one pair of recording wrappers serve a whole suite, while the temporary
// directories are new for each test. DirectoryLogin inherits the suite hooks, so they run again
// for it and replace the pointers deleted at the end of the previous suite.
class LDAPDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd(users());
    clients_ = new testing::RecordingClients();
    // The wrappers go in front of the old PATH, so a client looked up by name is found there
    // first. Both must exist before the first sign-in, or its arguments would be missing from the
    // log.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (clients_->bin() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete clients_;
  }
  void SetUp() override {
    ASSERT_TRUE(slapd_->ok()) << slapd_->failure();
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The file ends in a newline that is not part of the password. The directory lets only bound
    // accounts read entries, so sign-ins work only if the reader drops it.
    secret_ = dir_.Write("ldap-bind-password", std::string(Slapd::kServicePassword) + "\n");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "temporary password files remain";
    // No password of any run ever reached a command line.
    std::string log = clients_->log();
    // The log grows over the whole suite. A password leaked by one test is therefore reported
    // again by the teardown of each later one; the first failing test is the one to look at.
    for (const char* pw : {Slapd::kServicePassword, "alice-pass", "long-pass", "joerg-pass",
                           "nomail-pass", "paren-pass", "wrong-pass"})
      EXPECT_EQ(log.find(pw), std::string::npos) << pw;
  }

  // Settings that work against the running slapd; tests spoil or replace single fields. It needs
  // secret_, so SetUp must have run. The designated initializers have to keep the order in which
  // the struct declares its fields.
  identity::LDAPDirectory directory(std::string filter = "(mail={email})") const {
    return {.url = slapd_->url(),
            .base_dn = Slapd::kBase,
            .bind_dn = Slapd::kServiceDN,
            .bind_password_file = secret_,
            .user_filter = std::move(filter),
            .email_attribute = "mail",
            .name_attribute = "displayName"};
  }
  base::Result<identity::DirectoryUser> verify(const identity::LDAPDirectory& dir,
                                               const std::string& email,
                                               const std::string& password) const {
    // The deadline starts anew with each call, so a slow case in a loop takes no time from the
    // next one.
    return identity::verifyDirectoryUser(
        base::Context::Background().WithTimeout(identity::kLDAPDeadline), dir, email, password);
  }

  // Pointers rather than objects, so that slapd starts only when a test of the suite runs and ends
  // with the suite's teardown.
  static Slapd* slapd_;
  static testing::RecordingClients* clients_;
  testing::TempDir dir_;
  // TMPDIR during a test. It is kept apart from dir_, whose own files would make the emptiness
  // check in TearDown fail.
  testing::TempDir tmp_;
  std::string secret_;
};
Slapd* LDAPDirectoryTest::slapd_ = nullptr;
testing::RecordingClients* LDAPDirectoryTest::clients_ = nullptr;

TEST_F(LDAPDirectoryTest, UsersWithPlainLongAndNonASCIINamesSignIn) {
  struct Case {
    std::string email, password, dn, want_email, name;
  } cases[] = {
      {" ALICE@example.org ", "alice-pass", "uid=alice,ou=people,dc=example,dc=org",
       "alice@example.org", "Alice Example"},
      {"long@example.org", "long-pass", kLongDN, "long@example.org", "Long Name"},
      {"joerg@example.org", "joerg-pass", kJoergDN, "joerg@example.org",
       "J\xc3\xb6rg M\xc3\xbcller"},
      {"o(x)*@example.org", "paren-pass", "uid=paren,ou=people,dc=example,dc=org",
       "o(x)*@example.org", "Paren"},
  };
  for (const auto& c : cases) {
    auto user = verify(directory(), c.email, c.password);
    ASSERT_TRUE(user) << c.email << ": " << user.error().text();
    EXPECT_EQ(user->dn, c.dn);
    EXPECT_EQ(user->email, c.want_email);
    EXPECT_EQ(user->display_name, c.name);
  }
}

// Most cases give a correct password, so that only the named condition can cause the refusal. "*"
// is the telling one: unescaped, (mail=*) would match alice, and her password is the one given.
// The `nomail` filter has no marker and so finds its entry whatever e-mail is typed.
TEST_F(LDAPDirectoryTest, RefusesWrongPasswordsAndUnsuitableEntries) {
  struct Case {
    std::string name;
    identity::LDAPDirectory dir;
    std::string email, password;
  } cases[] = {
      {"wrong password", directory(), "alice@example.org", "wrong-pass"},
      {"unknown user", directory(), "nobody@example.org", "alice-pass"},
      {"entry without mail", directory("(uid=nomail)"), "nomail@example.org", "nomail-pass"},
      {"escaped wildcard matches nobody", directory(), "*", "alice-pass"},
      {"wrong service password", directory(), "alice@example.org", "alice-pass"},
      {"directory not listening", directory(), "alice@example.org", "alice-pass"},
  };
  // The last two cases start out with working settings and are spoilt here by position. A case
  // inserted above them shifts the indexes 4 and 5.
  cases[4].dir.bind_password_file = dir_.Write("other", "not-the-service-pass\n");
  cases[5].dir.url = "ldap://127.0.0.1:" + std::to_string(testing::FreePort());
  for (const auto& c : cases) EXPECT_FALSE(verify(c.dir, c.email, c.password)) << c.name;
}

TEST_F(LDAPDirectoryTest, FiltersWithTwoMarkersAndTheDefaultFilter) {
  auto both = verify(directory("(|(mail={email})(uid={email}))"), "Long@Example.org", "long-pass");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->dn, kLongDN);
  // Without a filter the e-mail is searched as typed under "mail"; the directory's own matching
  // rule for mail ignores case.
  auto plain = verify(directory(""), "alice@EXAMPLE.org", "alice-pass");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->email, "alice@example.org");
  // The log shows what was really sent: the e-mail keeps its capitals in the search, although the
  // result above is in lower case.
  EXPECT_NE(clients_->log().find("(mail=alice@EXAMPLE.org)"), std::string::npos);
  ASSERT_TRUE(verify(directory(), "o(x)*@example.org", "paren-pass"));
  // The characters ( ) * are sent as their hex codes 28, 29 and 2a, each after a backslash, so
  // o(x)* becomes o\28x\29\2a. The doubled backslashes belong to the C++ literal; the log holds
  // single ones.
  EXPECT_NE(clients_->log().find("(mail=o\\28x\\29\\2a@example.org)"), std::string::npos);
}

TEST_F(LDAPDirectoryTest, TheFirstEntryOfTwoIsTheOneThatBinds) {
  // Both alice and the entry without mail match; alice comes first in the directory.
  auto user = verify(directory("(|(uid=alice)(uid=nomail))"), "x@example.org", "alice-pass");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->dn, "uid=alice,ou=people,dc=example,dc=org");
  EXPECT_EQ(user->email, "alice@example.org");
  // The mail-less entry first: its name is never paired with another entry's e-mail.
  EXPECT_FALSE(verify(directory("(|(uid=nomail)(uid=alice))"), "x@example.org", "nomail-pass"));
}

// The whole sign-in endpoint of the server, with the directory behind the local password.
class DirectoryLogin : public LDAPDirectoryTest {
 protected:
  // The base part runs first because Configure needs secret_ and the running slapd. Two
  // organisations exist so that a test can tell which of them a new user joins.
  void SetUp() override {
    LDAPDirectoryTest::SetUp();
    auto store = identity::Store::OpenStore(dir_ / "state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    srv_.ConfigPath = dir_ / "config.json";
    srv_.SecretsDir = dir_ / "secrets";
    ASSERT_TRUE(srv_.Store->Replace(
        {.organisations = {{.id = "org-1", .name = "One"}, {.id = "org-2", .name = "Two"}}}));
    Configure(true);
    handler_ = srv_.Handler();
  }

  // Replaces only the file; srv_ and handler_ stay as they are. A test can so change the directory
  // settings between two sign-ins.
  void Configure(bool enabled) {
    boost::json::object ldap{{"enabled", enabled},
                             {"url", slapd_->url()},
                             {"base_dn", Slapd::kBase},
                             {"bind_dn", Slapd::kServiceDN},
                             {"bind_password_file", secret_},
                             {"user_filter", "(&(objectClass=inetOrgPerson)(mail={email}))"},
                             {"email_attribute", "mail"},
                             {"name_attribute", "displayName"}};
    boost::json::object config{{"artifact_root", "/a"}, {"ldap", ldap}};
    dir_.Write("config.json", boost::json::serialize(config));
  }

  // Calls the handler directly, with no socket in between, so the peer address has to be set by
  // hand.
  base::http::Response Login(const std::string& email, const std::string& password) {
    base::http::Headers h;
    h.Add("Content-Type", "application/json");
    boost::json::object body{{"email", email}, {"password", password}};
    base::http::Request req("POST", "/api/session/login", h, boost::json::serialize(body));
    req.SetRemote("127.0.0.1", 5000);
    base::http::Response resp;
    handler_(req, resp);
    return resp;
  }
  // Falls back to the whole body, so that a failed comparison shows what the server really
  // answered.
  std::string Message(const base::http::Response& r) {
    auto v = base::json::Parse(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("message")) return r.body;
    return std::string(v->as_object().at("message").as_string());
  }
  std::string Field(const base::http::Response& r, std::string_view key) {
    auto v = base::json::Parse(r.body);
    if (!v || !v->is_object() || !v->as_object().contains(key)) return "<none>";
    return std::string(v->as_object().at(key).as_string());
  }

  // handler_ is declared after srv_ and is therefore destroyed before it.
  Server srv_;
  base::http::Handler handler_;
};

TEST_F(DirectoryLogin, FirstSignInCreatesAnOperatorAndLaterOnesReuseIt) {
  auto first = Login("joerg@example.org", "joerg-pass");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = Field(first, "id");
  EXPECT_TRUE(base::HasPrefix(id, "ldap-")) << id;
  EXPECT_EQ(Field(first, "role"), "operator");
  EXPECT_NE(first.headers.Get("Set-Cookie").value_or("").find("tarnwick_session="),
            std::string::npos);
  auto snap = srv_.Store->Snapshot();
  ASSERT_EQ(snap->identities.size(), 1u);
  EXPECT_EQ(snap->identities[0].organisation_id, "org-1");
  EXPECT_EQ(snap->identities[0].email, "joerg@example.org");
  EXPECT_EQ(snap->identities[0].display_name, "J\xc3\xb6rg M\xc3\xbcller");

  // Other capitals in the e-mail must lead to the same identity: the id is unchanged and the store
  // still holds one entry.
  auto again = Login("Joerg@Example.org", "joerg-pass");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Field(again, "id"), id);
  EXPECT_EQ(srv_.Store->Snapshot()->identities.size(), 1u);

  auto longer = Login("long@example.org", "long-pass");
  ASSERT_EQ(longer.status, 200) << longer.body;
}

// The stored identity has no password set, so the sign-in has to succeed through the directory. It
// is matched by e-mail, and its id and role win over the operator role that a new user would get.
TEST_F(DirectoryLogin, AnExistingAdministratorKeepsTheRole) {
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.identities.push_back({.id = "adm",
                            .organisation_id = "org-2",
                            .email = "alice@example.org",
                            .role = "organisation_admin",
                            .enabled = true});
    return {};
  }));
  auto resp = Login("alice@example.org", "alice-pass");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Field(resp, "id"), "adm");
  EXPECT_EQ(Field(resp, "role"), "organisation_admin");
}

// The three causes differ (wrong password, entry without mail, disabled identity), yet the caller
// sees the same status and message for each. The last has the right directory password and is
// still refused.
TEST_F(DirectoryLogin, FailuresAnswerInvalidCredentials) {
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.identities.push_back(
        {.id = "off", .email = "long@example.org", .role = "operator", .enabled = false});
    return {};
  }));
  for (auto [email, password] : {std::pair{"alice@example.org", "wrong-pass"},
                                 std::pair{"nomail@example.org", "nomail-pass"},
                                 std::pair{"long@example.org", "long-pass"}}) {
    auto resp = Login(email, password);
    EXPECT_EQ(resp.status, 401) << email;
    EXPECT_EQ(Message(resp), "invalid credentials") << email;
  }
  // The disabled identity got no twin.
  EXPECT_EQ(srv_.Store->Snapshot()->identities.size(), 1u);
}

TEST_F(DirectoryLogin, TheDirectoryIsNotAskedWhenSwitchedOffOrUnreadable) {
  // Each client run appends at least its header line, so an unchanged log size proves that no
  // client was started.
  size_t before = clients_->log().size();
  Configure(false);
  EXPECT_EQ(Login("alice@example.org", "alice-pass").status, 401);
  dir_.Write("config.json", "{not json");
  EXPECT_EQ(Login("alice@example.org", "alice-pass").status, 401);
  std::filesystem::remove(dir_ / "config.json");
  EXPECT_EQ(Login("alice@example.org", "alice-pass").status, 401);
  EXPECT_EQ(clients_->log().size(), before);
  // Switched on again, the very next attempt asks it: the settings are read at every attempt.
  Configure(true);
  // The same credentials were refused three times above, so the configuration alone made the
  // difference.
  EXPECT_EQ(Login("alice@example.org", "alice-pass").status, 200);
}

}  // namespace
}  // namespace tarnwick::httpapi
