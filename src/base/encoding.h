// Base64 in the four forms the system meets: the standard and the URL alphabet, each padded or
// unpadded (Go's StdEncoding, RawStdEncoding, URLEncoding, RawURLEncoding).
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace tarnwick::base {

enum class Base64Form {
  kStd,     // "+/", padded with "="
  kRawStd,  // "+/", no padding
  kURL,     // "-_", padded with "="
  kRawURL,  // "-_", no padding
};

std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStd);

// Decodes `text` in `form`. With `skip_space`, spaces, tabs, CR and LF anywhere are ignored (PEM
// bodies, LDIF, line-wrapped API answers). A padded form requires the padding; an unpadded form
// refuses it. Errors (kind kInvalid): "illegal base64 data at input byte N", N counting every
// byte of `text`.
Result<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::kStd,
                                 bool skip_space = false);

}  // namespace tarnwick::base
