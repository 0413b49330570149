// JSON answers of a generic REST service, kept with the source text of every number, and the
// dotted-path look-up into them. An id of twenty or more digits must come back digit for digit,
// which a parse into doubles or 64-bit integers cannot promise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::ca::genericrest {

struct RawValue {
  struct Entry;  // a member of an object: its name and value
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  // A string's text, a number's source text, "true" or "false".
  std::string text;
  std::vector<Entry> members;  // objects, in answer order
  std::vector<RawValue> items;  // lists

  // The member of that exact name (the last one when the answer repeats it), or nullptr.
  const RawValue* Member(std::string_view name) const;
  // Compact JSON text of the value, numbers as they stood in the answer.
  std::string Serialize() const;
};

// Defined after RawValue so that the member list can hold values of the enclosing type (a pair
// of an incomplete type is refused by clang's standard library checks).
struct RawValue::Entry {
  std::string name;
  RawValue value;
};

// Parses one JSON text (nesting at most 64 deep; trailing content is an error).
base::Result<RawValue> ParseRaw(std::string_view text);
// As ParseRaw, and the value must be an object.
base::Result<RawValue> ParseRawObject(std::string_view text);

// Follows a dotted path of member names through objects. The text of what it finds: a string as
// it is, a number as its digits stand, "true"/"false", an object or list as compact JSON. A path
// that leads nowhere (a missing member, a step into something that is not an object) and a null
// give nothing.
std::optional<std::string> field(const RawValue& root, std::string_view path);

}  // namespace tarnwick::ca::genericrest
