// Directory sign-in against a real slapd, through the real ldapsearch and ldapwhoami.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/httpapi/ldap.h"
#include "tests/e2e/ldap/slapd.h"

namespace tarnwick::httpapi {
namespace {

using testing::Slapd;

// A DN longer than 80 characters, which ldapsearch folds, and one with non-ASCII letters, which
// it writes in base64.
constexpr const char* kLongDN =
    "uid=averyveryverylongusername,ou=site-reliability-engineering,ou=people,dc=example,dc=org";
constexpr const char* kJoergDN = "cn=J\xc3\xb6rg M\xc3\xbcller,ou=people,dc=example,dc=org";

std::string person(const std::string& dn, const std::string& cn, const std::string& mail,
                   const std::string& display, const std::string& password) {
  std::string e = "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn + "\n";
  if (!mail.empty()) e += "mail: " + mail + "\n";
  if (!display.empty()) e += "displayName: " + display + "\n";
  return e + "userPassword: " + password + "\n\n";
}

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

class LDAPDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd(users());
    clients_ = new testing::RecordingClients();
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
    secret_ = dir_.Write("ldap-bind-password", std::string(Slapd::kServicePassword) + "\n");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "temporary password files remain";
    // No password of any run ever reached a command line.
    std::string log = clients_->log();
    for (const char* pw : {Slapd::kServicePassword, "alice-pass", "long-pass", "joerg-pass",
                           "nomail-pass", "paren-pass", "wrong-pass"})
      EXPECT_EQ(log.find(pw), std::string::npos) << pw;
  }

  LDAPDirectory directory(std::string filter = "(mail={email})") const {
    return {.url = slapd_->url(),
            .base_dn = Slapd::kBase,
            .bind_dn = Slapd::kServiceDN,
            .bind_password_file = secret_,
            .user_filter = std::move(filter),
            .email_attribute = "mail",
            .name_attribute = "displayName"};
  }
  base::Result<DirectoryUser> verify(const LDAPDirectory& dir, const std::string& email,
                                     const std::string& password) const {
    return verifyDirectoryUser(base::Context::Background().WithTimeout(kLDAPDeadline), dir, email,
                               password);
  }

  static Slapd* slapd_;
  static testing::RecordingClients* clients_;
  testing::TempDir dir_;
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

TEST_F(LDAPDirectoryTest, RefusesWrongPasswordsAndUnsuitableEntries) {
  struct Case {
    std::string name;
    LDAPDirectory dir;
    std::string email, password;
  } cases[] = {
      {"wrong password", directory(), "alice@example.org", "wrong-pass"},
      {"unknown user", directory(), "nobody@example.org", "alice-pass"},
      {"entry without mail", directory("(uid=nomail)"), "nomail@example.org", "nomail-pass"},
      {"escaped wildcard matches nobody", directory(), "*", "alice-pass"},
      {"wrong service password", directory(), "alice@example.org", "alice-pass"},
      {"directory not listening", directory(), "alice@example.org", "alice-pass"},
  };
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
  EXPECT_NE(clients_->log().find("(mail=alice@EXAMPLE.org)"), std::string::npos);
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

}  // namespace
}  // namespace tarnwick::httpapi
