/*
 * Turns text into fixed-size address and network values, and answers yes-or-no questions about
 * addresses, DNS names and URLs. Single addresses and CIDR networks share one raw parser; only
 * single addresses then have their IPv4-mapped form folded to IPv4. Membership tests compare the
 * family first and then the prefix bits. Malformed input gives an empty optional or false, and the
 * functions keep no state between calls.
 */
#include "src/base/netaddr.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cstring>

#include "src/base/strings.h"

namespace tarnwick::base {

namespace {

// Parses without turning IPv4-mapped IPv6 into IPv4 (networks keep the family of their text).
std::optional<IPAddress> parseRaw(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view doesn't promise, hence the copy.
  std::string s(text);
  IPAddress ip;
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

bool isMapped(const IPAddress& ip) {
  if (ip.v4) return false;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

IPAddress unmap(IPAddress ip) {
  if (!isMapped(ip)) return ip;
  IPAddress out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), ip.bytes.data() + 12, 4);
  return out;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  auto ip = parseRaw(text);
  if (!ip) return std::nullopt;
  return unmap(*ip);
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseRaw(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most three digits get here, so n stays at or below 999 and cannot overflow before the
    // range check.
    n = n * 10 + (c - '0');
  }
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
  return IPNetwork{*ip, n};
}

bool IPNetwork::Contains(const IPAddress& ip) const {
  if (ip.v4 != base.v4) return false;
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), full) != 0) return false;
  // Besides saving work, this keeps a /128 from reading bytes[16], past the end of the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

bool inCIDRs(const IPAddress& ip, const std::vector<std::string>& cidrs) {
  for (const auto& text : cidrs) {
    auto net = IPNetwork::Parse(base::TrimSpace(text));
    if (net && net->Contains(ip)) return true;
  }
  return false;
}

std::string normalizeDNSName(std::string_view name) {
  std::string_view t = TrimSpace(name);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return ToLower(t);
}

bool withinMasterDomain(std::string_view name, const std::vector<std::string>& master_domains) {
  const std::string n = normalizeDNSName(name);
  for (const auto& d : master_domains) {
    const std::string domain = normalizeDNSName(d);
    if (n == domain) return true;
    // The added dot keeps the match on a label boundary: "a.corp.test" lies within "corp.test",
    // "evilcorp.test" does not.
    if (n.size() > domain.size() && HasSuffix(n, "." + domain)) return true;
  }
  return false;
}

bool urlAllowed(std::string_view text, std::initializer_list<std::string_view> schemes,
                bool loopback_http) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const std::string_view scheme(parsed->scheme().data(), parsed->scheme().size());
  // A listed scheme passes with whatever host the URL names; the checks below serve only the
  // loopback exception.
  for (std::string_view s : schemes)
    if (EqualFold(scheme, s)) return true;
  if (!loopback_http || !EqualFold(scheme, "http") || !parsed->has_authority()) return false;
  // The host is taken from the text itself: Boost.URL 1.81 reads "http://127.0.0.1.evil.net/"
  // as host 127.0.0.1 with the path ".evil.net/", so its own host cannot be trusted here.
  std::string_view rest = text.substr(scheme.size());
  if (!HasPrefix(rest, "://")) return false;
  rest.remove_prefix(3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // This also refuses "[::1]", whose last colon leaves "1]" as the port.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || EqualFold(host, "localhost");
}

}  // namespace tarnwick::base
