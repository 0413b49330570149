/*
 * Checks how a client address is worked out from the peer address and the X-Forwarded-For lines,
 * and how CIDR text is parsed and matched. Requests are built in memory, so no socket is opened. A
 * table drives ClientIP through results and errors, a second test covers the text form that falls
 * back where ClientIP fails, and the last calls the network helpers directly.
 */
#include "src/httpapi/security.h"

#include <gtest/gtest.h>

namespace tarnwick::httpapi {
namespace {

using base::http::Headers;
using base::http::Request;

// Each element of xff becomes its own header line, so a comma inside one element tests splitting
// and two elements test reading across lines.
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
  // ClientIP rejects this same header in the table above; here the peer address is used instead.
  EXPECT_EQ(requestSourceIP(proxied, trusted), "10.1.1.1");
  auto good = from("10.1.1.1", {"198.51.100.1"});
  EXPECT_EQ(requestSourceIP(good, trusted), "198.51.100.1");
  auto odd = from("weird", {});
  EXPECT_EQ(requestSourceIP(odd, trusted), "weird");
}

TEST(Networks, ParseAndContain) {
  // Dereferences the parse result unchecked, so pass only valid literals.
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
