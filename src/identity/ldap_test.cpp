/*
 * Tests directory sign-in from its string helpers up to the stored identity, without a directory
 * server. The pure functions are checked with tables of inputs and results. The process-driven
 * part puts shell scripts named like the LDAP clients first on PATH and points TMPDIR at an empty
 * directory, so a test can read back the arguments and passwords that were handed over and see
 * whether a password file stayed behind. The identity part works on a store opened in a temporary
 * directory. PATH, TMPDIR and the umask belong to the whole process, so tests that change them put
 * a value back.
 */
#include "src/identity/ldap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/identity/sign_in.h"
#include "src/identity/store.h"
#include "tests/support/testsupport.h"

namespace tarnwick::identity {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LDAPEscape, EscapesTheFilterSpecials) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice@example.com", "alice@example.com"},
      {"a*b", "a\\2ab"},
      {"(x)", "\\28x\\29"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0byte", 8), "nul\\00byte"},
      // the escapes the pass writes are not escaped again
      {"\\2a*", "\\5c2a\\2a"},
      {"", ""},
  };
  // The row with a NUL gives its length, 3 + 1 + 4 = 8, because a plain literal would end at the
  // NUL. The input is printed on failure to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(ldapEscape(c.in), c.want) << c.in;
}

TEST(LDAPUserFilter, ReplacesEveryMarkerAndFallsBackToMail) {
  EXPECT_EQ(ldapUserFilter("(|(mail={email})(uid={email}))", "  Bob@Example.COM "),
            "(|(mail=bob@example.com)(uid=bob@example.com))");
  // The typed text tries to close the clause and open another. Once escaped, its "*", ")" and "("
  // are data, and the filter is still a single comparison.
  EXPECT_EQ(ldapUserFilter("(mail={email})", "*)(uid=*"), "(mail=\\2a\\29\\28uid=\\2a)");
  // No filter configured: the e-mail as typed, escaped, under "mail".
  EXPECT_EQ(ldapUserFilter("", "Bob@Example.com"), "(mail=Bob@Example.com)");
  // The fallback escapes as well, though it neither trims nor lower-cases.
  EXPECT_EQ(ldapUserFilter("", "a(b"), "(mail=a\\28b)");
}

TEST(LDAPAttribute, FollowsTheGrammar) {
  for (const char* ok : {"mail", "displayName", "x-custom-1", "cn;lang-de", "2.5.4.3", "1.2.840"})
    EXPECT_TRUE(validLDAPAttribute(ok)) << ok;
  // The rows reach different checks: "-Z" and "1mail" begin with no letter and fail as numeric
  // OIDs, "cn;" has an empty option, ";x" an empty type, "1..2" an empty number and "01.2" a
  // leading zero.
  for (const char* bad :
       {"", "-Z", "-o", "1mail", "mail name", "ma=il", "cn;", ";x", "1..2", "01.2", "mail\n", "*"})
    EXPECT_FALSE(validLDAPAttribute(bad)) << bad;
}

// Each row compares the whole map, so an attribute that should have been skipped fails the test
// just as a wrong value does. Expected keys are lower-case even where the text has "displayName"
// or "MAIL".
TEST(ParseLDIF, ReadsTheFirstEntry) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"plain",
       "dn: uid=a,dc=example,dc=org\nmail: A@Example.org\ndisplayName:  Alice A \n",
       {{"dn", "uid=a,dc=example,dc=org"}, {"mail", "A@Example.org"}, {"displayname", "Alice A"}}},
      {"folded lines are joined",
       "dn: uid=averyveryverylongusername,ou=people,ou=engineering,ou=europe,dc=exa\n"
       " mple,dc=org\nmail: long@example.org\n",
       {{"dn",
         "uid=averyveryverylongusername,ou=people,ou=engineering,ou=europe,dc=example,dc=org"},
        {"mail", "long@example.org"}}},
      {"base64 values are decoded",
       // "cn=Jörg,dc=example,dc=org" and "Jörg Müller"
       "dn:: Y249SsO2cmcsZGM9ZXhhbXBsZSxkYz1vcmc=\nmail: j@example.org\ncn:: "
       "SsO2cmcgTcO8bGxlcg==\n",
       {{"dn", "cn=J\xc3\xb6rg,dc=example,dc=org"},
        {"mail", "j@example.org"},
        {"cn", "J\xc3\xb6rg M\xc3\xbcller"}}},
      {"folded base64",
       "dn:: Y249SsO2cmcsZGM9ZXh\n hbXBsZSxkYz1vcmc=\n",
       {{"dn", "cn=J\xc3\xb6rg,dc=example,dc=org"}}},
      {"malformed base64 reads as empty", "dn:: !!!!\nmail: m@x\n", {{"dn", ""}, {"mail", "m@x"}}},
      {"first non-empty value of a multi-valued attribute",
       "dn: uid=a\nmail:\nmail: first@x\nmail: second@x\n",
       {{"dn", "uid=a"}, {"mail", "first@x"}}},
      {"only the first entry counts",
       "dn: uid=a,dc=x\ndisplayName: A\n\ndn: uid=b,dc=x\nmail: b@x\n",
       {{"dn", "uid=a,dc=x"}, {"displayname", "A"}}},
      {"CRLF, comments, leading blank lines and lines without a colon",
       "\r\n# comment: here\r\ndn: uid=a\r\nnonsense\r\nMAIL: m@x\r\n",
       {{"dn", "uid=a"}, {"mail", "m@x"}}},
      {"value with colons keeps them",
       "dn: uid=a\nlabeleduri: http://x:80/y\n",
       {{"dn", "uid=a"}, {"labeleduri", "http://x:80/y"}}},
      {"empty", "", {}},
      {"continuation without a line is dropped", " stray\ndn: uid=a\n", {{"dn", "uid=a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLDIF(c.text), c.want) << c.name;
}

// Large or odd input must give a plain result. The first text is one line of 1 << 20 characters
// without a colon, which is skipped.
TEST(ParseLDIF, SurvivesHostileInput) {
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(parseLDIF(big).empty());
  std::string folded = "dn: a\n";
  for (int i = 0; i < 100000; ++i) folded += " y\n";
  // The value is the "a" of the first line plus one "y" from each of the 100000 continuations,
  // whose leading space is dropped.
  EXPECT_EQ(parseLDIF(folded)["dn"].size(), 100001u);
  // The literal has 11 characters and its closing NUL makes 12. The first line has a NUL as its
  // key, the next two share the empty key, and the lone NUL at the end has no colon, which leaves
  // two entries.
  EXPECT_EQ(parseLDIF(std::string("\0:\0\n:::\n::\n", 12)).size(), 2u);
}

// Points TMPDIR somewhere for the length of a test.
class ScopedTmpDir {
 public:
  // The old value is copied before `setenv`, which may invalidate the pointer that `getenv`
  // returned.
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  // Empty when TMPDIR was not set at all, so that the destructor unsets it again instead of
  // leaving an empty string.
  std::optional<std::string> old_;
};

// Lists the direct children only, in no particular order; enough for callers that ask whether
// anything is there.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(TemporarySecret, WritesAPrivateFile) {
  testing::TempDir dir;
  ScopedTmpDir tmp(dir.path());
  ::umask(0);
  // With a umask of 0 nothing is masked out, so the mode checked below comes from the function
  // alone. The 8 bytes hold a NUL and a line feed, which must both reach the file.
  auto path = temporarySecret(std::string("s3cret\0\n", 8));
  ::umask(022);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(base::HasPrefix(*path, dir.path() + "/tarnwick-secret-"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits, which `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(*path), std::string("s3cret\0\n", 8));
  { RemoveOnExit gone(*path); }
  EXPECT_FALSE(base::FileExists(*path));

  // Empty content is no error: the file is still created, under a name of its own.
  auto other = temporarySecret("");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *path);
  RemoveOnExit gone(*other);
}

TEST(TemporarySecret, FailsInAMissingDirectory) {
  testing::TempDir dir;
  // The directory is never created, so `open` fails with something other than a name clash and the
  // function returns without trying further names.
  ScopedTmpDir tmp(dir / "missing");
  auto path = temporarySecret("x");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("no such file or directory"), std::string::npos);
}

// Stub directory programs first on PATH: each records its arguments, one per line, and then
// does what the test tells it through the files of its directory.
class StubDirectory : public ::testing::Test {
 protected:
  // Builds the surroundings of one attempt: "bin" for the stubs, "tmp" for the password files and
  // a set of valid settings that tests change as needed. The password files get a directory of
  // their own so that `leftovers` sees nothing else.
  void SetUp() override {
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    fs::create_directories(dir_ / "tmp");
    // Copied into a string because the `setenv` that follows may invalidate the pointer.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    tmp_ = std::make_unique<ScopedTmpDir>(dir_ / "tmp");
    // The line feed is there on purpose: a test checks that it does not reach the program.
    dir_.Write("bind-password", "service-pass\n");
    directory_ = LDAPDirectory{.url = "ldap://127.0.0.1:1",
                               .base_dn = "dc=example,dc=org",
                               .bind_dn = "cn=svc,dc=example,dc=org",
                               .bind_password_file = dir_ / "bind-password",
                               .user_filter = "(mail={email})",
                               .email_attribute = "mail",
                               .name_attribute = "displayName"};
  }
  void TearDown() override {
    // TMPDIR is restored here, while `dir_` still exists; members are destroyed only after this
    // method.
    tmp_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // A stub that logs "<name> <args...>" and the content of the file after "-y", then runs `body`.
  void Stub(const std::string& name, const std::string& body) {
    // The password file is copied while the script runs, because it is gone once the attempt ends.
    // `body` comes last, so its exit status is the one the caller sees. The log is appended to,
    // and so collects the runs of all stubs in order.
    std::string script =
        "#!/bin/sh\n"
        "log='" +
        (dir_ / "calls") +
        "'\n"
        "echo \"== $(basename \"$0\")\" >> \"$log\"\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
        "prev=''\n"
        "for a in \"$@\"; do if [ \"$prev\" = -y ]; then cat \"$a\" > '" +
        (dir_ / name) + ".secret'; fi; prev=\"$a\"; done\n" + body + "\n";
    dir_.Write("bin/" + name, script, 0755);
  }

  // A missing log reads as empty, which is how tests show that no program ran.
  std::string calls() { return base::ReadFile(dir_ / "calls").value_or(""); }
  // The argument vectors of the runs so far, each beginning with the program's name.
  std::vector<std::vector<std::string>> argvs() {
    // A "== " line starts a new run and the lines after it are its arguments. Empty lines are
    // dropped, so an empty argument would not show up here.
    std::vector<std::vector<std::string>> runs;
    for (const auto& line : base::Split(calls(), "\n")) {
      if (base::HasPrefix(line, "== "))
        runs.push_back({line.substr(3)});
      else if (!runs.empty() && !line.empty())
        runs.back().push_back(line);
    }
    return runs;
  }
  std::string secret(const std::string& name) {
    return base::ReadFile(dir_ / (name + ".secret")).value_or("<none>");
  }
  std::vector<std::string> leftovers() { return listDir(dir_ / "tmp"); }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  testing::TempDir dir_;
  std::string bin_;
  std::string old_path_;
  // A pointer, because the override has to begin in `SetUp` and end in `TearDown`, not with the
  // fixture object.
  std::unique_ptr<ScopedTmpDir> tmp_;
  LDAPDirectory directory_;
};

TEST_F(StubDirectory, SearchesThenBindsWithTheExactArguments) {
  // The answer holds a second entry after the blank line; neither its DN nor its e-mail may appear
  // in the result.
  Stub("ldapsearch",
       "printf 'dn: uid=bob,dc=example,dc=org\\nmail: Bob@Example.org\\n"
       "displayName: Bob B\\n\\ndn: uid=eve,dc=example,dc=org\\nmail: eve@example.org\\n'");
  Stub("ldapwhoami", "echo 'dn:uid=bob,dc=example,dc=org'");
  auto ctx = base::Context::Background().WithTimeout(kLDAPDeadline);
  // The leading space and the capitals test the clean-up of the e-mail, the trailing space of the
  // password that it is left alone.
  auto user = verifyDirectoryUser(ctx, directory_, " BOB@example.org", "user pass ");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->dn, "uid=bob,dc=example,dc=org");
  EXPECT_EQ(user->email, "bob@example.org");
  EXPECT_EQ(user->display_name, "Bob B");

  auto runs = argvs();
  ASSERT_EQ(runs.size(), 2u);
  // Eight fixed arguments, the password file at index 8 and six more after "-b" make 15. The
  // file's name is random, so only its prefix is compared.
  ASSERT_EQ(runs[0].size(), 15u);
  EXPECT_EQ((std::vector<std::string>{runs[0].begin(), runs[0].begin() + 8}),
            (std::vector<std::string>{"ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:1", "-D",
                                      "cn=svc,dc=example,dc=org", "-y"}));
  EXPECT_TRUE(base::HasPrefix(runs[0][8], dir_.path() + "/tmp/tarnwick-secret-"));
  EXPECT_EQ((std::vector<std::string>{runs[0].begin() + 9, runs[0].end()}),
            (std::vector<std::string>{"-b", "dc=example,dc=org", "(mail=bob@example.org)", "dn",
                                      "mail", "displayName"}));
  ASSERT_EQ(runs[1].size(), 8u);
  EXPECT_EQ((std::vector<std::string>{runs[1].begin(), runs[1].begin() + 7}),
            (std::vector<std::string>{"ldapwhoami", "-x", "-H", "ldap://127.0.0.1:1", "-D",
                                      "uid=bob,dc=example,dc=org", "-y"}));
  EXPECT_TRUE(base::HasPrefix(runs[1][7], dir_.path() + "/tmp/tarnwick-secret-"));
  EXPECT_NE(runs[0][8], runs[1][7]);
  // The bind password file loses its line feed; the user's password is sent exactly as typed.
  EXPECT_EQ(secret("ldapsearch"), "service-pass");
  EXPECT_EQ(secret("ldapwhoami"), "user pass ");
  // Both passwords contain "pass", so this one search shows that neither was among the arguments.
  EXPECT_EQ(calls().find("pass"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StubDirectory, FailuresEndTheAttemptAndLeaveNoFiles) {
  struct Case {
    std::string name, search, whoami;
  } cases[] = {
      {"search fails", "exit 49", "exit 0"},
      {"bind fails", "printf 'dn: uid=a\\nmail: a@x\\n'", "exit 49"},
      {"entry without e-mail", "printf 'dn: uid=a\\ndisplayName: A\\n'", "exit 0"},
      {"second entry's e-mail is not borrowed",
       "printf 'dn: uid=a\\ndisplayName: A\\n\\ndn: uid=b\\nmail: b@x\\n'", "exit 0"},
      {"nothing found", "exit 0", "exit 0"},
  };
  // The stubs are rewritten for each row. Where the search succeeds without a usable e-mail the
  // bind stub would also succeed, so the failure has to come from the check of the entry.
  for (const auto& c : cases) {
    Stub("ldapsearch", c.search);
    Stub("ldapwhoami", c.whoami);
    auto ctx = base::Context::Background().WithTimeout(kLDAPDeadline);
    EXPECT_FALSE(verifyDirectoryUser(ctx, directory_, "a@x", "pw")) << c.name;
    // Both password files exist before the first program starts, so this also covers the one meant
    // for a bind that was never reached.
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(StubDirectory, MissingProgramFailsWithoutLeftovers) {
  ::setenv("PATH", bin_.c_str(), 1);  // nothing in it
  auto ctx = base::Context::Background().WithTimeout(kLDAPDeadline);
  auto user = verifyDirectoryUser(ctx, directory_, "a@x", "pw");
  ASSERT_FALSE(user);
  // The search is the first program looked for, and `bin_` has no stub in this test; `TearDown`
  // puts the old PATH back.
  EXPECT_NE(user.error().text().find("executable file not found"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StubDirectory, TheDeadlineKillsAHangingProgram) {
  Stub("ldapsearch", "printf 'dn: uid=a\\nmail: a@x\\n'");
  Stub("ldapwhoami", "sleep 30");
  // The search answers at once and the bind would sleep for 30 seconds, so a timeout here shows
  // that the second program is held to the same context.
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto user = verifyDirectoryUser(ctx, directory_, "a@x", "pw");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().is(base::ErrorKind::kTimeout)) << user.error().text();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StubDirectory, RefusesBeforeRunningAnything) {
  // Both stubs would succeed, so a check that failed to refuse would show up as a successful
  // sign-in.
  Stub("ldapsearch", "printf 'dn: uid=a\\nmail: a@x\\n'");
  Stub("ldapwhoami", "exit 0");
  struct Case {
    std::string name;
    LDAPDirectory dir;
    std::string email, password;
  } cases[] = {
      {"filter that is an option", directory_, "a@x", "pw"},
      {"email attribute that is an option", directory_, "a@x", "pw"},
      {"empty name attribute", directory_, "a@x", "pw"},
      {"no url", directory_, "a@x", "pw"},
      {"no base", directory_, "a@x", "pw"},
      {"no password", directory_, "a@x", ""},
      {"no e-mail", directory_, "", "pw"},
      {"unreadable bind password file", directory_, "a@x", "pw"},
  };
  // Each row starts from valid settings and gets one fault here, by its position in the table; a
  // row inserted further up shifts these numbers. Rows 5 and 6 need no change, since their fault
  // is the empty password or e-mail.
  cases[0].dir.user_filter = "-ZZ {email}";
  cases[1].dir.email_attribute = "-Omaxssf=0";
  cases[2].dir.name_attribute = "";
  cases[3].dir.url = "";
  cases[4].dir.base_dn = "";
  cases[7].dir.bind_password_file = dir_ / "missing";
  for (const auto& c : cases) {
    auto ctx = base::Context::Background().WithTimeout(kLDAPDeadline);
    EXPECT_FALSE(verifyDirectoryUser(ctx, c.dir, c.email, c.password)) << c.name;
    // The log is shared by all rows, so it must still be empty after each of them. In the last row
    // the unreadable file stops the attempt before a password file is written.
    EXPECT_EQ(calls(), "") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// The directory sign-in reads the `ldap` settings of the configuration file at each attempt: no
// file or a disabled section asks no directory; an enabled one asks it with those settings and
// signs the confirmed user in as a staff identity of source "ldap".
TEST_F(StubDirectory, DirectorySignInUsesTheSettingsReadAfresh) {
  Stub("ldapsearch", "printf 'dn: uid=bob,dc=example,dc=org\\nmail: bob@example.org\\n'");
  Stub("ldapwhoami", "echo 'dn:uid=bob,dc=example,dc=org'");
  auto store = Store::OpenStore(dir_ / "state.json");
  ASSERT_TRUE(store) << store.error().text();
  // An organisation must exist, or the confirmed user could not be given an identity.
  ASSERT_TRUE((*store)->Replace({.organisations = {{.id = "org-1", .name = "One"}}}));
  const std::string config = dir_ / "config.json";
  const base::Time now = base::Time::FromCivil(2025, 3, 4, 5, 6, 7);

  // The configuration file does not exist yet at this point.
  EXPECT_FALSE(DirectorySignIn(**store, config, "bob@example.org", "pw", now));
  dir_.Write("config.json", R"({"ldap":{"enabled":false,"url":"ldap://127.0.0.1:1"}})");
  auto disabled = DirectorySignIn(**store, config, "bob@example.org", "pw", now);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "directory sign-in is disabled");
  EXPECT_EQ(calls(), "");

  // The URL, filter and name attribute differ from those of the fixture, so the arguments show
  // where the settings came from. The spaces around the URL have to be trimmed. The piece with the
  // filter uses the delimiter x because its text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  dir_.Write(
      "config.json",
      R"({"ldap":{"enabled":true,"url":" ldap://127.0.0.1:2 ","base_dn":"dc=example,dc=org",)"
      R"("bind_dn":"cn=svc,dc=example,dc=org","bind_password_file":")" +
          (dir_ / "bind-password") +
          R"x(","user_filter":"(uid={email})","email_attribute":"mail",)x"
          R"("name_attribute":"cn"}})");
  auto who = DirectorySignIn(**store, config, "bob@example.org", "pw", now);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->email, "bob@example.org");
  EXPECT_EQ(who->role, "operator");
  EXPECT_TRUE(base::HasPrefix(who->id, "ldap-"));
  auto runs = argvs();
  // The two earlier attempts ran nothing, so both runs belong to the third.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][4], "ldap://127.0.0.1:2");
  EXPECT_EQ(runs[0].back(), "cn");
  EXPECT_EQ(secret("ldapsearch"), "service-pass");
}

class EnterpriseIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::OpenStore(dir_ / "state.json");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
  }
  // A fatal failure in here leaves only this helper; the test that called it carries on.
  void Seed(State state) { ASSERT_TRUE(store_->Replace(std::move(state))); }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  // A fixed time makes the generated id predictable.
  base::Time now_ = base::Time::FromCivil(2025, 3, 4, 5, 6, 7);
};

TEST_F(EnterpriseIdentity, CreatesAnOperatorOnceAndReusesIt) {
  Seed({.organisations = {{.id = "org-1", .name = "One"}, {.id = "org-2", .name = "Two"}}});
  auto first = enterpriseIdentity(*store_, "New@Example.org", "New Person", "ldap", now_);
  ASSERT_TRUE(first) << first.error().text();
  // The id is the source, a dash and the time down to nanoseconds.
  EXPECT_EQ(first->id, "ldap-20250304T050607.000000000");
  EXPECT_EQ(first->organisation_id, "org-1");
  EXPECT_EQ(first->email, "new@example.org");
  EXPECT_EQ(first->role, "operator");
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->display_name, "New Person");
  EXPECT_EQ(first->created_at, now_);
  EXPECT_TRUE(first->password_hash.empty());
  EXPECT_TRUE(first->key_id.empty());

  // Case, name, source and time all differ from the first call, yet the stored identity comes back
  // whole: an existing one is not updated by a later sign-in.
  auto again = enterpriseIdentity(*store_, "new@EXAMPLE.org", "Other", "oidc",
                                  now_.Add(std::chrono::seconds(1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store_->Snapshot()->identities.size(), 1u);
}

TEST_F(EnterpriseIdentity, KeepsExistingStaffAndRefusesDisabledOnes) {
  // One identity for each outcome: a vendor, two enabled staff members with different roles and a
  // disabled operator.
  Seed({.organisations = {{.id = "org-1"}},
        .identities = {
            {.id = "v", .vendor_id = "ven", .email = "v@x", .role = "vendor", .enabled = true},
            {.id = "ro",
             .organisation_id = "org-2",
             .email = "ro@x",
             .role = "read_only",
             .enabled = true,
             .display_name = "Kept"},
            {.id = "adm", .email = "Adm@X", .role = "organisation_admin", .enabled = true},
            {.id = "off", .email = "off@x", .role = "operator", .enabled = false},
        }});
  auto ro = enterpriseIdentity(*store_, "RO@x", "New name", "oidc", now_);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->id, "ro");
  EXPECT_EQ(ro->display_name, "Kept");
  EXPECT_EQ(enterpriseIdentity(*store_, "adm@x", "", "ldap", now_)->role, "organisation_admin");

  auto off = enterpriseIdentity(*store_, "off@x", "", "ldap", now_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), kIdentityDisabled);

  // A vendor with that e-mail is no staff identity: a staff identity is created beside it.
  auto staff = enterpriseIdentity(*store_, "v@x", "", "ldap", now_);
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->role, "operator");
  // Four were seeded and only the vendor's address added one; the other calls found or refused an
  // existing identity.
  EXPECT_EQ(store_->Snapshot()->identities.size(), 5u);
}

TEST_F(EnterpriseIdentity, NeedsAnOrganisation) {
  // Nothing was seeded, so the store has no organisation to put the identity in.
  auto none = enterpriseIdentity(*store_, "a@x", "", "oidc", now_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "organisation is not configured");
  EXPECT_TRUE(store_->Snapshot()->identities.empty());
}

TEST_F(EnterpriseIdentity, ConcurrentFirstSignInsMakeOneIdentity) {
  Seed({.organisations = {{.id = "org-1"}}});
  std::vector<std::jthread> threads;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread passes a time one nanosecond later than the one before it, so identities
      // created twice would have different ids.
      auto got =
          enterpriseIdentity(*store_, "same@x", "", "ldap", now_.Add(std::chrono::nanoseconds(i)));
      if (got) ids[i] = got->id;
    });
  // Destroying a `jthread` joins it, so all results are written before they are read.
  threads.clear();
  EXPECT_EQ(store_->Snapshot()->identities.size(), 1u);
  // A sign-in that failed left its string empty and would not match here.
  for (const auto& id : ids) EXPECT_EQ(id, store_->Snapshot()->identities[0].id);
}

}  // namespace
}  // namespace tarnwick::identity
