// scripts/run serves a private installation with no service manager: a settings save in the
// console ends the server, and the script starts it again, as the service unit does, with the
// saved settings.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {
namespace {

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RunScript, SettingsSaveRestartsTheServer) {
  TempDir local;
  const int port = FreePort();
  Child run({std::string(TARNWICK_SOURCE_DIR) + "/scripts/run"},
            {{"TARNWICK_BUILD", TARNWICK_BINARY_DIR},
             {"TARNWICK_LOCAL", local.path()},
             {"TARNWICK_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  auto line = run.WaitForLine("First-run setup (link valid until ", std::chrono::seconds(60));
  ASSERT_TRUE(line) << run.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("/setup/([A-Za-z0-9_-]+)$"))) << *line;
  const std::string token = m[1];
  ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(60))) << run.Output();

  // The first administrator through the setup link, signed in by the answer's cookie.
  ASSERT_EQ(Fetch(port, "GET", "/setup/" + token).status, 303) << run.Output();
  auto created = Fetch(port, "POST", "/api/setup/admin",
                       {"Cookie: tarnwick_bootstrap=" + token, "Content-Type: application/json"},
                       R"({"organisation":"Example Ltd","name":"Ada","email":"ada@example.com",)"
                       R"("password":"a first password of some length","accept_eula":true})");
  ASSERT_LT(created.status, 300) << created.body;
  const std::string set = created.header("set-cookie");
  ASSERT_TRUE(base::HasPrefix(set, "tarnwick_session=")) << set;
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

  auto saved = Fetch(port, "POST", "/api/admin/identity-settings",
                     {cookie, "Content-Type: application/json"},
                     R"({"ldap":{"enabled":false},"oidc":{"enabled":false}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("\"restarting\":true"), std::string::npos) << saved.body;

  // The server ends for the restart and the script starts it again.
  bool restarted = false;
  for (int i = 0; i < 300 && !restarted; ++i) {
    restarted = count(run.Output(), "vendor API listening on") >= 2;
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(restarted) << run.Output();
  EXPECT_NE(run.Output().find("tarnwick-server ended with status 1; starting it again"),
            std::string::npos)
      << run.Output();
  ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(30))) << run.Output();
  auto who = Fetch(port, "GET", "/api/session/whoami", {cookie});
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_TRUE(run.Running());
}

}  // namespace
}  // namespace tarnwick::testing
