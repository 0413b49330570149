/*
 * Fills strings with kernel random bytes and turns them, or a time, into printable ids. Hex values
 * go through the aborting path, while new ids take the optional bytes and fall back on the clock.
 */
#include "src/base/ids.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tarnwick::base {

std::optional<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // One call may deliver fewer bytes than asked for, so each round requests only the rest; n = 0
  // makes no call and returns an empty string.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  auto out = TryRandomBytes(n);
  if (!out) std::abort();
  return std::move(*out);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High four bits first: byte 0x3A becomes "3a".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewIDFrom(std::string_view prefix, const std::optional<std::string>& random, Time now) {
  if (random) return std::string(prefix) + "-" + HexEncode(*random);
  return fmt::format("{}-{}", prefix, now.UnixNanos());
}

std::string NewID(std::string_view prefix) {
  return NewIDFrom(prefix, TryRandomBytes(12), Time::Now());
}

std::string TimeID(std::string_view prefix, Time t) {
  auto c = t.UTC();
  return fmt::format("{}-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}", prefix, c.year, c.month,
                     c.day, c.hour, c.minute, c.second, c.nsec);
}

}  // namespace tarnwick::base
