// The pages and images that the server sends from memory, embedded at build time.
#pragma once

#include <string_view>

namespace tarnwick::web {

// The administration console page (web/console.html).
extern const std::string_view kConsolePage;
// The vendor portal page (web/vendor.html).
extern const std::string_view kVendorPage;
// The product mark (packaging/platform-mark.svg).
extern const std::string_view kPlatformMark;

}  // namespace tarnwick::web
