// The directory's search output and the filter escaping must cope with any bytes: parseLDIF never
// fails, its names are lower-case and its values trimmed; an escaped value never holds a filter
// special character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/base/strings.h"
#include "src/identity/ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = tarnwick::identity::parseLDIF(text);
  for (const auto& [key, value] : entry) {
    if (key != tarnwick::base::ToLower(key)) std::abort();
    if (key.find('\n') != std::string::npos) std::abort();
    if (value != tarnwick::base::TrimSpace(value)) std::abort();
  }
  std::string escaped = tarnwick::identity::ldapEscape(text);
  for (char c : escaped)
    if (c == '*' || c == '(' || c == ')' || c == '\0') std::abort();
  std::string filter = tarnwick::identity::ldapUserFilter("", text);
  if (filter.front() != '(' || filter.back() != ')') std::abort();
  tarnwick::base::Discard(tarnwick::identity::validLDAPAttribute(text),
                          "any bytes may be a valid name or not; only a crash matters");
  return 0;
}
