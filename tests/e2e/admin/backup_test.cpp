// backup and restore of the built tool against private installations: a round trip that the real
// server starts from as the service account, the refusals of backup, hostile and cut archives made
// with Python's tarfile that restore must refuse without writing anything, roots that are mount
// points (filled by renames from staging inside them), refusals before anything is deleted, the
// rollback after a failed replacement, and what a killed restore leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <regex>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "tests/e2e/admin/installation.h"

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

std::string seedKey(Installation& inst) {
  auto r = inst.Tool({"-organisation", "Example Ltd", "-vendor", "Acme", "-domain", "example.com",
                      "-cidr", "192.0.2.0/24", "-vendor-email", "v@example.net", "-admin-email",
                      "admin@example.com"});
  if (r.status != 0) return "";
  auto doc = base::json::Parse(r.out);
  return doc ? std::string(doc->at("admin_api_key").as_string()) : "";
}

// "name uid/gid" of every entry of a gzip tar archive, in order.
std::vector<std::string> listArchive(const std::string& path) {
  base::ProcessOptions o;
  o.argv = {"tar", "--numeric-owner", "-tvzf", path};
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& line : base::Split(r->stdout_text, "\n")) {
    auto f = base::Split(line, " ");
    std::vector<std::string> fields;
    for (auto& x : f)
      if (!x.empty()) fields.push_back(x);
    if (fields.size() >= 6) out.push_back(fields.back() + " " + fields[1]);
  }
  return out;
}

// Runs one of the archive scripts of this folder.
bool script(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv = {"python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/admin/" + args[0]};
  o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
  auto made = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(2)), o);
  EXPECT_TRUE(made && made->success()) << args[1] << (made ? made->stderr_text : "");
  return made && made->success();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The staging directories of restores: inside both roots, and in /var/tmp.
std::vector<std::string> stagingLeft(const Installation& inst) {
  std::vector<std::string> out;
  const std::pair<std::string, std::string> places[] = {
      {inst.Etc(""), ".restore-"},
      {inst.VarLib(""), ".restore-"},
      {inst.Path("/var/tmp"), "tarnwick-restore-"}};
  for (const auto& [dir, prefix] : places) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (base::HasPrefix(e.path().filename().string(), prefix)) out.push_back(e.path().string());
  }
  return out;
}

TEST(AdminBackup, RoundTripRestoresEveryRecordForTheServiceAccount) {
  Installation inst;
  std::string key = seedKey(inst);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(inst.StartServer()) << inst.ServerOutput();
  inst.StopServer();
  ASSERT_TRUE(base::FileExists(inst.VarLib("control-state.json")));
  ASSERT_TRUE(
      base::WriteFileInPlace(inst.Etc("bootstrap.env"), "TARNWICK_BOOTSTRAP_TOKEN=x\n", 0640));
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("half-written.tmp"), "partial", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("artifacts/cert.pem"), "PEM", 0644));
  // Per-run Ansible files carry decrypted passwords: none goes into the archive.
  fs::create_directories(inst.VarLib("ansible/run"));
  fs::create_directories(inst.VarLib("ansible/sub"));
  for (const char* rel : {"ansible/run/inventory-1.yml", "ansible/run/vars-1.json",
                          "ansible/inventory-2.yml", "ansible/sub/inventory-3.yml"})
    ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib(rel), "ansible_password: secret\n", 0600));
  const std::string state_before = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");

  inst.SetActive("tarnwick.service", true);
  inst.SetActive("tarnwick-vendor-acl.path", true);
  inst.ClearCalls();
  auto b = inst.Tool({"backup", "--output", "/var/backups/site/one.tar.gz"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "Tarnwick backup created:\n/var/backups/site/one.tar.gz\n");
  EXPECT_EQ(inst.SystemctlCalls(),
            (std::vector<std::string>{"is-active --quiet tarnwick.service",
                                      "is-active --quiet tarnwick-vendor-acl.path",
                                      "stop tarnwick-vendor-acl.path", "stop tarnwick.service",
                                      "start tarnwick.service", "start tarnwick-vendor-acl.path"}));
  const std::string archive = inst.Path("/var/backups/site/one.tar.gz");
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = listArchive(archive);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], "tarnwick-backup-manifest.json 0/0");
  EXPECT_TRUE(contains(entries, "etc/tarnwick/ 0/0"));
  EXPECT_TRUE(contains(entries, "etc/tarnwick/secrets/targets.key 0/0"));
  EXPECT_TRUE(contains(entries, "var/lib/tarnwick/vendor-state.json 0/0"));
  EXPECT_TRUE(contains(entries, "var/lib/tarnwick/artifacts/cert.pem 0/0"));
  EXPECT_FALSE(contains(entries, "etc/tarnwick/bootstrap.env 0/0"));
  EXPECT_FALSE(contains(entries, "var/lib/tarnwick/half-written.tmp 0/0"));
  EXPECT_TRUE(contains(entries, "var/lib/tarnwick/ansible/known_hosts 0/0"));
  EXPECT_TRUE(contains(entries, "var/lib/tarnwick/ansible/sub/ 0/0"));
  for (const auto& e : entries) {
    EXPECT_EQ(e.find("ansible/run"), std::string::npos) << e;
    EXPECT_EQ(e.find("inventory-"), std::string::npos) << e;
  }
  // The trailer closes the archive with what the backup wrote after the manifest.
  EXPECT_EQ(entries.back(), "tarnwick-backup-trailer.json 0/0");
  {
    base::ProcessOptions o;
    o.argv = {"tar", "-xOzf", archive, "tarnwick-backup-trailer.json"};
    auto t = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(60)), o);
    ASSERT_TRUE(t && t->success());
    auto doc = base::json::Parse(t->stdout_text);
    ASSERT_TRUE(doc && doc->is_object()) << t->stdout_text;
    EXPECT_EQ(doc->at("entries").as_int64(), static_cast<int64_t>(entries.size()) - 2);
  }

  // Wipe the installation and restore it.
  fs::remove_all(inst.Etc(""));
  fs::remove_all(inst.VarLib(""));
  inst.SetActive("tarnwick.service", false);
  inst.ClearCalls();
  auto r = inst.Tool({"restore", "/var/backups/site/one.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("Tarnwick restore completed.\nRollback backup: "
                 "(/var/backups/tarnwick/pre-restore-\\d{8}T\\d{6}Z\\.tar\\.gz)\n")))
      << r.out;
  ASSERT_EQ(::stat(inst.Path(m[1].str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stagingLeft(inst).empty());
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or(""), state_before);
  EXPECT_FALSE(base::FileExists(inst.Etc("bootstrap.env")));
  EXPECT_EQ(base::ReadFile(inst.VarLib("artifacts/cert.pem")).value_or(""), "PEM");
  // The path unit was stopped and started again.
  EXPECT_EQ(inst.SystemctlCalls(),
            (std::vector<std::string>{
                "is-active --quiet tarnwick.service", "is-active --quiet tarnwick-vendor-acl.path",
                "stop tarnwick-vendor-acl.path", "start tarnwick-vendor-acl.path"}));
  EXPECT_TRUE(fs::exists(inst.VarLib("ansible/known_hosts")));
  EXPECT_FALSE(fs::exists(inst.VarLib("ansible/run")));

  // Owners and modes: everything is the service account's, and it can write /etc/tarnwick.
  for (const auto& root : {inst.Etc("secrets"), inst.VarLib("")})
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, inst.uid()) << e.path();
      EXPECT_EQ(st.st_gid, inst.gid()) << e.path();
    }
  ASSERT_EQ(::stat(inst.Etc("").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, inst.gid());
  ASSERT_EQ(::stat(inst.Etc("secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(inst.Etc("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto probe =
      inst.Run({"setpriv", "--reuid=tarnwick", "--regid=tarnwick", "--init-groups", "sh", "-c",
                "echo x > /etc/tarnwick/config.json.tmp && rm /etc/tarnwick/config.json.tmp"});
  EXPECT_EQ(probe.status, 0) << probe.err;

  ASSERT_TRUE(inst.StartServer()) << inst.ServerOutput();
  auto who = Fetch(inst.port(), "GET", "/api/session/whoami", {"Authorization: Bearer " + key});
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(Fetch(inst.port(), "POST", "/api/session/login", {"Content-Type: application/json"},
                  R"({"email":"nobody@example.com","password":"p"})")
                .status,
            401);
  inst.StopServer();
  EXPECT_NE(inst.IdentityStateText().find("nobody@example.com"), std::string::npos)
      << inst.ServerOutput();
}

TEST(AdminBackup, Refusals) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  inst.ClearCalls();
  ASSERT_EQ(inst.Run({"mkdir", "-p", "/var/backups"}).status, 0);
  ASSERT_EQ(inst.Run({"ln", "-s", "/var/lib/tarnwick", "/var/backups/state-link"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"backup", "--output=/var/backups/x.tar.gz"},
       "unknown backup option: --output=/var/backups/x.tar.gz\n"},
      {{"backup", "-o"}, "backup --output requires a path\n"},
      {{"backup", "-o", "/var/lib/tarnwick/self.tar.gz"},
       "backup output /var/lib/tarnwick/self.tar.gz lies inside /var/lib/tarnwick"},
      {{"backup", "-o", "/etc/tarnwick/../tarnwick/secrets/self.tar.gz"},
       "backup output /etc/tarnwick/secrets/self.tar.gz lies inside /etc/tarnwick"},
      {{"backup", "-o", "/var/backups/state-link/self.tar.gz"}, "lies inside /var/lib/tarnwick"},
  };
  for (const auto& c : cases) {
    auto r = inst.Tool(c.args);
    EXPECT_EQ(r.status, 1) << base::Join(c.args, " ");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_FALSE(base::FileExists(inst.VarLib("self.tar.gz")));
  EXPECT_TRUE(inst.SystemctlCalls().empty());

  // Files that a restore would refuse make the backup fail, naming them; the units run again.
  struct Special {
    std::vector<std::string> make;
    std::string want;
  } specials[] = {
      {{"mkfifo", "/var/lib/tarnwick/pipe"},
       "backup failed: refusing to back up named pipe var/lib/tarnwick/pipe"},
      {{"python3", "-c",
        "import socket; socket.socket(socket.AF_UNIX).bind('/var/lib/tarnwick/sock')"},
       "backup failed: refusing to back up socket var/lib/tarnwick/sock"},
      {{"mknod", "/etc/tarnwick/null", "c", "1", "3"},
       "backup failed: refusing to back up device etc/tarnwick/null"},
      {{"ln", "-s", "/etc/passwd", "/etc/tarnwick/passwd"},
       "backup failed: refusing to back up symbolic link etc/tarnwick/passwd\n"},
  };
  for (const auto& s : specials) {
    ASSERT_EQ(inst.Run(s.make).status, 0) << s.make[0];
    inst.SetActive("tarnwick.service", true);
    inst.ClearCalls();
    auto r = inst.Tool({"backup", "-o", "/var/backups/special.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(base::HasPrefix(r.err, s.want)) << r.err;
    EXPECT_FALSE(base::FileExists(inst.Path("/var/backups/special.tar.gz")));
    EXPECT_TRUE(inst.Active("tarnwick.service"));
    EXPECT_EQ(inst.SystemctlCalls().back(), "start tarnwick.service");
    ASSERT_EQ(inst.Run({"rm", "-f", "/var/lib/tarnwick/pipe", "/var/lib/tarnwick/sock",
                        "/etc/tarnwick/null", "/etc/tarnwick/passwd"})
                  .status,
              0);
  }

  // Without -o the archive is named after the host and the time.
  inst.SetActive("tarnwick.service", false);
  auto r = inst.Tool({"backup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          "Tarnwick backup "
          "created:\n/var/backups/tarnwick/tarnwick-[a-z0-9._-]+-\\d{8}T\\d{6}Z\\.tar\\.gz\n")))
      << r.out;
}

// Restore records and stops the units exactly as backup does, and starts again what ran.
TEST(AdminRestore, StopsTheRunningUnitsAsBackupDoes) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  inst.SetActive("tarnwick.service", true);
  inst.SetActive("tarnwick-vendor-acl.path", true);
  inst.ClearCalls();
  auto r = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inst.SystemctlCalls(),
            (std::vector<std::string>{"is-active --quiet tarnwick.service",
                                      "is-active --quiet tarnwick-vendor-acl.path",
                                      "stop tarnwick-vendor-acl.path", "stop tarnwick.service",
                                      "start tarnwick.service", "start tarnwick-vendor-acl.path"}));
  EXPECT_TRUE(inst.Active("tarnwick.service"));
  EXPECT_TRUE(inst.Active("tarnwick-vendor-acl.path"));

  // A service that does not stop ends the command with backup's message; the path unit runs
  // again and nothing was replaced.
  const std::string config_before = base::ReadFile(inst.Etc("config.json")).value_or("");
  ASSERT_TRUE(base::WriteFileInPlace(inst.dir() + "/stub/fail-stop-tarnwick.service", "", 0644));
  inst.ClearCalls();
  auto refused = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(base::HasPrefix(refused.err, "could not stop tarnwick.service: ")) << refused.err;
  EXPECT_EQ(inst.SystemctlCalls().back(), "start tarnwick-vendor-acl.path");
  EXPECT_TRUE(inst.Active("tarnwick-vendor-acl.path"));
  EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before);
  EXPECT_TRUE(stagingLeft(inst).empty());

  auto usage = inst.Tool({"restore"});
  EXPECT_EQ(usage.err, "usage: tarnwick-admin restore /path/to/backup.tar.gz\n");
  auto missing = inst.Tool({"restore", "/var/backups/none.tar.gz"});
  EXPECT_TRUE(base::HasPrefix(missing.err, "backup archive is not readable: ")) << missing.err;
}

TEST(AdminRestore, HostileArchivesAreRefusedAndNothingIsWritten) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  const std::string outside = inst.dir() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(inst.Path("/var/backups"));
  const std::string config_before = base::ReadFile(inst.Etc("config.json")).value_or("");
  struct Case {
    std::string kind;
    std::string want;
    bool small_tmp = false;
  } cases[] = {
      {"parent-escape", "unsafe archive path \"../../escaped\""},
      {"absolute", "unsafe archive path \"/etc/tarnwick/absolute\""},
      {"pax-long-escape", "unsafe archive path \"etc/tarnwick/d/d/"},
      {"gnu-long-escape", "unsafe archive path \"etc/tarnwick/d/d/"},
      {"symlink-escape", "links are not permitted in backups"},
      {"hardlink", "links are not permitted in backups"},
      {"fifo", "unsupported archive entry \"var/lib/tarnwick/pipe\""},
      {"device", "unsupported archive entry \"var/lib/tarnwick/dev\""},
      {"outside-roots", "unexpected archive path \"usr/local/bin/evil\""},
      {"no-manifest", "backup manifest is missing"},
      {"bad-format", "unsupported backup format"},
      {"declared-huge", "backup archive unpacks to more than 17179869184 bytes"},
      {"many-entries", "backup archive holds more than 250000 entries"},
      {"zeros",
       "not enough free space to unpack the backup: it holds 1073741824 bytes for "
       "/var/lib/tarnwick, which take ",
       true},
      {"no-end-blocks",
       "backup archive is incomplete: it ends without tar's end-of-archive blocks"},
      {"one-end-block",
       "backup archive is incomplete: it ends without tar's end-of-archive blocks"},
      {"no-trailer", "backup archive is incomplete: it has no trailer recording what the backup"},
      {"short-trailer", "backup archive does not match its trailer: the backup wrote 4 entries"},
      {"two-trailers", "backup archive holds more than one trailer"},
  };
  for (const auto& c : cases) {
    const std::string archive = "/var/backups/" + c.kind + ".tar.gz";
    ASSERT_TRUE(script({"hostile_archive.py", c.kind, inst.Path(archive), outside}));
    inst.ClearCalls();
    ToolResult r;
    if (c.small_tmp) {
      // A 1 GiB file against 64 MiB file systems where it could be staged.
      r = inst.Run({"sh", "-c",
                    "mount -t tmpfs -o size=64m tmpfs /var/tmp && "
                    "mount -t tmpfs -o size=64m,mode=0700 tmpfs /var/lib/tarnwick && exec " +
                        std::string(TARNWICK_ADMIN_BIN) + " restore " + archive});
    } else {
      r = inst.Tool({"restore", archive});
    }
    EXPECT_EQ(r.status, 1) << c.kind;
    EXPECT_TRUE(base::HasPrefix(r.err, "restore validation failed: " + c.want))
        << c.kind << ": " << r.err;
    // Nothing was stopped, nothing live changed, nothing landed outside, no staging remains.
    EXPECT_TRUE(inst.SystemctlCalls().empty()) << c.kind;
    EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before) << c.kind;
    EXPECT_TRUE(fs::is_empty(outside)) << c.kind;
    EXPECT_FALSE(fs::exists(inst.Path("/var/escaped"))) << c.kind;
    EXPECT_FALSE(fs::exists(inst.Path("/var/backups/tarnwick"))) << c.kind;
    EXPECT_TRUE(stagingLeft(inst).empty()) << c.kind;
    fs::remove(inst.Path(archive));
  }
}

// A backup killed part way stops where an entry ends (where one of its gzip members ends): a third
// of the way in, or after its last entry but before the end-of-archive blocks. Neither restores.
TEST(AdminRestore, CutBackupsAreRefused) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("artifacts/cert-" + std::to_string(i) + ".pem"),
                                       "PEM " + std::to_string(i), 0600));
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/whole.tar.gz"}).status, 0);
  ::unlink(inst.VarLib("artifacts/cert-0.pem").c_str());
  const std::string config_before = base::ReadFile(inst.Etc("config.json")).value_or("");
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"third", "backup archive is incomplete: it ends without tar's end-of-archive blocks"},
      {"end", "backup archive is incomplete: it ends without tar's end-of-archive blocks"},
  };
  for (const auto& c : cases) {
    const std::string cut = "/var/backups/cut-" + c.mode + ".tar.gz";
    ASSERT_TRUE(
        script({"cut_archive.py", inst.Path("/var/backups/whole.tar.gz"), inst.Path(cut), c.mode}));
    inst.ClearCalls();
    auto r = inst.Tool({"restore", cut});
    EXPECT_EQ(r.status, 1) << c.mode;
    EXPECT_EQ(r.err, "restore validation failed: " + c.want + "\n") << c.mode;
    EXPECT_TRUE(inst.SystemctlCalls().empty()) << c.mode;
    EXPECT_FALSE(fs::exists(inst.VarLib("artifacts/cert-0.pem"))) << c.mode;
    EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before) << c.mode;
  }
  // The whole archive restores.
  auto r = inst.Tool({"restore", "/var/backups/whole.tar.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::ReadFile(inst.VarLib("artifacts/cert-0.pem")).value_or(""), "PEM 0");
}

// Runs `sh -c script` inside the installation and reads what it left in `out` (a directory
// outside it, so that file systems mounted only inside can be looked at afterwards).
ToolResult inside(Installation& inst, const std::string& script) {
  return inst.Run({"sh", "-c", "set -e\nadmin=" + std::string(TARNWICK_ADMIN_BIN) + "\n" + script});
}

// With /etc/tarnwick and /var/lib/tarnwick mount points of their own, restore replaces their
// contents and keeps both mounts.
TEST(AdminRestore, RootsThatAreMountPointsKeepTheirMounts) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("artifacts/cert.pem"), "PEM", 0600));
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  const std::string state = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  const std::string out = inst.dir() + "/out";
  fs::create_directories(out);
  auto r = inside(inst, R"(
for root in /etc/tarnwick /var/lib/tarnwick; do
  cp -a $root /var/tmp/copy && mount -t tmpfs -o mode=0700 tmpfs $root
  cp -a /var/tmp/copy/. $root/ && rm -rf /var/tmp/copy
done
echo changed > /var/lib/tarnwick/vendor-state.json
rm /var/lib/tarnwick/artifacts/cert.pem
touch /etc/tarnwick/extra
rc=0; $admin restore /var/backups/b.tar.gz || rc=$?
echo "restore $rc"
findmnt -n -o TARGET,FSTYPE /etc/tarnwick
findmnt -n -o TARGET,FSTYPE /var/lib/tarnwick
cp -a /var/lib/tarnwick/. )" +
                            out + R"(/
ls /etc/tarnwick
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("restore 0\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("/etc/tarnwick tmpfs\n/var/lib/tarnwick tmpfs\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("extra"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("config.json"), std::string::npos) << r.out;
  EXPECT_EQ(base::ReadFile(out + "/vendor-state.json").value_or(""), state);
  EXPECT_EQ(base::ReadFile(out + "/artifacts/cert.pem").value_or(""), "PEM");
  struct stat st;
  ASSERT_EQ(::stat((out + "/vendor-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst.uid());
}

// What would keep the replacement from completing is found before anything is stopped or
// deleted: a missing tree in the archive, a root that cannot be written, a root whose file
// system cannot take the copy.
TEST(AdminRestore, RefusedBeforeAnythingIsDeleted) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  const std::string state_before = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  const std::string config_before = base::ReadFile(inst.Etc("config.json")).value_or("");
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_TRUE(
      script({"hostile_archive.py", "etc-only", inst.Path("/var/backups/etc-only.tar.gz")}));
  ASSERT_TRUE(
      script({"hostile_archive.py", "big-state", inst.Path("/var/backups/big-state.tar.gz")}));
  struct Case {
    std::string name, mount, archive, want;
  } cases[] = {
      {"missing tree", "", "etc-only",
       "restore cannot complete: restore source "
       "/var/lib/tarnwick/\\.restore-[^/]+/var/lib/tarnwick is missing\n"},
      {"read-only root",
       "mount --bind /var/lib/tarnwick /var/lib/tarnwick\n"
       "mount -o remount,bind,ro /var/lib/tarnwick\n",
       "big-state", "restore cannot complete: write in /var/lib/tarnwick: read-only file system\n"},
      {"small root",
       "cp -a /var/lib/tarnwick /var/tmp/copy\n"
       "mount -t tmpfs -o size=2m,mode=0700 tmpfs /var/lib/tarnwick\n"
       "cp -a /var/tmp/copy/. /var/lib/tarnwick/\n",
       "big-state",
       "restore cannot complete: not enough free space in /var/lib/tarnwick to copy the backup "
       "in: it needs [0-9]+ bytes, and [0-9]+ are free once the current contents are removed\n"},
  };
  for (const auto& c : cases) {
    inst.ClearCalls();
    auto r = inside(inst, c.mount + "rc=0; $admin restore /var/backups/" + c.archive +
                              ".tar.gz 2>&1 || rc=$?\necho \"restore $rc\"\n" +
                              "cat /var/lib/tarnwick/vendor-state.json\n");
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^" + c.want + "restore 1\n")))
        << c.name << ": " << r.out;
    EXPECT_TRUE(base::HasSuffix(r.out, state_before)) << c.name;
    EXPECT_TRUE(inst.SystemctlCalls().empty()) << c.name;
    EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before) << c.name;
    EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or(""), state_before)
        << c.name;
    EXPECT_FALSE(fs::exists(inst.Path("/var/backups/tarnwick"))) << c.name;
    EXPECT_TRUE(stagingLeft(inst).empty()) << c.name;
  }
}

// A replacement that fails part way (the artifact directory, a file system of its own below the
// state root, is too small for the archive's files) is rolled back from the rollback archive.
TEST(AdminRestore, FailedReplacementRollsBack) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("artifacts/cert.pem"), "PEM", 0600));
  const std::string state_before = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  const std::string config_before = base::ReadFile(inst.Etc("config.json")).value_or("");
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_TRUE(
      script({"hostile_archive.py", "big-state", inst.Path("/var/backups/big-state.tar.gz")}));
  const std::string out = inst.dir() + "/out";
  fs::create_directories(out);
  auto r = inside(inst, R"(
cp -a /var/lib/tarnwick/artifacts /var/tmp/copy
mount -t tmpfs -o size=1m,mode=0700 tmpfs /var/lib/tarnwick/artifacts
cp -a /var/tmp/copy/. /var/lib/tarnwick/artifacts/ && rm -rf /var/tmp/copy
rc=0; $admin restore /var/backups/big-state.tar.gz 2>&1 || rc=$?
echo "restore $rc"
findmnt -n -o TARGET /var/lib/tarnwick/artifacts
cp -a /var/lib/tarnwick/artifacts/. )" +
                            out + R"(/
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^restore failed; attempted rollback: write "
                        "/var/lib/tarnwick/artifacts/big: no space left on device\nrestore 1\n"
                        "/var/lib/tarnwick/artifacts\n")))
      << r.out;
  EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before);
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or(""), state_before);
  EXPECT_EQ(base::ReadFile(out + "/cert.pem").value_or(""), "PEM");
  EXPECT_FALSE(fs::exists(out + "/big"));
  EXPECT_TRUE(stagingLeft(inst).empty());
}

// The rollback archive, file and directory, is on disk before the first live file goes.
TEST(AdminRestore, RollbackArchiveIsFlushedBeforeTheTreesAreTouched) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  const std::string trace = inst.dir() + "/trace";
  inst.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check does not run under ptrace
  auto r = inst.Run({"strace", "-f", "-y", "-qq", "-o", trace, "-e",
                     "trace=fsync,fdatasync,unlink,unlinkat,rmdir,rename,renameat,renameat2",
                     TARNWICK_ADMIN_BIN, "restore", "/var/backups/b.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (const auto& line : base::Split(base::ReadFile(trace).value_or(""), "\n"))
    if (!line.empty()) lines.push_back(line);
  auto first = [&](const std::regex& re) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (std::regex_search(lines[i], re)) return static_cast<long>(i);
    return -1L;
  };
  const long file =
      first(std::regex(R"(fsync\(\d+</var/backups/tarnwick/pre-restore-[^>]+>\) += 0)"));
  const long dir = first(std::regex(R"(fsync\(\d+</var/backups/tarnwick>\) += 0)"));
  // The first change in a live tree, past the staging directory in it and the probe that checks
  // that it can be written.
  const long touched =
      first(std::regex(R"([<"]/(etc/tarnwick|var/lib/tarnwick)(/(?!\.restore-)|>))"));
  ASSERT_GE(file, 0) << base::Join(lines, "\n");
  ASSERT_GE(dir, 0) << base::Join(lines, "\n");
  ASSERT_GE(touched, 0) << base::Join(lines, "\n");
  EXPECT_LT(file, dir);
  EXPECT_LT(dir, touched) << lines[touched];
}

// Sets the member at the dotted path `setting` of the installation's configuration ("a.b", or
// "a[].b" for the first entry of a list a) to `value`.
void setConfig(Installation& inst, const std::string& setting, const std::string& value) {
  auto doc = base::json::Parse(base::ReadFile(inst.Etc("config.json")).value_or("{}"));
  ASSERT_TRUE(doc && doc->is_object());
  boost::json::value* at = &*doc;
  auto parts = base::Split(setting, ".");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string key = parts[i];
    const bool list = base::HasSuffix(key, "[]");
    if (list) key.resize(key.size() - 2);
    auto& obj = at->as_object();
    if (i + 1 == parts.size()) {
      obj[key] = value;
      break;
    }
    if (list) {
      if (!obj.contains(key)) obj[key] = boost::json::array{boost::json::object{}};
      at = &obj[key].as_array()[0];
    } else {
      if (!obj.contains(key)) obj[key] = boost::json::object{};
      at = &obj[key];
    }
  }
  ASSERT_TRUE(
      base::WriteFileInPlace(inst.Etc("config.json"), base::json::Serialize(*doc, 2), 0600));
}

// A configuration that keeps state or a secret where a backup does not reach makes backup refuse,
// naming the setting and its path, before any unit is stopped or any archive written; paths that
// reach a tree through ".." or a symbolic link are in it.
TEST(AdminBackup, RefusedWhenTheConfigurationKeepsStateOutsideTheTrees) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  ASSERT_EQ(inst.Run({"sh", "-c", "mkdir -p /srv && ln -sfn /var/lib/tarnwick /srv/state"}).status,
            0);
  const std::string config = base::ReadFile(inst.Etc("config.json")).value_or("");
  struct Case {
    std::string setting, path;
    bool refused;
  } cases[] = {
      {"artifact_root", "/srv/artifacts", true},
      {"control_state_path", "/srv/tarnwick/control-state.json", true},
      {"vendor_portal.state_path", "/var/lib/tarnwick/../identity.json", true},
      {"notifications.state_path", "/var/lib/tarnwick/notification-state.json.tmp", true},
      {"acme_providers[].state_dir", "/opt/acme", true},
      {"letsencrypt.account_key_file", "/root/account-key.pem", true},
      {"notifications.smtp.password_file", "secrets/smtp-password", true},
      {"ldap.bind_password_file", "/root/ldap-password", true},
      {"generic_providers[].auth_value_file", "/etc/tarnwick/../../root/token", true},
      {"artifact_root", "/etc/tarnwick/../../var/lib/tarnwick/artifacts", false},
      {"control_state_path", "/srv/state/control-state.json", false},
      {"oidc.client_secret_file", "/etc/tarnwick/secrets/oidc-client-secret", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileInPlace(inst.Etc("config.json"), config, 0600));
    setConfig(inst, c.setting, c.path);
    inst.SetActive("tarnwick.service", true);
    inst.ClearCalls();
    auto r = inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"});
    if (!c.refused) {
      EXPECT_EQ(r.status, 0) << c.setting << ": " << r.err;
      EXPECT_TRUE(base::FileExists(inst.Path("/var/backups/b.tar.gz"))) << c.setting;
      fs::remove(inst.Path("/var/backups/b.tar.gz"));
      continue;
    }
    std::string setting = c.setting;
    if (base::HasSuffix(base::Split(setting, ".")[0], "[]"))
      setting.replace(setting.find("[]"), 2, "[0]");
    EXPECT_EQ(r.status, 1) << c.setting;
    EXPECT_EQ(r.err,
              "backup refused: /etc/tarnwick/config.json names state that a backup would leave "
              "out, since it holds only /etc/tarnwick and /var/lib/tarnwick: " +
                  setting + " " + c.path +
                  "; move it into one of the two trees (and change the configuration to match), "
                  "then run backup again\n")
        << c.setting;
    EXPECT_EQ(r.out, "") << c.setting;
    EXPECT_FALSE(base::FileExists(inst.Path("/var/backups/b.tar.gz"))) << c.setting;
    EXPECT_TRUE(inst.SystemctlCalls().empty()) << c.setting;
    EXPECT_TRUE(inst.Active("tarnwick.service")) << c.setting;
  }
}

// Whatever lies beside the state files, the journals beside the control and identity state files
// among it, comes back byte for byte: a journal whose last line a crash cut off included.
TEST(AdminBackup, JournalsBesideBothStateFilesComeBackByteForByte) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  const std::string control = std::string("{\"seq\":1}\n{\"seq\":2}\n{\"se\0q\xff", 25);
  const std::string identity = "{\"audit\":\"sign-in\"}\n{\"audit\":\"sig";
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("control-state.json.journal"), control, 0600));
  ASSERT_TRUE(base::WriteFileInPlace(inst.VarLib("vendor-state.json.journal"), identity, 0600));
  const std::string state = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  fs::create_directories(inst.Path("/var/backups"));
  auto b = inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"});
  ASSERT_EQ(b.status, 0) << b.err;
  fs::remove_all(inst.VarLib(""));
  auto r = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::ReadFile(inst.VarLib("control-state.json.journal")).value_or(""), control);
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json.journal")).value_or(""), identity);
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or(""), state);
  struct stat st;
  for (const char* rel : {"control-state.json.journal", "vendor-state.json.journal"}) {
    ASSERT_EQ(::stat(inst.VarLib(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
    EXPECT_EQ(st.st_uid, inst.uid()) << rel;
  }
}

// With /var/lib/tarnwick a mount of its own (a bind mount of the same file system, or a file
// system of its own), each tree is staged inside its root, on the same mount: every staged entry
// is renamed into place, none is refused with EXDEV and copied, and the mount stays.
TEST(AdminRestore, ARootOnAMountOfItsOwnIsFilledByRenames) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  for (int i = 0; i < 20; ++i) {
    const std::string dir = inst.VarLib("artifacts/host" + std::to_string(i));
    fs::create_directories(dir);
    ASSERT_TRUE(base::WriteFileInPlace(dir + "/certificate.pem", "PEM", 0600));
  }
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  const std::string state = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  inst.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check does not run under ptrace
  struct Case {
    std::string name, mount, fstype;
  } cases[] = {
      {"bind mount", "mount --bind /var/lib/tarnwick /var/lib/tarnwick\n", "overlay"},
      {"tmpfs",
       "cp -a /var/lib/tarnwick /var/tmp/copy\n"
       "mount -t tmpfs -o mode=0700 tmpfs /var/lib/tarnwick\n"
       "cp -a /var/tmp/copy/. /var/lib/tarnwick/ && rm -rf /var/tmp/copy\n",
       "tmpfs"},
  };
  for (const auto& c : cases) {
    const std::string out = inst.dir() + "/out-" + c.fstype;
    fs::create_directories(out);
    auto r = inside(inst, c.mount + R"(
echo changed > /var/lib/tarnwick/vendor-state.json
rm -r /var/lib/tarnwick/artifacts/host3
rc=0; strace -f -qq -o /var/tmp/rename.trace -e trace=rename,renameat,renameat2 \
  $admin restore /var/backups/b.tar.gz || rc=$?
echo "restore $rc"
findmnt -n -o TARGET,FSTYPE /var/lib/tarnwick
cp -a /var/lib/tarnwick/. )" + out +
                              R"(/
cat /var/tmp/rename.trace
echo "left:"
ls -a /var/lib/tarnwick /etc/tarnwick
)");
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(r.out.find("restore 0\n/var/lib/tarnwick " + c.fstype + "\n"), std::string::npos)
        << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out.find("EXDEV"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(rename(at2?)?\([^\n]*"/var/lib/tarnwick/\.restore-[^/"]+/var/lib/)"
                          R"(tarnwick/artifacts"[^\n]*"/var/lib/tarnwick/artifacts"[^\n]*= 0)")))
        << c.name << ": " << r.out;
    // No staging directory is left in either root.
    const size_t listed = r.out.find("\nleft:\n");
    ASSERT_NE(listed, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".restore-", listed), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(base::ReadFile(out + "/vendor-state.json").value_or(""), state) << c.name;
    EXPECT_EQ(base::ReadFile(out + "/artifacts/host3/certificate.pem").value_or(""), "PEM")
        << c.name;
    struct stat st;
    ASSERT_EQ(::stat((out + "/artifacts/host3/certificate.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, inst.uid()) << c.name;
  }
}

// A restore killed after it unpacked the archive leaves its staging directories, which hold the
// installation's keys and state: they are root's with mode 0700, no backup takes them, and the
// next restore removes them (and any that an earlier restore left in /var/tmp) before it stages.
TEST(AdminRestore, AKilledRestoreLeavesPrivateStagingThatTheNextRestoreRemoves) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  fs::create_directories(inst.Path("/var/backups"));
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  const std::string key = base::ReadFile(inst.Etc("secrets/targets.key")).value_or("");
  // The service is stopped once the archive is unpacked; the restore dies there.
  ASSERT_TRUE(base::WriteFileInPlace(inst.dir() + "/stub/on-stop-tarnwick.service",
                                     "#!/bin/sh\nkill -KILL $PPID\n", 0755));
  inst.SetActive("tarnwick.service", true);
  auto killed = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  EXPECT_NE(killed.status, 0);
  EXPECT_EQ(killed.out, "");
  auto left = stagingLeft(inst);
  ASSERT_FALSE(left.empty());
  bool key_staged = false;
  for (const auto& dir : left) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, 0u) << dir;
    key_staged =
        key_staged || base::ReadFile(dir + "/etc/tarnwick/secrets/targets.key").value_or("") == key;
  }
  EXPECT_TRUE(key_staged) << base::Join(left, "\n");
  ::unlink((inst.dir() + "/stub/on-stop-tarnwick.service").c_str());

  // A backup now leaves the staging directories out.
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/after.tar.gz"}).status, 0);
  for (const auto& e : listArchive(inst.Path("/var/backups/after.tar.gz")))
    EXPECT_EQ(e.find("restore-"), std::string::npos) << e;

  // The next restore removes them, and one that an older restore left in /var/tmp.
  fs::create_directories(inst.Path("/var/tmp/tarnwick-restore-older/etc/tarnwick/secrets"));
  ASSERT_TRUE(base::WriteFileInPlace(
      inst.Path("/var/tmp/tarnwick-restore-older/etc/tarnwick/secrets/targets.key"), key, 0600));
  auto r = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(stagingLeft(inst).empty()) << base::Join(stagingLeft(inst), "\n");
  EXPECT_EQ(base::ReadFile(inst.Etc("secrets/targets.key")).value_or(""), key);
}

}  // namespace
}  // namespace tarnwick::testing
