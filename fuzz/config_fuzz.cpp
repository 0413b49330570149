// The configuration loader must refuse or accept any text without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tarnwick::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r)
    tarnwick::base::Discard(
        r->config.VendorListen(),
        "only a crash on an accepted configuration matters; the address is not checked");
  return 0;
}
