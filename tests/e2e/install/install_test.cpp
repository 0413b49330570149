// The installation as an operator makes it: the staged install (DESTDIR) and the Debian package
// hold the same files, the package installed for real (in a private host, packaged_host.h) lays
// out the owners and modes that the administration guide states and keeps an operator's files on
// a second installation, and the installed programs and unit run the first flows: a seeded key,
// the first-run setup link and a sign-in.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "tests/e2e/install/packaged_host.h"

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

struct GuideRow {
  std::string path, owner, mode, made_by;
};

// The rows of the guide's "Layout and owners" table.
std::vector<GuideRow> guideLayout() {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/packaging/ADMINISTRATION.md");
  std::vector<GuideRow> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Layout and owners") in_section = true;
    if (in_section && line.rfind("| /", 0) == 0) {
      auto cells = base::Split(line, "|");
      if (cells.size() < 6) continue;
      rows.push_back(
          {std::string(base::TrimSpace(cells[1])), std::string(base::TrimSpace(cells[2])),
           std::string(base::TrimSpace(cells[3])), std::string(base::TrimSpace(cells[4]))});
    }
    if (in_section && line == "nginx in front") break;
  }
  return rows;
}

std::string modeText(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", m & 07777);
  return buf;
}

std::string ownerText(const struct stat& st) {
  struct passwd* pw = ::getpwuid(st.st_uid);
  struct group* gr = ::getgrgid(st.st_gid);
  return std::string(pw ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
         (gr ? gr->gr_name : std::to_string(st.st_gid));
}

// "mode path" of every file and directory below `root` (directories with a trailing "/").
std::set<std::string> stagedListing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string rel = e.path().string().substr(root.size());
    out.insert(modeText(st.st_mode) + " ." + rel + (S_ISDIR(st.st_mode) ? "/" : ""));
  }
  return out;
}

mode_t permBits(const std::string& perms) {  // "-rwxr-xr-x" -> 0755
  mode_t m = 0;
  for (size_t i = 1; i < 10 && i < perms.size(); ++i)
    if (perms[i] != '-') m |= 1u << (9 - i);
  return m;
}

TEST(Install, StagedInstallAndPackageHoldTheSameFiles) {
  TempDir stage;
  auto r = base::RunProcess(
      base::Context().WithTimeout(std::chrono::minutes(5)),
      base::ProcessOptions{.argv = {"cmake", "--install", TARNWICK_BINARY_DIR, "--prefix", "/usr"},
                           .env_add = {"DESTDIR=" + stage.path()},
                           .combine_output = true});
  ASSERT_TRUE(r && r->success()) << (r ? r->stdout_text : r.error().text());
  const auto staged = stagedListing(stage.path());

  // The package's contents list: the same paths with the same modes, every entry root's.
  auto c = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(1)),
                            base::ProcessOptions{.argv = {"dpkg-deb", "-c", PackageFile()}});
  ASSERT_TRUE(c && c->success());
  std::set<std::string> packaged;
  for (const auto& line : base::Split(c->stdout_text, "\n")) {
    std::vector<std::string> f;
    for (auto& x : base::Split(line, " "))
      if (!x.empty()) f.push_back(x);
    if (f.size() < 6 || f[5] == "./") continue;
    EXPECT_EQ(f[1], "root/root") << line;
    packaged.insert(modeText(permBits(f[0])) + " " + f[5]);
  }
  std::set<std::string> staged_below_root;
  for (const auto& s : staged)
    if (s.substr(5) != "./") staged_below_root.insert(s);
  EXPECT_EQ(packaged, staged_below_root);

  // What the guide says the package installs under /usr is there with its mode.
  int checked = 0;
  for (const auto& row : guideLayout()) {
    if (row.made_by != "package" || !base::HasPrefix(row.path, "/usr/")) continue;
    const bool dir = fs::is_directory(stage.path() + row.path);
    EXPECT_TRUE(staged.contains(row.mode + " ." + row.path + (dir ? "/" : ""))) << row.path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

class InstalledHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = host_.Install();
    ASSERT_TRUE(r && r->success()) << (r ? r->stdout_text : r.error().text());
  }
  base::Result<base::ProcessResult> Admin(const std::vector<std::string>& args,
                                          const std::string& stdin_data = "") {
    std::vector<std::string> argv = {"/usr/bin/tarnwick-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return host_.Run(argv, {}, stdin_data);
  }
  PackagedHost host_;
};

// Every path the guide's table says the package makes has the owner and mode it states, and the
// first-start files are what the server needs.
TEST_F(InstalledHost, LayoutOwnersAndModesAreTheGuides) {
  int checked = 0;
  for (const auto& row : guideLayout()) {
    if (row.made_by != "package") continue;
    struct stat st;
    ASSERT_EQ(::lstat(row.path.c_str(), &st), 0) << row.path;
    EXPECT_EQ(ownerText(st), row.owner) << row.path;
    EXPECT_EQ(modeText(st.st_mode), row.mode) << row.path;
    ++checked;
  }
  EXPECT_GT(checked, 20);
  EXPECT_EQ(base::ReadFile("/etc/tarnwick/secrets/targets.key").value_or("").size(), 32u);
  EXPECT_TRUE(base::HasPrefix(
      base::ReadFile("/etc/tarnwick/secrets/ansible/id_ed25519.pub").value_or(""), "ssh-ed25519 "));
  auto cfg = base::json::Parse(base::ReadFile("/etc/tarnwick/config.json").value_or(""));
  ASSERT_TRUE(cfg && cfg->is_object());
  EXPECT_EQ(base::json::Serialize(cfg->at("vendor_portal").at("trusted_proxy_cidrs")),
            R"(["127.0.0.1/32","::1/128"])");
  auto passwd = host_.Run({"getent", "passwd", "tarnwick"});
  ASSERT_TRUE(passwd && passwd->success());
  EXPECT_NE(passwd->stdout_text.find(":/var/lib/tarnwick:"), std::string::npos)
      << passwd->stdout_text;

  // The unit's working directory exists, and the configuration passes the loader.
  auto unit = base::ReadFile("/usr/lib/systemd/system/tarnwick.service").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nWorkingDirectory=(\\S+)\n")));
  EXPECT_TRUE(fs::is_directory(m[1].str())) << m[1];
  auto pre = Admin({"preflight", "--json"});
  ASSERT_TRUE(pre);
  EXPECT_NE(
      pre->stdout_text.find(
          R"({"name":"configuration","status":"OK","detail":"config.json parsed successfully"})"),
      std::string::npos)
      << pre->stdout_text;
  for (const char* row :
       {R"("name":"pywinrm","status":"OK")", R"("name":"Ansible Windows collection","status":"OK")",
        R"("name":"target encryption key","status":"OK")",
        R"("name":"Ansible private key","status":"OK")",
        R"("name":"Ansible known_hosts","status":"OK")",
        R"("name":"state directory","status":"OK")"})
    EXPECT_NE(pre->stdout_text.find(row), std::string::npos) << row << "\n" << pre->stdout_text;
}

// Installing again (an upgrade or a repair) keeps the operator's configuration and keys and
// makes again only what is missing.
TEST_F(InstalledHost, InstallingAgainKeepsTheOperatorsFiles) {
  const std::string config = "{\"artifact_root\":\"/srv/certs\"}\n";
  ASSERT_TRUE(base::WriteFileInPlace("/etc/tarnwick/config.json", config, 0600));
  const std::string key = base::ReadFile("/etc/tarnwick/secrets/targets.key").value_or("");
  const std::string ssh = base::ReadFile("/etc/tarnwick/secrets/ansible/id_ed25519").value_or("");
  ASSERT_EQ(key.size(), 32u);
  ::unlink("/var/lib/tarnwick/ansible/known_hosts");
  ::unlink("/etc/tarnwick/secrets/ansible/id_ed25519.pub");
  auto r = host_.Install();
  ASSERT_TRUE(r && r->success()) << (r ? r->stdout_text : r.error().text());
  EXPECT_EQ(base::ReadFile("/etc/tarnwick/config.json").value_or(""), config);
  EXPECT_EQ(base::ReadFile("/etc/tarnwick/secrets/targets.key").value_or(""), key);
  EXPECT_EQ(base::ReadFile("/etc/tarnwick/secrets/ansible/id_ed25519").value_or(""), ssh);
  EXPECT_TRUE(base::HasPrefix(
      base::ReadFile("/etc/tarnwick/secrets/ansible/id_ed25519.pub").value_or(""), "ssh-ed25519 "));
  struct stat st;
  ASSERT_EQ(::stat("/var/lib/tarnwick/ansible/known_hosts", &st), 0);
  EXPECT_EQ(ownerText(st), "tarnwick:tarnwick");
  EXPECT_EQ(modeText(st.st_mode), "0600");
}

// The installed tool seeds a key that the installed service, started as its unit says, accepts;
// the first-run setup link then creates the first administrator, who signs in.
TEST_F(InstalledHost, InstalledProgramsRunTheFirstFlows) {
  auto seed = Admin({"-organisation", "Example Ltd", "-vendor", "Acme", "-domain", "example.com",
                     "-cidr", "192.0.2.0/24", "-vendor-email", "v@example.net", "-admin-email",
                     "admin@example.com"});
  ASSERT_TRUE(seed && seed->success()) << (seed ? seed->stdout_text : "");
  auto doc = base::json::Parse(seed->stdout_text);
  ASSERT_TRUE(doc && doc->is_object()) << seed->stdout_text;
  const std::string key(doc->at("admin_api_key").as_string());
  ASSERT_TRUE(host_.StartService()) << host_.ServiceLog();
  // The unit's environment limits glibc's malloc arenas.
  const std::string pid(base::TrimSpace(base::ReadFile("/run/tarnwick.pid").value_or("")));
  const std::string environ = base::ReadFile("/proc/" + pid + "/environ").value_or("");
  EXPECT_NE(environ.find(std::string("MALLOC_ARENA_MAX=2\0", 19)), std::string::npos) << pid;
  auto who = Fetch(8080, "GET", "/api/session/whoami", {"Authorization: Bearer " + key});
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(StringMember(AnswerJSON(who), "email"), "admin@example.com");

  auto link = Admin({"setup-link"});
  ASSERT_TRUE(link && link->success()) << (link ? link->stdout_text : "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(link->stdout_text, m, std::regex("/setup/([A-Za-z0-9_-]{43})\n")))
      << link->stdout_text;
  const std::string token = m[1];
  EXPECT_EQ(host_.SystemctlCalls().back(), "restart tarnwick.service");
  ASSERT_TRUE(WaitForPort(8080, std::chrono::seconds(60))) << host_.ServiceLog();
  HTTPAnswer opened;
  for (int i = 0; i < 100 && opened.status != 303; ++i) {
    opened = Fetch(8080, "GET", "/setup/" + token);
    if (opened.status != 303) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(opened.status, 303) << opened.body;
  auto created = Fetch(8080, "POST", "/api/setup/admin",
                       {"Cookie: tarnwick_bootstrap=" + token, "Content-Type: application/json"},
                       R"({"organisation":"Example Ltd","name":"Ada","email":"ada@example.com",)"
                       R"("password":"a first password of some length","accept_eula":true})");
  EXPECT_LT(created.status, 300) << created.body;
  auto login = Fetch(8080, "POST", "/api/session/login", {"Content-Type: application/json"},
                     R"({"email":"ada@example.com","password":"a first password of some length"})");
  EXPECT_EQ(login.status, 200) << login.body;
  const std::string cookie = login.header("set-cookie");
  ASSERT_TRUE(base::HasPrefix(cookie, "tarnwick_session=")) << cookie;
  auto me =
      Fetch(8080, "GET", "/api/session/whoami", {"Cookie: " + cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(StringMember(AnswerJSON(me), "email"), "ada@example.com") << me.body;
  // The served documents come from the installed files.
  EXPECT_EQ(Fetch(8080, "GET", "/docs/EULA.md").status, 200);
  EXPECT_FALSE(fs::exists("/etc/tarnwick/bootstrap.env"));
}

}  // namespace
}  // namespace tarnwick::testing
