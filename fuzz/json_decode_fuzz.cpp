// Strict record decoding of arbitrary bytes must fail cleanly or round-trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json.h"

namespace {
struct Leaf {
  std::string name;
  int64_t n = 0;
  uint32_t u = 0;
  double d = 0;
  bool b = false;
};
TW_JSON(Leaf, TW_M(name), TW_MO(n), TW_M(u), TW_M(d), TW_M(b));
struct Doc {
  std::vector<Leaf> items;
  std::map<std::string, std::string> meta;
  tarnwick::base::Time at;
  std::optional<Leaf> opt;
  boost::json::value free;
};
TW_JSON(Doc, TW_M(items), TW_M(meta), TW_MO(at), TW_MO(opt), TW_M(free));
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    auto r = tarnwick::base::json::DecodeText<Doc>(text, {strict});
    if (!r) continue;
    std::string once = tarnwick::base::json::Encode(*r, 2);
    auto again = tarnwick::base::json::DecodeStrict<Doc>(once);
    if (!again) __builtin_trap();
    // Boost.JSON 1.81 does not always round doubles correctly when parsing, so only texts
    // without fractions or exponents must come back byte for byte.
    bool has_fraction = false;
    for (size_t i = 1; i < once.size(); ++i)
      if (once[i - 1] >= '0' && once[i - 1] <= '9' &&
          (once[i] == '.' || once[i] == 'e' || once[i] == 'E'))
        has_fraction = true;
    if (!has_fraction && tarnwick::base::json::Encode(*again, 2) != once)
      __builtin_trap();
  }
  return 0;
}
