// The administration guide's command blocks, run as the guide gives them in a private
// installation (with the tool of this build in place of the installed one): the recovery after
// a crash during restore, and the removal of what the package leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "tests/e2e/admin/installation.h"

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The first block of indented command lines after the guide's line that begins with `after`,
// one shell script, with `tarnwick-admin` being this build's tool.
std::string guideBlock(const std::string& after) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/packaging/ADMINISTRATION.md");
  std::string script;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (!found) {
      found = base::HasPrefix(line, after);
      continue;
    }
    if (base::HasPrefix(line, "    ")) {
      script += line.substr(4) + "\n";
    } else if (!script.empty()) {
      break;
    }
  }
  return replaceAll(script, "tarnwick-admin ", std::string(TARNWICK_ADMIN_BIN) + " ");
}

TEST(Guide, RecoveryAfterACrashedRestoreEndsWithTheServiceRunning) {
  Installation inst;
  inst.SetActive("tarnwick.service", true);
  ASSERT_EQ(inst.Tool({"backup", "-o", "/var/backups/tarnwick/pre-restore-20260101T000000Z.tar.gz"})
                .status,
            0);
  const std::string config = base::ReadFile(inst.Etc("config.json")).value_or("");
  // What a restore killed while replacing the trees leaves: the units it stopped, a tree partly
  // replaced and its staging directories, inside the roots (or in /var/tmp, where a root had no
  // room for a second copy).
  inst.SetActive("tarnwick.service", false);
  fs::remove(inst.Etc("config.json"));
  const std::string staged[] = {inst.Etc(".restore-crashed/etc/tarnwick/secrets"),
                                inst.VarLib(".restore-crashed/var/lib/tarnwick"),
                                inst.Path("/var/tmp/tarnwick-restore-crashed/etc/tarnwick")};
  for (const auto& dir : staged) {
    fs::create_directories(dir);
    ASSERT_TRUE(base::WriteFileInPlace(dir + "/staged", "key", 0600));
  }

  std::string script = guideBlock("A crash or power loss during a restore");
  ASSERT_NE(script.find("restore /var/backups/tarnwick/pre-restore-YYYYMMDDTHHMMSSZ.tar.gz"),
            std::string::npos)
      << script;
  // The archive the guide's first command lists.
  script = "set -e\n" +
           replaceAll(script, "pre-restore-YYYYMMDDTHHMMSSZ.tar.gz",
                      "$(ls -t /var/backups/tarnwick/pre-restore-*.tar.gz | head -n 1 | xargs "
                      "basename)");
  auto r = inst.Run({"sh", "-c", script});
  ASSERT_EQ(r.status, 0) << script << r.out << r.err;
  EXPECT_EQ(base::ReadFile(inst.Etc("config.json")).value_or(""), config);
  EXPECT_FALSE(fs::exists(inst.Etc(".restore-crashed")));
  EXPECT_FALSE(fs::exists(inst.VarLib(".restore-crashed")));
  EXPECT_FALSE(fs::exists(inst.Path("/var/tmp/tarnwick-restore-crashed")));
  EXPECT_TRUE(inst.Active("tarnwick.service")) << base::Join(inst.SystemctlCalls(), "\n");
}

TEST(Guide, RemovalLeavesNginxWorking) {
  Installation inst;
  // The console's site as ui-cert installs it, with its certificate.
  auto site = inst.Run(
      {"sh", "-c",
       "set -e; mkdir -p /etc/tarnwick/tls /etc/nginx/conf.d\n"
       "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=console.example.com "
       "-keyout /etc/tarnwick/tls/privkey.pem -out /etc/tarnwick/tls/fullchain.pem 2>/dev/null\n"
       "sed -e s/__DOMAIN__/console.example.com/g -e s/__UPSTREAM__/127.0.0.1:8080/g "
       "packaging/client.nginx.tls.conf >/etc/nginx/conf.d/tarnwick.conf\n"
       "nginx -t"});
  ASSERT_EQ(site.status, 0) << site.out << site.err;

  const std::string script = guideBlock("Neither removes the console's nginx site");
  ASSERT_NE(script.find("/etc/nginx/conf.d/tarnwick.conf"), std::string::npos) << script;
  auto r = inst.Run({"sh", "-c", "set -e\n" + script + "nginx -t\n"});
  EXPECT_EQ(r.status, 0) << script << r.out << r.err;
  EXPECT_FALSE(fs::exists(inst.Path("/etc/nginx/conf.d/tarnwick.conf")));
  EXPECT_FALSE(fs::exists(inst.Etc("")));
}

}  // namespace
}  // namespace tarnwick::testing
