/*
 * Drives the target store through its public calls against real files in a temporary directory,
 * and checks both the returned values and the exact bytes left on disk. Most tests build a
 * Fixture, which prepares the paths, a random 32-byte key and a clock, then opens the store; the
 * Open tests also call Store::Open themselves to reach its failures and a second opening. Changes
 * go in through Upsert or RecordHealth and are read back through List, Get or ApplicationSecret,
 * or from the raw file text. Several tests rewrite or remove the file under an open store, which
 * works because its next call sees the new content. Tests share no state, since each has its own
 * directory.
 */
#include "src/targets/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/testsupport.h"

namespace tarnwick::targets {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::TempDir;

// Gives 0 when stat fails, so a missing path shows up as a mode mismatch. The mask drops the
// file-type bits: a regular file of mode 0100600 compares as 0600.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A failed read becomes a marker text, so a comparison with expected content fails with a readable
// message where dereferencing the empty result would be undefined.
std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

// A target that Upsert accepts without a password. Port, transport and application stay at
// Target's defaults, which is what lets the tests see the values the store fills in.
Target Linux(std::string id, std::string org = "org-a") {
  Target t;
  t.id = std::move(id);
  t.organisation_id = std::move(org);
  t.name = "Web";
  t.host = "web01.example.com";
  t.platform = "linux";
  t.username = "deploy";
  return t;
}

// Differs from Linux() in platform and user name only. A new target of this kind also needs a
// connection password, so tests that want it accepted pass one to Upsert.
Target Windows(std::string id, std::string org = "org-a") {
  Target t = Linux(std::move(id), std::move(org));
  t.platform = "windows";
  t.username = "Administrator";
  return t;
}

// Member order matters: tmp comes first because the initialisers below it build their paths from
// it, and because members are destroyed in reverse, so the store is released before the directory
// object.
struct Fixture {
  TempDir tmp;
  // The state directory is not created here; Store::Open has to make it, and a test checks the
  // mode it gets.
  std::string path = tmp / "state/targets.json";
  std::string key_path = tmp.Write("secrets/targets.key", base::RandomBytes(32));
  std::string inv_dir = tmp / "state/ansible";
  std::string ssh_key = tmp / "secrets/ansible/id_ed25519";  // absent unless a test writes it
  // Shared with the store through its options, so a test can take the store's own time from
  // clock->Now().
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Time::FromCivil(2026, 3, 1, 10, 0, 0));
  std::shared_ptr<Store> store;

  // A failed opening is recorded with EXPECT because the ASSERT macros return from the function
  // with an expression, which a constructor does not allow. The store pointer then stays null, and
  // a test that goes on to use it would dereference null.
  explicit Fixture(std::string search_path = "") {
    StoreOptions o;
    o.ssh_key_path = ssh_key;
    o.search_path = std::move(search_path);
    o.clock = clock;
    auto s = Store::Open(path, key_path, inv_dir, o);
    EXPECT_TRUE(s) << s.error().text();
    if (s) store = *s;
  }
};

// ---- Open -----------------------------------------------------------------------------------

TEST(Open, KeyFileRules) {
  TempDir tmp;
  // An empty key and the two lengths next to the valid one: 31 and 33 must fail just as 0 does, so
  // a long key is not cut to 32 bytes.
  for (size_t n : {0u, 31u, 33u}) {
    auto key = tmp.Write("key" + std::to_string(n), std::string(n, 'k'));
    auto s = Store::Open(tmp / "t.json", key, tmp / "inv");
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().text(), "target encryption key must contain exactly 32 bytes") << n;
  }
  auto s = Store::Open(tmp / "t.json", tmp / "missing.key", tmp / "inv");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read target encryption key: open " + tmp / "missing.key" +
                                  ": no such file or directory");
  // All four failed openings named this same data file, so its absence shows that the key is
  // checked before anything is written there.
  EXPECT_FALSE(base::FileExists(tmp / "t.json"));
}

TEST(Open, CreatesTheEmptyFileOnceAndTheDirectories) {
  Fixture f;
  ASSERT_TRUE(f.store);
  // The exact bytes matter, trailing newline included, because other tests compare against this
  // text to show that nothing was written.
  EXPECT_EQ(Read(f.path), "{\"targets\":[]}\n");
  EXPECT_EQ(ModeOf(f.path), 0600u);
  EXPECT_EQ(ModeOf(f.tmp / "state"), 0700u);
  EXPECT_EQ(ModeOf(f.inv_dir), 0700u);

  // The spacing and the extra member differ from what the store writes itself. If a second opening
  // parsed and re-encoded the file, the blanks after the colons or the "kept" member would be lost
  // and the comparison below would fail.
  ASSERT_TRUE(base::WriteFileInPlace(f.path, "{\"targets\": [], \"kept\": 1}", 0644));
  auto again = Store::Open(f.path, f.key_path, f.inv_dir);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Read(f.path), "{\"targets\": [], \"kept\": 1}");
  auto list = (*again)->List("org-a");
  ASSERT_TRUE(list) << list.error().text();  // undeclared members are not refused
  EXPECT_TRUE(list->empty());
}

// ---- Upsert ---------------------------------------------------------------------------------

TEST(Upsert, Refusals) {
  struct Case {
    std::string name;
    Target target;
    std::string password;
    std::string want;
  };
  // The target is taken by value and returned changed, so each table row can state its one
  // deviation from a valid target inline.
  auto with = [](Target t, auto change) {
    change(t);
    return t;
  };
  // One message covers four fields and also an unsupported platform: "macos" is answered as if the
  // platform had not been given.
  const std::string kRequired = "id, host, platform and username are required";
  const std::string kID =
      "id must be 1 to 63 lower-case letters, digits, dots, hyphens or underscores, starting with "
      "a letter or digit";
  const std::string kHost = "host must be a DNS name or an IP address";
  const std::string kControl = "host, username and passwords must not contain control characters";
  const std::string kSpace = "id must not contain white space or control characters";
  const std::string kReserved =
      "id must not be all, ungrouped or localhost, names that Ansible reserves";
  std::vector<Case> cases = {
      {"no id", with(Linux(""), [](Target&) {}), "", kRequired},
      {"blank id", with(Linux("  "), [](Target&) {}), "", kRequired},
      {"no host", with(Linux("a"), [](Target& t) { t.host = " "; }), "", kRequired},
      {"no user", with(Linux("a"), [](Target& t) { t.username = ""; }), "", kRequired},
      {"platform", with(Linux("a"), [](Target& t) { t.platform = "macos"; }), "", kRequired},
      {"id with blank", Linux("web 01"), "", kSpace},
      {"id with line break", Linux("web\n01"), "", kSpace},
      {"id template", Linux("{{lookup('pipe','id')}}"), "", kID},
      {"id pattern chars", Linux("web01;id"), "", kID},
      {"id leading dot", Linux(".web"), "", kID},
      {"id leading hyphen", Linux("-web"), "", kID},
      {"id 64 characters", Linux(std::string(64, 'a')), "", kID},
      {"id all", Linux("all"), "", kReserved},
      {"id ungrouped", Linux(" Ungrouped "), "", kReserved},
      {"id localhost", Linux("LOCALHOST"), "", kReserved},
      {"host with line break", with(Linux("a"), [](Target& t) { t.host = "a\nb"; }), "", kControl},
      {"user with line break", with(Linux("a"), [](Target& t) { t.username = "a\rb"; }), "",
       kControl},
      {"password with line break", Linux("a"), "secret\nansible_connection=local", kControl},
      // The user name is shown, mailed and written into reports too: no C1 control, a bounded
      // length.
      {"user with a C1 control", with(Linux("a"), [](Target& t) { t.username = "ops\xc2\x9bx"; }),
       "", "username must not contain control characters"},
      {"user of 50,000 characters",
       with(Linux("a"), [](Target& t) { t.username = std::string(50000, 'u'); }), "",
       "username must be at most 200 characters"},
      {"host template", with(Linux("a"), [](Target& t) { t.host = "{{ lookup('pipe','id') }}"; }),
       "", kHost},
      {"host ssh option", with(Linux("a"), [](Target& t) { t.host = "-oProxyCommand=id"; }), "",
       kHost},
      {"host with blank", with(Linux("a"), [](Target& t) { t.host = "web 01"; }), "", kHost},
      {"host label hyphen", with(Linux("a"), [](Target& t) { t.host = "web-.example"; }), "",
       kHost},
      {"host numeric last label", with(Linux("a"), [](Target& t) { t.host = "10.0.0.300"; }), "",
       kHost},
      {"host with port", with(Linux("a"), [](Target& t) { t.host = "web01:22"; }), "", kHost},
      {"iis on linux", with(Linux("a"), [](Target& t) { t.application = "IIS"; }), "",
       "iis targets require the windows platform"},
      {"nginx on windows", with(Windows("a"), [](Target& t) { t.application = "nginx"; }), "pw",
       "nginx targets require the linux platform"},
      {"winrm port", with(Windows("a"), [](Target& t) { t.port = 443; }), "pw",
       "Windows WinRM port must be 5985 (HTTP) or 5986 (HTTPS)"},
      {"new windows without password", Windows("a"), "",
       "connection credential is required for a new Windows target"},
  };
  // One store serves all the rows, so the single file comparison after the loop covers every
  // refusal at once.
  Fixture f;
  for (const auto& c : cases) {
    auto st = f.store->Upsert(c.target, c.password, "");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(Read(f.path), "{\"targets\":[]}\n");  // a refused upsert changes nothing
}

// The expected id is separate from the one in the target, because the store may normalise it: "
// Web01 " goes in and "web01" is looked up.
TEST(Upsert, Accepted) {
  struct Case {
    std::string name;
    Target target;
    std::string password;
    std::string id;
    int64_t port;
    std::string transport;
  };
  auto with = [](Target t, auto change) {
    change(t);
    return t;
  };
  // Where no port is given, the platform decides: 22 for Linux, 5985 for Windows. A given port is
  // kept, as 2222 and 5986 are. The transport follows the platform even against the caller's wish:
  // "winrm" on a Linux target comes back as "ssh". The ids differ from row to row, so each row is
  // an insertion and not an update of an earlier one.
  std::vector<Case> cases = {
      {"id trimmed and lower-cased", Linux(" Web01 "), "", "web01", 22, "ssh"},
      {"windows default port", Windows("w1"), "pw", "w1", 5985, "ntlm"},
      {"windows https port", with(Windows("w2"), [](Target& t) { t.port = 5986; }), "pw", "w2",
       5986, "ntlm"},
      {"linux port kept", with(Linux("l2"), [](Target& t) { t.port = 2222; }), "", "l2", 2222,
       "ssh"},
      {"transport derived", with(Linux("l3"), [](Target& t) { t.transport = "winrm"; }), "", "l3",
       22, "ssh"},
      {"custom on windows", with(Windows("w3"), [](Target& t) { t.application = "custom"; }), "pw",
       "w3", 5985, "ntlm"},
      {"tomcat on linux", with(Linux("l4"), [](Target& t) { t.application = " Tomcat "; }), "",
       "l4", 22, "ssh"},
      {"ipv4 host", with(Linux("l5"), [](Target& t) { t.host = "192.0.2.10"; }), "", "l5", 22,
       "ssh"},
      {"ipv6 host", with(Linux("l6"), [](Target& t) { t.host = "2001:db8::1"; }), "", "l6", 22,
       "ssh"},
      {"single-label host", with(Linux("l7"), [](Target& t) { t.host = "fileserver"; }), "", "l7",
       22, "ssh"},
      {"id with dot, dash, underscore", Linux("web-01.prod_a"), "", "web-01.prod_a", 22, "ssh"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto st = f.store->Upsert(c.target, c.password, "");
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    auto got = f.store->Get("org-a", c.id);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->port, c.port) << c.name;
    EXPECT_EQ(got->transport, c.transport) << c.name;
  }
  auto app = f.store->Get("org-a", "l4");
  // The application was given as " Tomcat ", so it is trimmed and lower-cased before it is stored.
  EXPECT_EQ(app->application, "tomcat");
  EXPECT_FALSE(f.store->Get("org-a", "Web01"));  // Get matches the stored id exactly
  // This target was added with an empty password, which is allowed for Linux; the flag reports
  // that nothing is stored.
  EXPECT_FALSE(f.store->Get("org-a", "web01")->credential_configured);
}

// An update must separate what the caller may set, such as the name, from what the store owns:
// encrypted values and health results. Health is recorded before the update so that there is
// something to lose.
TEST(Upsert, UpdateKeepsStoredSecretsAndHealth) {
  Fixture f;
  ASSERT_TRUE(f.store->Upsert(Linux("web01"), "conn-pw", "app-pw"));
  auto at = base::Time::FromCivil(2026, 2, 1, 8, 0, 0);
  ASSERT_TRUE(
      f.store->RecordHealth("web01", "healthy", "Management channel authenticated", 42, at));
  // Taken after the health result and before the update, so the encrypted values can be compared
  // as stored text later.
  std::string before = Read(f.path);

  // The caller's record carries health fields and encrypted values: none of them is taken.
  Target t = Linux("WEB01");
  t.name = "Renamed";
  t.credential = "forged";
  t.application_credential = "forged";
  t.health_status = "failed";
  t.health_message = "forged";
  t.last_health_check = base::Time::FromCivil(2030, 1, 1);
  t.last_health_latency_ms = 7;
  // "WEB01" normalises to the existing id, so this is an update, and the empty passwords mean keep
  // what is stored, not clear it.
  ASSERT_TRUE(f.store->Upsert(t, "", ""));
  auto got = f.store->Get("org-a", "web01");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_TRUE(got->credential_configured);
  EXPECT_TRUE(got->application_credential_configured);
  EXPECT_EQ(got->health_status, "healthy");
  EXPECT_EQ(got->health_message, "Management channel authenticated");
  EXPECT_EQ(got->last_health_check, at);
  // One healthy result at 08:00 sets both the last check and the last success; the update brings
  // in neither the forged 2030 date nor the latency of 7.
  EXPECT_EQ(got->last_health_success, at);
  EXPECT_EQ(got->last_health_latency_ms, 42);
  // Decrypting proves more than the flags above: had "forged" been stored as the encrypted value,
  // the flag could still be true but this call would not return "app-pw".
  auto secret = f.store->ApplicationSecret("web01");
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_EQ(*secret, "app-pw");
  // Both encrypted values are byte for byte those stored before.
  auto enc = [](const std::string& text, const std::string& key) {
    // The opening quote is part of the search, so looking for "credential" cannot stop inside
    // "application_credential". The result runs from the key to the end of its line, or is empty
    // if the key is absent.
    size_t at = text.find("\"" + key + "\": \"");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(enc(Read(f.path), "credential"), enc(before, "credential"));
  EXPECT_EQ(enc(Read(f.path), "application_credential"), enc(before, "application_credential"));

  // A new password replaces the stored one.
  ASSERT_TRUE(f.store->Upsert(Linux("web01"), "", "new-app"));
  EXPECT_EQ(*f.store->ApplicationSecret("web01"), "new-app");
}

TEST(Upsert, NewTargetTakesNothingButPasswords) {
  Fixture f;
  Target t = Linux("web01");
  t.credential = "forged";
  t.application_credential = "forged";
  t.health_status = "healthy";
  t.last_health_check = base::Time::FromCivil(2030, 1, 1);
  ASSERT_TRUE(f.store->Upsert(t, "", ""));
  // The whole text is compared so that a stray member shows up too. The forged encrypted values
  // and the health status are absent, unset times are written as year 1, and an empty application
  // is still written.
  EXPECT_EQ(Read(f.path),
            "{\n"
            "  \"targets\": [\n"
            "    {\n"
            "      \"id\": \"web01\",\n"
            "      \"organisation_id\": \"org-a\",\n"
            "      \"name\": \"Web\",\n"
            "      \"host\": \"web01.example.com\",\n"
            "      \"platform\": \"linux\",\n"
            "      \"application\": \"\",\n"
            "      \"port\": 22,\n"
            "      \"username\": \"deploy\",\n"
            "      \"transport\": \"ssh\",\n"
            "      \"last_health_check\": \"0001-01-01T00:00:00Z\",\n"
            "      \"last_health_success\": \"0001-01-01T00:00:00Z\",\n"
            "      \"last_health_failure\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(ModeOf(f.path), 0600u);
  // A leftover temporary file would mean that the write had not been completed or cleaned up.
  EXPECT_FALSE(base::FileExists(f.path + ".tmp"));
}

// Ids must be unique over all organisations because RecordHealth, ApplicationSecret and Inventory
// take an id alone; two targets called web01 would make those calls ambiguous.
TEST(Upsert, IdsAreUniqueAcrossOrganisations) {
  Fixture f;
  ASSERT_TRUE(f.store->Upsert(Linux("web01", "org-a"), "", ""));
  auto st = f.store->Upsert(Linux("web01", "org-b"), "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "target id is already assigned to another organisation");
  EXPECT_TRUE(f.store->Get("org-a", "web01"));
  // The refused upsert must neither move the target to org-b nor add a second one there, while
  // org-a still finds its own.
  EXPECT_FALSE(f.store->Get("org-b", "web01"));
  EXPECT_EQ(f.store->Get("org-b", "web01").error().text(),
            "deployment target is not registered for this organisation");
}

// Eight threads add ten targets each under distinct ids, from t0-0 to t7-9. If two calls read the
// same list and each wrote back its own version, one addition would vanish and the count would
// fall below 80.
TEST(Upsert, ConcurrentWritersLoseNothing) {
  Fixture f;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&f, i] {
      for (int j = 0; j < 10; ++j) {
        auto st = f.store->Upsert(Linux("t" + std::to_string(i) + "-" + std::to_string(j)), "",
                                  "app" + std::to_string(j));
        // EXPECT lets a thread carry on with its remaining targets after a failure, so one run
        // reports all the errors.
        EXPECT_TRUE(st) << st.error().text();
      }
    });
  }
  // Destroying a jthread joins it, so all the writers have finished before the list is read.
  // Without this the count could be taken too early.
  threads.clear();
  auto list = f.store->List("org-a");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 80u);
}

// ---- List, Get, ApplicationSecret --------------------------------------------------------------

TEST(List, ScopedAndSortedByName) {
  Fixture f;
  auto named = [](std::string id, std::string name, std::string org) {
    Target t = Linux(std::move(id), std::move(org));
    t.name = std::move(name);
    return t;
  };
  // The names run against both the ids and the order of insertion, so only sorting by name yields
  // a, b. The org-b target is named "0", which would sort to the front if it leaked into org-a's
  // list.
  ASSERT_TRUE(f.store->Upsert(named("t1", "b", "org-a"), "", ""));
  ASSERT_TRUE(f.store->Upsert(named("t2", "a", "org-a"), "", ""));
  ASSERT_TRUE(f.store->Upsert(named("t3", "0", "org-b"), "pw", ""));
  auto a = f.store->List("org-a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].name, "a");
  EXPECT_EQ((*a)[1].name, "b");
  // An organisation without targets gets an empty list, not an error.
  auto none = f.store->List("org-c");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The public view carries no organisation and no encrypted value.
  auto b = f.store->List("org-b");
  std::string json = base::json::Encode(*b);
  EXPECT_EQ(json.find("organisation"), std::string::npos);
  // The quotes belong to the search: without them it would also match credential_configured, which
  // the public view does carry.
  EXPECT_EQ(json.find("\"credential\""), std::string::npos);
  EXPECT_NE(json.find("\"credential_configured\":true"), std::string::npos);
}

TEST(ApplicationSecret, DecryptionRules) {
  Fixture f;
  ASSERT_TRUE(f.store->Upsert(Linux("with"), "", "keystore pw"));
  ASSERT_TRUE(f.store->Upsert(Linux("without"), "", ""));
  EXPECT_EQ(*f.store->ApplicationSecret("with"), "keystore pw");
  // A registered target without a password gives a successful empty string, while an unknown id is
  // an error, so callers can tell the two apart.
  EXPECT_EQ(*f.store->ApplicationSecret("without"), "");
  auto unknown = f.store->ApplicationSecret("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "deployment target is not registered in Tarnwick");

  // Each encryption draws a fresh nonce: the same password twice gives different values, each
  // nonce + ciphertext + tag in unpadded base64.
  ASSERT_TRUE(f.store->Upsert(Linux("again"), "", "keystore pw"));
  auto file = base::json::Parse(Read(f.path));
  ASSERT_TRUE(file);
  // The file keeps the order of insertion: "with" at 0, "without" at 1, "again" at 2. Entries 0
  // and 2 therefore hold the same password encrypted twice.
  const auto& list = file->at("targets").as_array();
  std::string v1(list[0].at("application_credential").as_string());
  std::string v2(list[2].at("application_credential").as_string());
  EXPECT_NE(v1, v2);
  EXPECT_EQ(v1.find('='), std::string::npos);
  auto raw = base::Base64Decode(v1, base::Base64Form::kRawStd);
  ASSERT_TRUE(raw);
  // 12 bytes of nonce, 11 of ciphertext for the 11 characters of "keystore pw", and 16 of tag make
  // 39 bytes; the ciphertext is as long as the password.
  EXPECT_EQ(raw->size(), 12u + 11u + 16u);

  // The same file under another key: an authentication failure, never an empty password.
  std::string other_key = f.tmp.Write("other.key", base::RandomBytes(32));
  // Opening succeeds with the wrong key, as only its length is checked there; the mismatch comes
  // out at the first decryption.
  auto other = Store::Open(f.path, other_key, f.inv_dir);
  ASSERT_TRUE(other);
  auto wrong = (*other)->ApplicationSecret("with");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "cipher: message authentication failed");

  // Stored values cut short or not base64 at all.
  auto text = Read(f.path);
  // Works on a copy of the intact text, so the bad values do not pile up from one case to the
  // next. The text to replace must occur in it, since std::string::replace throws when given npos
  // as the position.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The first value decodes to 5 bytes, too few for the 12-byte nonce, and is refused as
  // malformed. The second decodes to 20: the nonce fits, but the 8 bytes left cannot hold a
  // 16-byte tag, so authentication fails. The third fails in base64 decoding.
  struct Bad {
    std::string value;
    std::string want;
  } bad[] = {
      {base::Base64Encode("short", base::Base64Form::kRawStd), "invalid encrypted credential"},
      {base::Base64Encode(std::string(20, 'x'), base::Base64Form::kRawStd),
       "cipher: message authentication failed"},
      {"***", "illegal base64 data at input byte 0"},
  };
  for (const auto& b : bad) {
    // Written under the open store: the next call must pick up the new value, so the store cannot
    // answer from a copy kept since opening.
    ASSERT_TRUE(base::WriteFileInPlace(f.path, replace(v1, b.value), 0600));
    auto r = f.store->ApplicationSecret("with");
    ASSERT_FALSE(r) << b.value;
    EXPECT_EQ(r.error().text(), b.want) << b.value;
  }
}

TEST(Store, UnreadableFileFailsEveryOperation) {
  Fixture f;
  // An empty file, text that is not JSON, a list of the wrong type and a field of the wrong type.
  // An empty file counts as damaged too, not as a store without targets.
  for (std::string content :
       {"", "not json", "{\"targets\": {}}", "{\"targets\": [{\"port\": \"x\"}]}"}) {
    ASSERT_TRUE(base::WriteFileInPlace(f.path, content, 0600));
    EXPECT_FALSE(f.store->List("org-a")) << content;
    EXPECT_FALSE(f.store->Upsert(Linux("web01"), "", "")) << content;
    EXPECT_FALSE(f.store->ApplicationSecret("web01")) << content;
    EXPECT_FALSE(f.store->Inventory("web01")) << content;
    // The failed upsert must leave the damaged content as it was; starting again from an empty
    // list would destroy whatever could still be recovered by hand.
    EXPECT_EQ(Read(f.path), content);
  }
  std::filesystem::remove(f.path);
  // A file that disappears after opening is an error as well, not an empty list.
  EXPECT_FALSE(f.store->List("org-a"));
  // The health sweep has no error to return here: with no readable list it yields no results.
  EXPECT_TRUE(f.store->CheckAllHealthWhere(1s).empty());
}

// A change whose write fails (here: the file cannot grow, as on a full disk) is answered with the
// error and leaves nothing behind: the next successful change and a store opened afresh see the
// targets as they were before it, so a client that tries again creates no duplicate.
TEST(Store, ChangeWhoseWriteFailsLeavesNothingBehind) {
  Fixture f;
  ASSERT_TRUE(f.store->Upsert(Linux("web01"), "first password", ""));
  // The reference for all three failed changes; each must leave exactly these bytes.
  const std::string saved = Read(f.path);
  Target renamed = Linux("web01");
  renamed.name = "Renamed";
  // The changes are wrapped in functions so that each runs later, inside the loop, while the size
  // limit is in force.
  const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"new target", [&] { return bool(f.store->Upsert(Linux("web02"), "", "")); }},
      {"changed target", [&] { return bool(f.store->Upsert(renamed, "second password", "")); }},
      {"health", [&] {
         return bool(
             f.store->RecordHealth("web01", kFailed, kTargetUnreachable, 5, f.clock->Now()));
       }}};
  for (const auto& [name, change] : changes) {
    bool ok;
    {
      // The inner block destroys the limit before the checks, so the comparisons and the later
      // successful upsert run without it.
      testing::FileSizeLimit full(16);
      ok = change();
    }
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(Read(f.path), saved) << name;
    EXPECT_FALSE(base::FileExists(f.path + ".tmp")) << name;
  }
  ASSERT_TRUE(f.store->Upsert(Linux("web03"), "", ""));
  auto reopened = Store::Open(f.path, f.key_path, f.inv_dir);
  ASSERT_TRUE(reopened);
  // Both views are needed: the open store could still hold a failed change in memory, and the
  // reopened one shows what reached the file.
  for (Store* s : {f.store.get(), reopened->get()}) {
    auto list = s->List("org-a");
    ASSERT_TRUE(list);
    // web02 would make three entries if its failed insertion had survived and been written along
    // with web03. The old name and the empty health status show the same for the other two
    // changes.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "web01");
    EXPECT_EQ((*list)[0].name, "Web");
    EXPECT_EQ((*list)[0].health_status, "");
    EXPECT_EQ((*list)[1].id, "web03");
  }
}

TEST(Store, TargetHostForTheLiveCheck) {
  Fixture f;
  Target t = Linux("web01", "org-b");
  t.host = "192.0.2.7";
  ASSERT_TRUE(f.store->Upsert(t, "", ""));
  // Called through the interface that the live check uses, which takes an id without an
  // organisation: the target belongs to org-b, and the caller does not have to say so.
  verification::TargetHosts& hosts = *f.store;
  auto h = hosts.TargetHost(base::Context::Background(), "web01");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "192.0.2.7");
  EXPECT_FALSE(hosts.TargetHost(base::Context::Background(), "other"));
}

}  // namespace
}  // namespace tarnwick::targets
