// The standard reason phrases of HTTP status codes (RFC 9110), shared by the client and the
// server's audit records.
#pragma once

#include <string_view>

namespace tarnwick::base::http {

// The reason phrase of `status` ("Not Found"), or empty for a code RFC 9110 does not name.
std::string_view StatusText(int status);

}  // namespace tarnwick::base::http
