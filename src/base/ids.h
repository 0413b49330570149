// Identifiers and random values from the operating system's secure random source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/time.h"

namespace tarnwick::base {

// `n` bytes from the kernel's secure random source (getrandom), or nothing when it fails.
std::optional<std::string> TryRandomBytes(size_t n);
// The same for keys, tokens and secrets: aborts when the source fails, since nothing safe can
// be done without it.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal of `n` random bytes (2n digits).
std::string RandomHex(size_t n);
std::string HexEncode(std::string_view bytes);
// Control record ids: prefix + "-" + 24 lower-case hex digits from 12 random bytes. An id needs
// to be unique, not secret, so when the random source fails the id is prefix + "-" + the Unix
// time in nanoseconds as a decimal number instead of ending the process.
std::string NewID(std::string_view prefix);
// NewID with its two sources given: the random bytes (nothing when the source failed) and the
// current time.
std::string NewIDFrom(std::string_view prefix, const std::optional<std::string>& random, Time now);
// Time ids: prefix + "-" + UTC "YYYYMMDDTHHMMSS.nnnnnnnnn".
std::string TimeID(std::string_view prefix, Time t);

}  // namespace tarnwick::base
