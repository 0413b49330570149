// IP addresses and CIDR networks, as the client-address rule, vendor source networks and the
// administration tool read them; DNS names as organisation master domains compare them; and the
// schemes and loopback hosts that configured URLs are held to.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// An IPv4 or IPv6 address. IPv4 addresses are always kept in their 4-byte form, whether they
// arrived as a dotted quad or as an IPv4-mapped IPv6 address.
struct IPAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four bytes

  // Parses a bare address (no port, no zone, no brackets); nothing for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  // "192.0.2.1", or the canonical IPv6 text ("2001:db8::1").
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// A CIDR network such as "10.0.0.0/8" or "2001:db8::/32". Host bits are allowed in the text and
// ignored, as the network is compared by its prefix only.
struct IPNetwork {
  IPAddress base;
  int prefix = 0;

  static std::optional<IPNetwork> Parse(std::string_view text);
  bool Contains(const IPAddress& ip) const;
};

// Whether any of the networks (each trimmed; unparsable ones skipped) contains `ip`.
bool inCIDRs(const IPAddress& ip, const std::vector<std::string>& cidrs);

// The normalised form of a DNS name: trimmed, one trailing "." removed, lower-cased.
std::string normalizeDNSName(std::string_view name);

// Whether `name` lies at or below one of `master_domains` (both compared in their normalised
// form). Only the text is compared: "*.corp.test" lies within "corp.test".
bool withinMasterDomain(std::string_view name, const std::vector<std::string>& master_domains);

// Whether `text` is an absolute URL with one of `schemes` (any letter case); `loopback_http` also
// admits plain HTTP to 127.0.0.1 or localhost, judged by the host itself (never by a text prefix,
// which would let "http://localhost.example.net" or "http://localhost@elsewhere" through).
bool urlAllowed(std::string_view text, std::initializer_list<std::string_view> schemes,
                bool loopback_http);

}  // namespace tarnwick::base
