// Floods from outside against the real server, with its threads counted in /proc: a flood of
// failed sign-ins from 1,000 connections on 4 loopback addresses, and audited POSTs on a disk
// whose every flush is slow, each keep the server under its ceiling of threads (the threads it
// idles with, which include its pools, and the few extra threads its loops may get) while a
// signed-in client is answered beside them, and leave nothing behind: the threads go back to the
// idle figure once the flood has passed. A failed sign-in reads the same for an e-mail with an
// account and one without, up to the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/identity/password.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "the flood test administrator's password";
constexpr char kEmail[] = "admin@example.com";

// The threads of `pid` once they are back to `idle`, or after a minute.
int ThreadsOnceBackTo(pid_t pid, int idle) {
  int now = ThreadsOf(pid);
  for (int i = 0; i < 600 && now > idle; ++i) {
    std::this_thread::sleep_for(100ms);
    now = ThreadsOf(pid);
  }
  return now;
}

std::string LoginBody(const std::string& email, const std::string& password) {
  return std::string(R"({"email":")") + email + R"(","password":")" + password + "\"}";
}

// A server whose administrator (e-mail kEmail) has the password kPassword and the API key of
// kAdministratorKey.
void Prepare(ServerFixture& f) {
  identity::State seed = AdministratorState("example.com");
  const identity::StoredPassword stored = identity::newStoredPassword(kPassword);
  seed.identities[0].password_salt = stored.salt;
  seed.identities[0].password_hash = stored.hash;
  ASSERT_TRUE(WriteIdentityState(f, seed));
}

std::string SessionCookie(int port) {
  auto a = Fetch(port, "POST", "/api/session/login", {"Content-Type: application/json"},
                 LoginBody(kEmail, kPassword));
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind("tarnwick_session=", 0) == 0)
      return "Cookie: " + it->second.substr(0, it->second.find(';'));
  ADD_FAILURE() << "sign-in: " << a.status << " " << a.body;
  return "";
}

struct FloodOutcome {
  int peak_threads = 0;
  int signed_in_answers = 0;  // 200s of the signed-in client during the flood
  int signed_in_failures = 0;
  bench::Figures flood;
  uint64_t busy = 0;
};

// `conns` connections from `sources` loopback addresses send `request` back to back for
// `seconds`, while the threads are sampled and a signed-in client asks GET /api/session/whoami
// one request after another.
FloodOutcome Flood(ServerFixture& f, const std::string& cookie, int conns, int sources,
                   const std::string& request, double seconds) {
  FloodOutcome out;
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      out.peak_threads = std::max(out.peak_threads, ThreadsOf(f.child()->pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread flooder([&] {
    out.flood = bench::RunLoad(static_cast<uint16_t>(f.port()), conns, seconds, request, sources,
                               4096, &out.busy);
    flooding = false;
  });
  while (flooding) {
    auto a = Fetch(f.port(), "GET", "/api/session/whoami", {cookie}, "", "127.0.9.1");
    if (a.status == 200)
      ++out.signed_in_answers;
    else
      ++out.signed_in_failures;
  }
  flooder.join();
  sampler.join();
  return out;
}

TEST(Flood, FailedSignInsFromAThousandConnectionsStayUnderTheCeilingAndLeaveNothing) {
  ASSERT_GE(RaiseDescriptorLimit(), 4096u);
  ServerFixture f;
  Prepare(f);
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  const std::string cookie = SessionCookie(f.port());
  ASSERT_FALSE(cookie.empty());
  const int idle = SettledThreadsOf(f.child()->pid());
  const int ceiling = idle + static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  const std::string body = LoginBody("nobody@example.org", "wrong password");
  const std::string request =
      "POST /api/session/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  FloodOutcome o = Flood(f, cookie, 1000, 4, request, 6);
  EXPECT_LE(o.peak_threads, ceiling) << "idle " << idle;
  EXPECT_GT(o.signed_in_answers, 0);
  EXPECT_EQ(o.signed_in_failures, 0);
  EXPECT_GT(o.flood.answers, 0u) << "the flood got answers";

  // Nothing is left once it has passed.
  EXPECT_LE(ThreadsOnceBackTo(f.child()->pid(), idle), idle);
  EXPECT_EQ(Fetch(f.port(), "GET", "/api/session/whoami", {cookie}).status, 200);
}

TEST(Flood, AuditedPostsOnASlowDiskStayUnderTheCeiling) {
  ASSERT_GE(RaiseDescriptorLimit(), 4096u);
  ServerFixture f;
  Prepare(f);
  f.UseSlowDisk(30ms);
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  const std::string cookie = SessionCookie(f.port());
  ASSERT_FALSE(cookie.empty());
  const int idle = SettledThreadsOf(f.child()->pid());
  const int ceiling = idle + static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  const std::string body =
      R"({"name":"Example Ltd","country":"GB","master_domains":["example.com"]})";
  const std::string request =
      "POST /api/admin/organisation-profile HTTP/1.1\r\nHost: t\r\n" +
      std::string(kAdministratorKey) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  FloodOutcome o = Flood(f, cookie, 256, 2, request, 6);
  EXPECT_LE(o.peak_threads, ceiling) << "idle " << idle;
  EXPECT_GT(o.signed_in_answers, 0);
  EXPECT_EQ(o.signed_in_failures, 0);
  // Each change waits for the slow disk, and they queue behind one another: most of the
  // flood's connections are still waiting for their first answer when it ends.
  EXPECT_GT(o.flood.answers, 0u) << "some of the changes were saved";
  EXPECT_LE(ThreadsOnceBackTo(f.child()->pid(), idle), idle);
}

// The same answers, one after another, for an e-mail that has an account and one that has none:
// "invalid credentials" up to the threshold, then the lock.
TEST(Flood, FailedSignInsReadTheSameWhetherOrNotTheEmailHasAnAccount) {
  ServerFixture f;
  Prepare(f);
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  auto answers = [&](const std::string& email) {
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i) {
      auto a = Fetch(f.port(), "POST", "/api/session/login", {"Content-Type: application/json"},
                     LoginBody(email, "not the password"));
      got.push_back(std::to_string(a.status) + " " + StringMember(AnswerJSON(a), "message"));
    }
    return got;
  };
  const auto known = answers(kEmail);
  const auto unknown = answers("nobody@example.com");
  EXPECT_EQ(known, unknown);
  ASSERT_EQ(known.size(), 7u);
  EXPECT_EQ(known.front(), "401 invalid credentials");
  EXPECT_EQ(known.back(), "401 account temporarily locked after repeated sign-in failures");
}

}  // namespace
}  // namespace tarnwick::testing
