#include "src/httpapi/security.h"

#include <gtest/gtest.h>

#include "src/identity/store.h"

namespace tarnwick::httpapi {
namespace {

using base::http::Headers;
using base::http::Request;

identity::Identity keyed(std::string id, std::string key_id, std::string secret, bool enabled) {
  identity::Identity who;
  who.id = std::move(id);
  who.key_id = std::move(key_id);
  who.key_sha256 = identity::HashAPIKey(secret);
  who.enabled = enabled;
  return who;
}

TEST(Authenticate, RefusesMalformedHeaders) {
  std::vector<identity::Identity> ids = {keyed("a", "k1", "s3cret", true)};
  struct Case {
    std::string header, want;
  } cases[] = {
      {"", "bearer token required"},
      {"Bearerk1.s3cret", "bearer token required"},
      {"bearer k1.s3cret", "bearer token required"},
      {"Basic azE6czNjcmV0", "bearer token required"},
      {"Bearer k1s3cret", "invalid API key"},
      {"Bearer .s3cret", "invalid API key"},
      {"Bearer k1.", "invalid API key"},
      {"Bearer k1.wrong", "invalid API key"},
      {"Bearer K1.s3cret", "invalid API key"},
  };
  for (const auto& c : cases) {
    auto got = Authenticate(c.header, ids);
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().text(), c.want) << c.header;
  }
}

TEST(Authenticate, MatchesEnabledKeysInOrder) {
  std::vector<identity::Identity> ids = {
      keyed("disabled", "k1", "a.b.c", false),
      keyed("other-secret", "k1", "zzz", true),
      keyed("first", "k1", "a.b.c", true),
      keyed("second", "k1", "a.b.c", true),
  };
  // White space around the token is ignored; a secret with dots is hashed whole.
  auto got = Authenticate("Bearer   k1.a.b.c  ", ids);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "first");
  ids[2].enabled = false;
  ids[3].enabled = false;
  EXPECT_FALSE(Authenticate("Bearer k1.a.b.c", ids));
  // A stored digest of another length never matches.
  ids = {keyed("short", "k1", "x", true)};
  ids[0].key_sha256 = ids[0].key_sha256.substr(0, 10);
  EXPECT_FALSE(Authenticate("Bearer k1.x", ids));
}

Request from(std::string peer, std::vector<std::string> xff = {}) {
  Headers h;
  for (auto& v : xff) h.Add("X-Forwarded-For", v);
  Request r("GET", "/", h);
  r.SetRemote(std::move(peer), 40000);
  return r;
}

TEST(ClientIP, WalksForwardedForFromTheRight) {
  const std::vector<std::string> trusted = {"not a network", " 10.0.0.0/8 ", "fd00::/8"};
  struct Case {
    std::string peer;
    std::vector<std::string> xff;
    std::vector<std::string> cidrs;
    std::string want;  // "!" + error text for a failure
  } cases[] = {
      {"192.0.2.7", {"198.51.100.1"}, {}, "192.0.2.7"},       // nothing trusted
      {"192.0.2.7", {"198.51.100.1"}, trusted, "192.0.2.7"},  // peer not trusted
      {"10.1.1.1", {}, trusted, "10.1.1.1"},                  // no header
      {"10.1.1.1", {" , "}, trusted, "10.1.1.1"},             // no entry
      {"10.1.1.1", {"203.0.113.5, 198.51.100.1"}, trusted, "198.51.100.1"},
      {"10.1.1.1", {"203.0.113.5, 10.2.2.2"}, trusted, "203.0.113.5"},
      {"10.1.1.1", {"203.0.113.5", "10.2.2.2"}, trusted, "203.0.113.5"},  // two header lines
      {"10.1.1.1", {"10.9.9.9, 10.2.2.2"}, trusted, "10.9.9.9"},          // all trusted
      {"10.1.1.1", {"spoof, 198.51.100.1"}, trusted, "198.51.100.1"},     // never reached
      {"10.1.1.1", {"198.51.100.1:443"}, trusted, "!invalid forwarded client address"},
      {"10.1.1.1", {"fe80::1%eth0"}, trusted, "!invalid forwarded client address"},
      {"fd00::1", {"2001:db8::5"}, trusted, "2001:db8::5"},
      {"::ffff:10.1.1.1", {"::ffff:198.51.100.9"}, trusted, "198.51.100.9"},
      {"", {}, trusted, "!invalid remote address"},
      {"not-an-ip", {}, trusted, "!invalid remote address"},
  };
  for (const auto& c : cases) {
    auto req = from(c.peer, c.xff);
    auto got = ClientIP(req, c.cidrs);
    std::string text = got ? got->String() : "!" + got.error().text();
    EXPECT_EQ(text, c.want) << c.peer << " " << (c.xff.empty() ? "" : c.xff[0]);
  }
}

TEST(ClientIP, SourceTextNeverFails) {
  const std::vector<std::string> trusted = {"10.0.0.0/8"};
  auto proxied = from("10.1.1.1", {"198.51.100.1:443"});
  EXPECT_EQ(requestSourceIP(proxied, trusted), "10.1.1.1");
  auto good = from("10.1.1.1", {"198.51.100.1"});
  EXPECT_EQ(requestSourceIP(good, trusted), "198.51.100.1");
  auto odd = from("weird", {});
  EXPECT_EQ(requestSourceIP(odd, trusted), "weird");
}

TEST(Networks, ParseAndContain) {
  auto ip = [](std::string_view s) { return *IPAddress::Parse(s); };
  EXPECT_TRUE(inCIDRs(ip("192.0.2.200"), {"192.0.2.0/24"}));
  EXPECT_TRUE(inCIDRs(ip("192.0.2.200"), {"192.0.2.77/24"}));  // host bits ignored
  EXPECT_FALSE(inCIDRs(ip("192.0.3.1"), {"192.0.2.0/24"}));
  EXPECT_TRUE(inCIDRs(ip("::ffff:192.0.2.1"), {"192.0.2.0/24"}));
  EXPECT_FALSE(inCIDRs(ip("192.0.2.1"), {"::/0"}));  // families never mix
  EXPECT_TRUE(inCIDRs(ip("2001:db8::1"), {"2001:db8::/32"}));
  EXPECT_TRUE(inCIDRs(ip("8.8.8.8"), {"0.0.0.0/0"}));
  EXPECT_FALSE(inCIDRs(ip("8.8.8.8"), {}));
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0/8", "/8",
                               "10.0.0.0/", "2001:db8::/129", "10.0.0.0/8x", "010.0.0.0/8"})
    EXPECT_FALSE(IPNetwork::Parse(bad).has_value()) << bad;
  EXPECT_EQ(ip("2001:0db8:0000::0001").String(), "2001:db8::1");
}

}  // namespace
}  // namespace tarnwick::httpapi
