// backup and restore of the built tool against private installations: a round trip that the real
// server starts from as the service account, the refusals of backup, and hostile archives made with
// Python's tarfile that restore must refuse without writing anything.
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

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> stagingLeft(const Installation& inst) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inst.Path("/var/tmp"), ec))
    if (base::HasPrefix(e.path().filename().string(), "tarnwick-restore-"))
      out.push_back(e.path().string());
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
                "is-active --quiet tarnwick.service", "is-active --quiet tarnwick.service",
                "is-active --quiet tarnwick-vendor-acl.path", "stop tarnwick-vendor-acl.path",
                "start tarnwick-vendor-acl.path"}));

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
  EXPECT_NE(base::ReadFile(inst.VarLib("vendor-state.json"))->find("nobody@example.com"),
            std::string::npos)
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

TEST(AdminRestore, RefusedWhileTheServiceRuns) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/b.tar.gz"}).status, 0);
  inst.SetActive("tarnwick.service", true);
  inst.ClearCalls();
  auto r = inst.Tool({"restore", "/var/backups/b.tar.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("restore refused: tarnwick.service is running"), std::string::npos) << r.err;
  EXPECT_EQ(inst.SystemctlCalls(), std::vector<std::string>{"is-active --quiet tarnwick.service"});
  EXPECT_FALSE(fs::exists(inst.Path("/var/backups/tarnwick")));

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
      {"zeros", "not enough free space to unpack the backup: it holds 10737418", true},
  };
  for (const auto& c : cases) {
    const std::string archive = "/var/backups/" + c.kind + ".tar.gz";
    base::ProcessOptions o;
    o.argv = {"python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/admin/hostile_archive.py",
              c.kind, inst.Path(archive), outside};
    auto made = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(2)), o);
    ASSERT_TRUE(made && made->success()) << c.kind << (made ? made->stderr_text : "");
    inst.ClearCalls();
    ToolResult r;
    if (c.small_tmp) {
      // A 1 GiB file against a 64 MiB staging file system.
      r = inst.Run({"sh", "-c",
                    "mount -t tmpfs -o size=64m tmpfs /var/tmp && exec " +
                        std::string(TARNWICK_ADMIN_BIN) + " restore " + archive});
    } else {
      r = inst.Tool({"restore", archive});
    }
    EXPECT_EQ(r.status, 1) << c.kind;
    EXPECT_TRUE(base::HasPrefix(r.err, "restore validation failed: " + c.want))
        << c.kind << ": " << r.err;
    // Nothing was stopped, nothing live changed, nothing landed outside, no staging remains.
    EXPECT_EQ(inst.SystemctlCalls(), std::vector<std::string>{"is-active --quiet tarnwick.service"})
        << c.kind;
    EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config_before) << c.kind;
    EXPECT_TRUE(fs::is_empty(outside)) << c.kind;
    EXPECT_FALSE(fs::exists(inst.Path("/var/escaped"))) << c.kind;
    EXPECT_FALSE(fs::exists(inst.Path("/var/backups/tarnwick"))) << c.kind;
    EXPECT_TRUE(stagingLeft(inst).empty()) << c.kind;
    fs::remove(inst.Path(archive));
  }
}

TEST(AdminRestore, MissingStateTreeRollsBack) {
  Installation inst;
  ASSERT_FALSE(seedKey(inst).empty());
  const std::string state_before = base::ReadFile(inst.VarLib("vendor-state.json")).value_or("");
  fs::create_directories(inst.Path("/var/backups"));
  base::ProcessOptions o;
  o.argv = {"python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/admin/hostile_archive.py",
            "etc-only", inst.Path("/var/backups/etc-only.tar.gz")};
  auto made = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(1)), o);
  ASSERT_TRUE(made && made->success());
  auto r = inst.Tool({"restore", "/var/backups/etc-only.tar.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("restore failed; attempted rollback: restore source "
                        "/var/tmp/tarnwick-restore-[^/]+/var/lib/tarnwick is missing\n")))
      << r.err;
  // The rollback archive brought the earlier installation back, the service's again.
  EXPECT_EQ(base::ReadFile(inst.VarLib("vendor-state.json")).value_or(""), state_before);
  EXPECT_NE(base::ReadFile(inst.Etc("config.json")).value_or("{}\n"), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(inst.VarLib("vendor-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, inst.uid());
  EXPECT_TRUE(stagingLeft(inst).empty());
}

}  // namespace
}  // namespace tarnwick::testing
