// Connection pressure on the real server: one address floods it with more connections than the
// server's whole limit (idle keep-alive connections that made one request each, and connections
// that never send one), and another client, from another loopback address, still gets its
// health answer and its signed-in GET.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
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

std::unique_ptr<Held> connectTo(int port) {
  auto h = std::make_unique<Held>();
  h->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

TEST(ConnectionPressure, OneAddressCannotTakeTheServer) {
  // Room for the flood's descriptors (the server inherits the limit too).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 9000u);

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

}  // namespace
}  // namespace tarnwick::testing
