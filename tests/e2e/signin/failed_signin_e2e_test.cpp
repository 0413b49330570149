// A failed sign-in promises its caller nothing, so it never waits for the disk: its failure count
// and access event are written in the background, within about a second of the answer. The real
// server, killed (SIGKILL) once they are there, leaves them in its state files, and the server
// started again on those files counts on from there and shows the event.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/identity/journal.h"
#include "src/identity/password.h"
#include "src/identity/sign_in.h"
#include "src/identity/state.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "the administrator's password";
constexpr char kEmail[] = "admin@example.com";

HTTPAnswer signIn(int port, const std::string& password) {
  return Fetch(port, "POST", "/api/session/login", {"Content-Type: application/json"},
               std::string(R"({"email":")") + kEmail + R"(","password":")" + password + "\"}");
}

const identity::Identity* administrator(const identity::State& s) {
  for (const auto& who : s.identities)
    if (who.id == "ident-admin") return &who;
  return nullptr;
}

TEST(FailedSignIn, TheCountAndTheEventReachTheDiskInTheBackgroundAndSurviveAKill) {
  ServerFixture f;
  identity::State seed = AdministratorState("example.com");
  const identity::StoredPassword stored = identity::newStoredPassword(kPassword);
  seed.identities[0].password_salt = stored.salt;
  seed.identities[0].password_hash = stored.hash;
  ASSERT_TRUE(WriteIdentityState(f, seed));
  ASSERT_TRUE(f.Start()) << f.child()->Output();

  auto failed = signIn(f.port(), "not the password at all");
  ASSERT_EQ(failed.status, 401) << failed.body;
  // The background writer carries both to the journal beside the state file.
  for (int i = 0; i < 600; ++i) {
    auto now = identity::ReadStateFiles(f.VarLib("identity-state.json"));
    if (now && !now->access_events.empty() && administrator(*now) &&
        administrator(*now)->failed_login_count == 1)
      break;
    std::this_thread::sleep_for(100ms);
  }
  f.child()->Kill(SIGKILL);
  ASSERT_EQ(f.child()->Wait(30s), 128 + SIGKILL) << f.child()->Output();

  // What the killed server left.
  auto left = identity::ReadStateFiles(f.VarLib("identity-state.json"));
  ASSERT_TRUE(left) << left.error().text();
  ASSERT_NE(administrator(*left), nullptr);
  EXPECT_EQ(administrator(*left)->failed_login_count, 1);
  ASSERT_EQ(left->access_events.size(), 1u);
  EXPECT_EQ(left->access_events[0].email, kEmail);
  EXPECT_EQ(left->access_events[0].event, "administrator.login");
  EXPECT_EQ(left->access_events[0].outcome, "failed");
  EXPECT_EQ(left->access_events[0].source_ip, "127.0.0.1");

  // The server started on it shows the event and counts on from the failure it kept: the
  // threshold is reached one failure sooner than on a fresh count.
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  auto activity = Fetch(f.port(), "GET", "/api/admin/activity?outcome=failed", {kAdministratorKey});
  ASSERT_EQ(activity.status, 200) << activity.body;
  auto listed = base::json::Parse(activity.body);
  ASSERT_TRUE(listed) << activity.body;
  const auto& events = listed->at("access_events").as_array();
  ASSERT_EQ(events.size(), 1u) << activity.body;
  EXPECT_EQ(events[0].at("id").as_string(), left->access_events[0].id);
  EXPECT_EQ(events[0].at("email").as_string(), kEmail);

  for (int64_t i = 1; i < identity::kLoginFailureThreshold; ++i)
    EXPECT_EQ(signIn(f.port(), "not the password at all").status, 401);
  auto refused = signIn(f.port(), kPassword);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"code\":\"unauthorized\",\"message\":\"account temporarily locked after repeated "
            "sign-in failures\"}\n");
  f.Stop();
}

}  // namespace
}  // namespace tarnwick::testing
