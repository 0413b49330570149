// Connection pressure on the real server: one address floods it with more connections than the
// server's whole limit (idle keep-alive connections that made one request each, and connections
// that never send one), and another client, from another loopback address, still gets its
// health answer and its signed-in GET; many addresses fill the limit with connections that send
// nothing, and other clients are still served; and dripping large bodies of unknown callers
// hold no large-body slot while an administrator's large request is read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "src/identity/store.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

// A connection from 127.0.0.1 that stays open until the test ends.
struct Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// A connection to the server, from `from` when given (another loopback address).
std::unique_ptr<Held> connectTo(int port, const char* from = nullptr) {
  auto h = std::make_unique<Held>();
  h->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(h->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(h->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  return h;
}

// One request on the connection, its answer read; the connection stays kept alive.
bool requestOnce(Held& h) {
  static constexpr char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  if (::send(h.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) <= 0) return false;
  std::string got;
  char buf[1024];
  while (got.find("{\"status\":\"ok\"}\n") == std::string::npos) {
    ssize_t n = ::recv(h.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Whether the server has closed the connection (after whatever it sent).
bool ClosedByServer(Held& h) {
  char buf[4096];
  for (int waits = 0; waits < 6;) {
    ssize_t n = ::recv(h.fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ++waits;
        continue;
      }
      return errno == ECONNRESET;
    }
  }
  return false;
}

// The head of the next answer on the connection ("" when none came), its status line first.
std::string ReadHead(Held& h) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(h.fd, &c, 1, 0) != 1) return {};
    got.push_back(c);
  }
  return got;
}

TEST(ConnectionPressure, OneAddressCannotTakeTheServer) {
  // Room for a flood's descriptors (the server inherits the limit too).
  ASSERT_GE(RaiseDescriptorLimit(), 9000u);

  ServerFixture server;
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  std::string cookie;
  {
    auto store = identity::Store::OpenStore(server.VarLib("identity-state.json"));
    ASSERT_TRUE(store);
    auto session = (*store)->CreateSession("ident-admin", std::chrono::hours(1), base::Time::Now());
    ASSERT_TRUE(session);
    cookie = "Cookie: tarnwick_session=" + session->token;
  }
  ASSERT_TRUE(server.Start()) << server.child()->Output();

  // More than the server's 4096 connections from 127.0.0.1: a thousand that made a request and
  // stay idle, the rest silent.
  std::vector<std::unique_ptr<Held>> flood;
  int idle = 0;
  for (int i = 0; i < 4300; ++i) {
    auto h = connectTo(server.port());
    if (!h) continue;
    if (i < 1000 && requestOnce(*h)) ++idle;
    flood.push_back(std::move(h));
  }
  EXPECT_GT(idle, 0);

  // Another client, from 127.0.0.2, is served: the health answer and a signed-in GET.
  for (int round = 0; round < 3; ++round) {
    auto health = Fetch(server.port(), "GET", "/healthz", {}, "", "127.0.0.2");
    EXPECT_EQ(health.status, 200) << round;
    auto who = Fetch(server.port(), "GET", "/api/session/whoami", {cookie}, "", "127.0.0.2");
    EXPECT_EQ(who.status, 200) << round << who.body;
    EXPECT_EQ(StringMember(AnswerJSON(who), "source_ip"), "127.0.0.2") << who.body;
  }
  flood.clear();
}

// Twenty addresses open 250 connections each that never send anything, more than the server's
// 4,096: the silent connections give way, the oldest first, and another client is served.
TEST(ConnectionPressure, SilentConnectionsGiveWayToClientsWithWork) {
  // Room for a flood's descriptors (the server inherits the limit too).
  ASSERT_GE(RaiseDescriptorLimit(), 9000u);
  ServerFixture server;
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  ASSERT_TRUE(server.Start()) << server.child()->Output();

  std::vector<std::unique_ptr<Held>> flood;
  for (int a = 1; a <= 20; ++a) {
    const std::string from = "127.0.1." + std::to_string(a);
    for (int i = 0; i < 250; ++i)
      if (auto h = connectTo(server.port(), from.c_str())) flood.push_back(std::move(h));
  }
  ASSERT_GT(flood.size(), 4096u);

  for (int round = 0; round < 3; ++round) {
    auto health = Fetch(server.port(), "GET", "/healthz", {}, "", "127.0.0.2");
    EXPECT_EQ(health.status, 200) << round;
    auto who =
        Fetch(server.port(), "GET", "/api/session/whoami", {kAdministratorKey}, "", "127.0.0.2");
    EXPECT_EQ(who.status, 200) << round << who.body;
  }
  EXPECT_TRUE(ClosedByServer(*flood.front()));
  flood.clear();
}

// Sixteen connections without credentials declare 100 kB bodies, ask to continue and drip their
// bodies, on the sign-in route (which takes 64 KiB) and on the bulk route (which takes more, but
// only from a known caller). None of them is given a large-body slot: each is answered at once,
// and an administrator's 70 kB bulk request is read and answered beside them.
TEST(ConnectionPressure, LargeBodiesOfUnknownCallersDoNotHoldUpAnAdministrator) {
  ServerFixture server;
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  ASSERT_TRUE(server.Start()) << server.child()->Output();

  const std::string bulk = "{\"mode\":\"preview\",\"operation\":\"none\",\"tags\":[\"" +
                           std::string(70000, 't') + "\"]}";
  for (const char* route : {"/api/session/login", "/api/admin/bulk-certificates"}) {
    SCOPED_TRACE(route);
    std::vector<std::unique_ptr<Held>> drip;
    for (int i = 0; i < 16; ++i) {
      auto h = connectTo(server.port(), "127.0.0.2");
      ASSERT_TRUE(h);
      const std::string head = std::string("POST ") + route +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n";
      ASSERT_GT(::send(h->fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
      drip.push_back(std::move(h));
    }
    // Each is answered without being asked for its body; one that was asked drips a little and
    // keeps its slot.
    std::vector<Held*> held;
    for (auto& h : drip) {
      const std::string answer = ReadHead(*h);
      ASSERT_FALSE(answer.empty());
      if (answer.starts_with("HTTP/1.1 100 ")) {
        held.push_back(h.get());
        base::Discard(::send(h->fd, "{\"e", 3, MSG_NOSIGNAL),
                      "a drip of the body that was asked for; the test counts the bodies asked");
      } else {
        EXPECT_GE(std::atoi(answer.c_str() + 9), 400) << answer;
      }
    }
    EXPECT_TRUE(held.empty()) << held.size() << " bodies were given a slot";

    auto admin = Fetch(server.port(), "POST", "/api/admin/bulk-certificates",
                       {kAdministratorKey, "Content-Type: application/json"}, bulk);
    EXPECT_EQ(admin.status, 400) << admin.body;
    EXPECT_EQ(StringMember(AnswerJSON(admin), "code"), "invalid_operation") << admin.body;
    // The administrator was answered while the dripping bodies still had theirs to come.
    for (Held* h : held) {
      char c;
      EXPECT_EQ(::recv(h->fd, &c, 1, MSG_DONTWAIT), -1);
    }
  }
}

// An operator declares 120,000-byte bodies, asks to continue and drips them: to a route that takes
// large bodies only from administrators it is answered at once without a slot, and to the bulk
// route, which admits operators, its 32 bodies from 8 addresses take only its own share of the
// slots, so an administrator's 70 kB bulk request is still asked for its body and answered.
TEST(ConnectionPressure, AnOperatorsLargeBodiesTakeOnlyItsShareOfTheSlots) {
  ServerFixture server;
  identity::State seed = AdministratorState("example.test");
  seed.identities.push_back({.id = "ident-op",
                             .organisation_id = "org-1",
                             .email = "op@example.test",
                             .role = "operator",
                             .key_id = "kop",
                             .key_sha256 = identity::HashAPIKey("op-secret"),
                             .enabled = true});
  ASSERT_TRUE(WriteIdentityState(server, seed));
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  auto declare = [&](const char* route, const char* key, const char* from) {
    auto h = connectTo(server.port(), from);
    if (!h) return h;
    const std::string head = std::string("POST ") + route +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                             "\r\nContent-Type: application/json\r\n"
                             "Content-Length: 120000\r\nExpect: 100-continue\r\n\r\n";
    if (::send(h->fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return decltype(h)();
    return h;
  };

  // The settings route reads large bodies of administrators only.
  auto settings = declare("/api/admin/settings", "kop.op-secret", "127.0.0.2");
  ASSERT_TRUE(settings);
  const std::string refused = ReadHead(*settings);
  ASSERT_FALSE(refused.empty());
  EXPECT_GE(std::atoi(refused.c_str() + 9), 400) << refused;

  std::vector<std::unique_ptr<Held>> drip;
  for (int i = 0; i < 32; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 8);
    auto h = declare("/api/admin/bulk-certificates", "kop.op-secret", from.c_str());
    ASSERT_TRUE(h);
    drip.push_back(std::move(h));
  }
  // The first few are asked for their bodies and drip a little; the others wait for a slot.
  std::vector<Held*> asked;
  for (auto& h : drip) {
    timeval quick{0, 300000};
    ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    char buf[256];
    const ssize_t n = ::recv(h->fd, buf, sizeof buf, 0);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 100 ")) {
      asked.push_back(h.get());
      base::Discard(::send(h->fd, "{\"m", 3, MSG_NOSIGNAL),
                    "a drip of the body that was asked for; the test counts the bodies asked");
    }
  }
  EXPECT_LE(asked.size(), 4u) << "one caller holds at most its share of the slots";

  const std::string bulk = "{\"mode\":\"preview\",\"operation\":\"none\",\"tags\":[\"" +
                           std::string(70000, 't') + "\"]}";
  auto admin = Fetch(server.port(), "POST", "/api/admin/bulk-certificates",
                     {kAdministratorKey, "Content-Type: application/json"}, bulk, "127.0.2.1");
  EXPECT_EQ(admin.status, 400) << admin.body;
  EXPECT_EQ(StringMember(AnswerJSON(admin), "code"), "invalid_operation") << admin.body;
  // The administrator was answered while the operator's bodies still had theirs to come.
  for (Held* h : asked) {
    char c;
    EXPECT_EQ(::recv(h->fd, &c, 1, MSG_DONTWAIT), -1);
  }
}

}  // namespace
}  // namespace tarnwick::testing
