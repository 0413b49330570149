// preflight and recover doctor of the built tool on this machine, against a private installation
// with the real server listening on 127.0.0.1:8080 inside a network namespace of the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/targets/store.h"
#include "src/version/version.h"
#include "tests/e2e/admin/installation.h"

namespace tarnwick::testing {
namespace {

// name -> {status, detail} of a JSON report.
std::map<std::string, std::pair<std::string, std::string>> rows(const std::string& out,
                                                                const char* name = "name",
                                                                const char* status = "status",
                                                                const char* detail = "detail") {
  // Output that is not JSON leaves the map empty. A lookup with operator[] then yields two empty
  // strings, so a caller's comparison with an expected status fails normally instead of crashing.
  // If two rows share a name, the later one wins.
  std::map<std::string, std::pair<std::string, std::string>> m;
  auto doc = base::json::Parse(out);
  if (!doc) return m;
  // at() throws when a key is absent, so the key names must match the report's letter case:
  // preflight writes "name", the doctor writes "Name".
  for (const auto& r : doc->at("checks").as_array())
    m[std::string(r.at(name).as_string())] = {std::string(r.at(status).as_string()),
                                              std::string(r.at(detail).as_string())};
  return m;
}

// Keeps the rows in report order and keeps duplicates, both of which the sorted map from rows()
// loses. The tests use it to pin the exact sequence of checks.
std::vector<std::string> names(const std::string& out, const char* key) {
  std::vector<std::string> v;
  auto doc = base::json::Parse(out);
  if (!doc) return v;
  for (const auto& r : doc->at("checks").as_array()) v.emplace_back(r.at(key).as_string());
  return v;
}

// The exit status is 1 when a row failed and 0 otherwise, and "healthy" says the same.
void expectStatusOfRows(const ToolResult& r) {
  // WARN does not count as a failure. The default lower-case keys are used here, so this helper
  // fits preflight reports and not the doctor's.
  bool failed = false;
  for (const auto& [name, row] : rows(r.out)) failed = failed || row.first == "FAIL";
  // Without this, output that does not parse would count as "nothing failed" and could pass with
  // exit status 0. ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(rows(r.out).empty()) << r.out << r.err;
  EXPECT_EQ(r.status, failed ? 1 : 0) << r.out;
  // Comparing the raw ending also pins "healthy" as the last member, followed by a single newline.
  EXPECT_TRUE(base::HasSuffix(r.out, failed ? "\"healthy\":false}\n" : "\"healthy\":true}\n"))
      << r.out;
}

// The order matters: the first call creates the organisation and its administrator, the second
// gives that administrator a password. Until then the doctor reports the account as unusable, as
// BrokenInstallation shows.
bool seedAndPassword(Installation& inst) {
  auto s = inst.Tool({"-organisation", "Example Ltd", "-vendor", "Acme", "-domain", "example.com",
                      "-cidr", "192.0.2.0/24", "-vendor-email", "v@example.net", "-admin-email",
                      "admin@example.com"});
  auto r = inst.Tool({"recover", "admin", "--email", "admin@example.com", "--generate"});
  return s.status == 0 && r.status == 0;
}

TEST(AdminPreflight, RowsOnThisMachine) {
  Installation inst(8080);
  auto r = inst.ToolBesideServer({"preflight", "--json"});
  // ASSERT, because the row checks below mean nothing if the tool printed something other than a
  // report.
  ASSERT_TRUE(base::HasPrefix(r.out, "{\"checks\":[")) << r.out << r.err;
  ASSERT_TRUE(base::HasSuffix(r.out, "}\n"));
  // Comparing the whole vector pins both the set and the order of the rows, so a check added to
  // preflight must be added here at the same position.
  EXPECT_EQ(
      names(r.out, "name"),
      (std::vector<std::string>{"configuration", "command ansible-playbook", "command ssh",
                                "command nginx", "command openssl", "Ansible Windows collection",
                                "pywinrm", "target encryption key", "Ansible private key",
                                "Ansible known_hosts", "state directory", "nginx configuration",
                                "write access /var/lib/tarnwick", "write access /etc/tarnwick",
                                "free disk space", "local service health", "running version"}));
  auto m = rows(r.out);
  EXPECT_EQ(m["configuration"],
            std::make_pair(std::string("OK"), std::string("config.json parsed successfully")));
  // Only the status is pinned, since the detail depends on the programs this machine has. They
  // must be installed for the test to pass.
  for (const char* c :
       {"command ansible-playbook", "command ssh", "command nginx", "command openssl"})
    EXPECT_EQ(m[c].first, "OK") << c << ": " << m[c].second;
  EXPECT_NE(m["command openssl"].second.find("OpenSSL"), std::string::npos);
  // The tool sees the private installation under the installed paths, so details name
  // /etc/tarnwick, while the test itself reaches the same files through inst.Etc().
  EXPECT_EQ(m["target encryption key"],
            std::make_pair(std::string("OK"), std::string("/etc/tarnwick/secrets/targets.key")));
  EXPECT_EQ(m["state directory"].first, "OK");
  EXPECT_EQ(m["write access /etc/tarnwick"],
            std::make_pair(std::string("OK"), std::string("writable")));
  EXPECT_EQ(m["write access /var/lib/tarnwick"].first, "OK");
  EXPECT_EQ(m["local service health"], std::make_pair(std::string("OK"), std::string("200 OK")));
  // Compared with the version compiled into this test, so the test and the server it starts must
  // come from the same source tree.
  EXPECT_EQ(m["running version"], std::make_pair(std::string("OK"), std::string(kVersion)));
  // Both wordings are accepted because the free space of the machine is unknown here;
  // FreeDiskSpaceThresholds pins the exact limits. regex_match must cover the whole detail, so
  // extra text fails.
  EXPECT_TRUE(std::regex_match(
      m["free disk space"].second,
      std::regex(R"(\d+\.\d GiB available|only \d+\.\d MiB available on state filesystem)")));
  // No probe file stays behind.
  for (const auto& dir : {inst.Etc(""), inst.VarLib("")})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), ".preflight-")) << e.path();
  // Some rows, such as pywinrm, are not pinned above because they vary by machine. The expected
  // exit status is therefore worked out from the rows instead of being fixed at 0.
  expectStatusOfRows(r);
}

// A server configured to listen on another address is probed there by both reports (a wildcard
// host through loopback), and found healthy.
TEST(AdminPreflight, ProbesTheConfiguredListenAddress) {
  Installation inst;
  const std::string p = std::to_string(inst.port());
  for (const std::string& listen : {"127.0.0.1:" + p, ":" + p, "0.0.0.0:" + p}) {
    SCOPED_TRACE(listen);
    // The configuration changes before either tool runs, so within one pass both reports are
    // judged against the same address.
    inst.SetListen(listen, inst.port());
    auto r = inst.ToolBesideServer({"preflight", "--json"});
    auto m = rows(r.out);
    EXPECT_EQ(m["local service health"], std::make_pair(std::string("OK"), std::string("200 OK")))
        << r.out << r.err;
    EXPECT_EQ(m["running version"], std::make_pair(std::string("OK"), std::string(kVersion)));
    auto d = inst.ToolBesideServer({"recover", "doctor", "--json"});
    // The doctor has no "running version" row, so only the health row is compared, with its
    // capitalised keys passed explicitly.
    EXPECT_EQ(rows(d.out, "Name", "Status", "Detail")["local service health"],
              std::make_pair(std::string("OK"), std::string("200 OK")))
        << d.out << d.err;
  }
}

// The free-space row over a state file system of known size, in both report forms. A warning
// alone leaves the report healthy: the exit status follows the FAIL rows only.
TEST(AdminPreflight, FreeDiskSpaceThresholds) {
  Installation inst(8080);
  // The 64-bit type matters: 3 * 1024 * kMiB is 3,221,225,472, more than a 32-bit int holds.
  constexpr uint64_t kMiB = 1 << 20;
  // The limit is 512 MiB, inclusive. Exactly 536,870,912 bytes is OK and shown as 0.5 GiB; 4096
  // bytes less is a warning, though 511.996 MiB still rounds to "512.0". The status must therefore
  // come from the byte count and not from the rounded figure. The step is 4096 because tmpfs sizes
  // are whole pages.
  struct Case {
    uint64_t bytes;
    std::string status, detail;
  } cases[] = {
      {3 * 1024 * kMiB, "OK", "3.0 GiB available"},
      {512 * kMiB, "OK", "0.5 GiB available"},
      {512 * kMiB - 4096, "WARN", "only 512.0 MiB available on state filesystem"},
      {100 * kMiB, "WARN", "only 100.0 MiB available on state filesystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The tool alone sees an empty file system of that size as /var/lib/tarnwick, holding the
    // empty known_hosts file the checks look for (which takes no space).
    const std::string disk =
        "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=" +
        std::to_string(c.bytes) +
        ",mode=0700 tmpfs /var/lib/tarnwick && mkdir -m 0700 /var/lib/tarnwick/ansible && "
        "install -m 0600 /dev/null /var/lib/tarnwick/ansible/known_hosts && exec \"$0\" \"$@\"'";
    // The prefix's shell gets the tool as $0 and its arguments as "$@", and exec makes the tool's
    // exit status the command's own. If the mount fails, the && chain stops before the tool and
    // the missing row fails the test. Mode 0700 matters, as a state directory at 0750 is itself a
    // FAIL.
    auto r = inst.ToolBesideServer({"preflight", "--json"}, disk);
    EXPECT_EQ(rows(r.out)["free disk space"], std::make_pair(c.status, c.detail)) << r.out << r.err;
    expectStatusOfRows(r);
    // This run mounts a fresh file system of the same size, so the table must show the same figure
    // as the JSON report.
    auto t = inst.ToolBesideServer({"preflight"}, disk);
    EXPECT_NE(
        t.out.find("\n" + fmt::format("{:<30} {:<5} {}\n", "free disk space", c.status, c.detail)),
        std::string::npos)
        << t.out;
    EXPECT_EQ(t.status, r.status);
  }
}

TEST(AdminPreflight, BrokenInstallationFails) {
  // The modes are chosen around the limit: 0640 and 0750 give the group access and are reported,
  // while 0400 is stricter than 0600 and must still pass.
  Installation inst(8080);
  ::chmod(inst.Etc("secrets/targets.key").c_str(), 0640);
  ::chmod(inst.Etc("secrets/ansible/id_ed25519").c_str(), 0400);
  ::chmod(inst.VarLib("").c_str(), 0750);
  ::unlink(inst.VarLib("ansible/known_hosts").c_str());
  // Without the programs on PATH and with an option the set does not know, after --json.
  auto r = inst.ToolBesideServer({"preflight", "--json", "--bogus"}, "PATH=/nonexistent");
  // The unknown option does not stop the report: --json was already read when parsing failed, so
  // the rows still arrive as JSON.
  EXPECT_EQ(r.status, 1);
  // The usage text goes to stderr, which keeps stdout parseable for rows() below.
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus\nUsage of preflight:\n  -json\n    "
                       "\tprint JSON\n"),
            std::string::npos)
      << r.err;
  auto m = rows(r.out);
  EXPECT_EQ(m["command nginx"],
            std::make_pair(std::string("FAIL"), std::string("not found in PATH")));
  EXPECT_EQ(m["command ssh"].second, "not found in PATH");
  // With no nginx to run, the row fails with an empty detail. The status is what tells this apart
  // from an absent row, which would read as two empty strings.
  EXPECT_EQ(m["nginx configuration"], std::make_pair(std::string("FAIL"), std::string()));
  // These two rows only warn, so a machine without them can still be reported healthy.
  EXPECT_EQ(m["Ansible Windows collection"].first, "WARN");
  EXPECT_EQ(m["pywinrm"].first, "WARN");
  EXPECT_EQ(m["target encryption key"].second, "permissions 0640 are broader than expected");
  EXPECT_EQ(m["Ansible private key"].first, "OK");
  EXPECT_EQ(m["state directory"].second, "permissions 0750 are broader than expected");
  EXPECT_EQ(m["Ansible known_hosts"].first, "FAIL");
  EXPECT_NE(m["Ansible known_hosts"].second.find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(r.out, "\"healthy\":false}\n"));

  // The option error before --json leaves the table form; no server: the probes fail.
  ::unlink(inst.Etc("config.json").c_str());
  // Parsing stops at --bogus, so the --json after it never takes effect. Tool() is used instead of
  // ToolBesideServer(), which leaves nothing for the health probe to reach.
  auto t = inst.Tool({"preflight", "--bogus", "--json"});
  EXPECT_EQ(t.status, 1);
  // "configuration" has 13 letters, so padding to 30 columns plus the separator gives the 18
  // spaces. The ^ anchors it as the first row of the table.
  EXPECT_TRUE(std::regex_search(
      t.out,
      std::regex(
          "^configuration {18}FAIL  open /etc/tarnwick/config.json: no such file or directory\n")))
      << t.out;
  EXPECT_NE(t.out.find("\nlocal service health           FAIL  "), std::string::npos) << t.out;
}

// The loader's message is plain text; the JSON report escapes it once, and the table shows it as
// it is.
TEST(AdminPreflight, LoaderMessageIsEscapedOnce) {
  Installation inst;
  ASSERT_TRUE(base::WriteFileInPlace(inst.Etc("config.json"), R"({"<b>&":1})", 0600));
  const std::string want = "json: unknown field \"<b>&\"";
  auto r = inst.Tool({"preflight", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows(r.out)["configuration"], std::make_pair(std::string("FAIL"), want)) << r.out;
  EXPECT_NE(r.out.find(R"("detail":"json: unknown field \"\u003cb\u003e\u0026\"")"),
            std::string::npos)
      << r.out;
  auto t = inst.Tool({"preflight"});
  EXPECT_NE(t.out.find("configuration                  FAIL  " + want + "\n"), std::string::npos)
      << t.out;
}

TEST(AdminDoctor, HealthyInstallation) {
  Installation inst(8080);
  ASSERT_TRUE(seedAndPassword(inst));
  auto r = inst.ToolBesideServer({"recover", "doctor", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // There is no "deployment targets" row here; it appears only when the target store cannot be
  // opened, as the end of TargetCredentials shows.
  EXPECT_EQ(
      names(r.out, "Name"),
      (std::vector<std::string>{"configuration", "administrator access", "target encryption key",
                                "deployment target credentials", "local service health"}));
  // Checked on the raw text to pin the order of the members within a row, which parsing into the
  // map hides.
  EXPECT_TRUE(base::HasPrefix(
      r.out,
      R"({"checks":[{"Name":"configuration","Status":"OK","Detail":"config.json parsed successfully"},)"))
      << r.out;
  auto m = rows(r.out, "Name", "Status", "Detail");
  EXPECT_EQ(m["administrator access"].second, "1 enabled local Administrator account(s)");
  EXPECT_EQ(m["target encryption key"].second, "32-byte key present with restricted permissions");
  // Seeding creates no targets, and an empty set counts as OK.
  EXPECT_EQ(m["deployment target credentials"],
            std::make_pair(std::string("OK"), std::string("0 target credential set(s) readable")));
  EXPECT_EQ(m["local service health"], std::make_pair(std::string("OK"), std::string("200 OK")));
  EXPECT_TRUE(base::HasSuffix(r.out, "\"healthy\":true}\n"));
  auto table = inst.ToolBesideServer({"recover", "doctor"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find(
                "administrator access           OK    1 enabled local Administrator account(s)\n"),
            std::string::npos)
      << table.out;
}

TEST(AdminDoctor, BrokenInstallation) {
  Installation inst(8080);
  // A seeded administrator has no password yet; a short key; a secret file open to others.
  ASSERT_EQ(inst.Tool({"-organisation", "O", "-vendor", "V", "-domain", "example.com", "-cidr",
                       "192.0.2.0/24", "-vendor-email", "v@example.net", "-admin-email",
                       "admin@example.com"})
                .status,
            0);
  // The mode is a correct 0600, so the length of 31 bytes is the only thing wrong with the key.
  ASSERT_TRUE(base::WriteFileInPlace(inst.Etc("secrets/targets.key"), std::string(31, 'k'), 0600));
  ASSERT_TRUE(base::WriteFileInPlace(inst.Etc("secrets/pfx-password"), "secret\n", 0644));
  // The loaded configuration is edited, not replaced, so that its other settings stay valid.
  // Naming the password file gives the doctor a secret to check, and the row takes the file's base
  // name.
  auto cfg = base::json::Parse(*base::ReadFile(inst.Etc("config.json")));
  cfg->as_object()["deployment"] =
      boost::json::object{{"pfx_password_file", "/etc/tarnwick/secrets/pfx-password"}};
  ASSERT_TRUE(
      base::WriteFileInPlace(inst.Etc("config.json"), base::json::Serialize(*cfg, 2), 0600));
  auto r = inst.Tool({"recover", "doctor", "--json"});
  EXPECT_EQ(r.status, 1);
  auto m = rows(r.out, "Name", "Status", "Detail");
  EXPECT_EQ(
      m["administrator access"],
      std::make_pair(std::string("FAIL"),
                     std::string("no enabled local Administrator with a password is available")));
  EXPECT_EQ(m["target encryption key"].second, "expected 32 bytes, found 31");
  // A key of the wrong length leaves out both target rows, unlike a key with loose permissions,
  // which TargetCredentials shows still being used. count() is used because operator[] would
  // insert the row it looks for.
  EXPECT_EQ(m.count("deployment targets") + m.count("deployment target credentials"), 0u) << r.out;
  EXPECT_EQ(m["secret pfx-password"],
            std::make_pair(std::string("FAIL"), std::string("permissions are broader than 0600")));
  EXPECT_EQ(m["local service health"].first, "FAIL");

  // Without a configuration only three rows remain.
  ::unlink(inst.Etc("config.json").c_str());
  // The administrator, target and secret rows disappear with the configuration; the key and health
  // checks are still reported.
  auto bare = inst.Tool({"recover", "doctor", "--json"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(
      names(bare.out, "Name"),
      (std::vector<std::string>{"configuration", "target encryption key", "local service health"}));
}

TEST(AdminDoctor, TargetCredentials) {
  Installation inst;
  ASSERT_TRUE(seedAndPassword(inst));
  // A second organisation beside the seeded one, and three targets over the two.
  auto state = inst.State();
  auto& orgs = state.as_object()["organisations"].as_array();
  ASSERT_EQ(orgs.size(), 1u);
  // Copied into its own string because push_back below may move the array's elements, and because
  // the target table later points into it through c_str().
  const std::string first_org(orgs[0].at("id").as_string());
  // Starting from a copy of the seeded organisation carries over its other fields; only the id and
  // the name have to differ.
  boost::json::object second = orgs[0].as_object();
  second["id"] = "org-second";
  second["name"] = "Second Ltd";
  orgs.push_back(second);
  const std::string state_file = inst.VarLib("vendor-state.json");
  ASSERT_TRUE(base::WriteFileInPlace(state_file, base::json::Serialize(state, 2), 0600));
  ASSERT_EQ(::chown(state_file.c_str(), inst.uid(), inst.gid()), 0);

  // Without a target file the store makes an empty one, for the service account the server runs
  // as.
  const std::string targets_file = inst.VarLib("targets.json");
  // Shows that seeding did not create the file, so the owner and mode checked below are the work
  // of the doctor run.
  ASSERT_FALSE(base::FileExists(targets_file));
  auto fresh = inst.Tool({"recover", "doctor", "--json"});
  EXPECT_EQ(rows(fresh.out, "Name", "Status", "Detail")["deployment target credentials"],
            std::make_pair(std::string("OK"), std::string("0 target credential set(s) readable")))
      << fresh.out << fresh.err;
  struct stat made {};
  ASSERT_EQ(::stat(targets_file.c_str(), &made), 0);
  // With mode 0600, a file left to any other unprivileged owner would be unreadable to the server.
  EXPECT_EQ(made.st_uid, inst.uid());
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  {
    // The block ends the store's lifetime before the file changes owner and before the tool opens
    // it.
    auto store =
        targets::Store::Open(targets_file, inst.Etc("secrets/targets.key"), inst.VarLib("ansible"));
    ASSERT_TRUE(store) << store.error().text();
    struct Row {
      const char *id, *org, *platform, *application, *password;
      int port;
    } rows_in[] = {
        {"web-a1", first_org.c_str(), "linux", "nginx", "", 22},
        {"win-a2", first_org.c_str(), "windows", "iis", "winrm password", 5986},
        {"web-b1", "org-second", "linux", "nginx", "ssh password", 22},
    };
    // Two targets belong to the seeded organisation and one to the second, so a total of 3 is
    // reached only if both are listed. web-a1 has an empty password and still counts as readable.
    for (const auto& r : rows_in) {
      targets::Target t;
      t.id = r.id;
      t.organisation_id = r.org;
      t.name = r.id;
      t.host = "192.0.2.10";
      t.platform = r.platform;
      t.application = r.application;
      t.port = r.port;
      t.username = "deploy";
      auto st = (*store)->Upsert(t, r.password, "");
      ASSERT_TRUE(st) << r.id << ": " << st.error().text();
    }
  }
  // The store wrote the file as the user running the test, so it is handed back to the service
  // account.
  ASSERT_EQ(::chown(targets_file.c_str(), inst.uid(), inst.gid()), 0);
  // The files under the Ansible directory (its run directory included) but the known hosts.
  auto inventories = [&] {
    // Inside the lambda this vector hides the names() helper above.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(inst.VarLib("ansible")))
      if (e.is_regular_file() && e.path().filename() != "known_hosts")
        names.push_back(e.path().filename().string());
    return names;
  };

  auto good = inst.Tool({"recover", "doctor", "--json"});
  auto m = rows(good.out, "Name", "Status", "Detail");
  EXPECT_EQ(m["deployment target credentials"],
            std::make_pair(std::string("OK"), std::string("3 target credential set(s) readable")))
      << good.out << good.err;
  EXPECT_EQ(m.count("deployment targets"), 0u);
  EXPECT_TRUE(inventories().empty());

  // One credential no longer decrypts, and the key file is open to others: both are reported,
  // the target rows still run, and no inventory is left behind.
  auto doc = base::json::Parse(*base::ReadFile(targets_file));
  ASSERT_TRUE(doc);
  // 48 bytes encode to 64 valid Base64 characters, so decoding succeeds and the failure comes from
  // decryption. The other two credentials stay intact, which gives "1 of 3".
  for (auto& t : doc->as_object()["targets"].as_array())
    if (t.at("id").as_string() == "web-b1")
      t.as_object()["credential"] =
          base::Base64Encode(std::string(48, 'x'), base::Base64Form::kRawStd);
  ASSERT_TRUE(base::WriteFileInPlace(targets_file, base::json::Serialize(*doc, 2), 0600));
  ASSERT_EQ(::chmod(inst.Etc("secrets/targets.key").c_str(), 0644), 0);
  auto bad = inst.Tool({"recover", "doctor", "--json"});
  EXPECT_EQ(bad.status, 1);
  m = rows(bad.out, "Name", "Status", "Detail");
  EXPECT_EQ(
      m["target encryption key"],
      std::make_pair(std::string("FAIL"), std::string("key permissions must be 0600 or stricter")));
  EXPECT_EQ(m["deployment target credentials"],
            std::make_pair(std::string("FAIL"),
                           std::string("1 of 3 target credential set(s) could not be decrypted")))
      << bad.out << bad.err;
  EXPECT_TRUE(inventories().empty());

  // A target file that cannot be read fails the listing of each organisation.
  ASSERT_TRUE(base::WriteFileInPlace(targets_file, "{not json", 0600));
  ASSERT_EQ(::chown(targets_file.c_str(), inst.uid(), inst.gid()), 0);
  auto broken = inst.Tool({"recover", "doctor", "--json"});
  m = rows(broken.out, "Name", "Status", "Detail");
  // No target could be read, so the total is 0, while the failed listing of each of the two
  // organisations adds one to the failures.
  EXPECT_EQ(m["deployment target credentials"],
            std::make_pair(std::string("FAIL"),
                           std::string("2 of 0 target credential set(s) could not be decrypted")))
      << broken.out;

  // A target directory that cannot be created is the row of its own.
  ::unlink(targets_file.c_str());
  // A regular file takes the directory's place, so the store can neither use the path nor create a
  // directory there.
  std::filesystem::remove_all(inst.VarLib("ansible"));
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("ansible"), "", 0600));
  auto unopened = inst.Tool({"recover", "doctor", "--json"});
  m = rows(unopened.out, "Name", "Status", "Detail");
  EXPECT_EQ(m["deployment targets"].first, "FAIL") << unopened.out;
  // The failure to open the store replaces the credentials row instead of being added to it.
  EXPECT_EQ(m.count("deployment target credentials"), 0u) << unopened.out;
}

}  // namespace
}  // namespace tarnwick::testing
