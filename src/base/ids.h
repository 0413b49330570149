// Identifiers and random values from the operating system's secure random source.
#pragma once

#include <string>
#include <string_view>

#include "src/base/time.h"

namespace tarnwick::base {

// `n` bytes from the kernel's secure random source (getrandom); aborts if it is unavailable,
// since nothing safe can be done without it.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal of `n` random bytes (2n digits).
std::string RandomHex(size_t n);
std::string HexEncode(std::string_view bytes);
// Control record ids: prefix + "-" + 24 lower-case hex digits from 12 random bytes.
std::string NewID(std::string_view prefix);
// Time ids: prefix + "-" + UTC "YYYYMMDDTHHMMSS.nnnnnnnnn".
std::string TimeID(std::string_view prefix, Time t);

}  // namespace tarnwick::base
