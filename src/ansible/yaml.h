// YAML for Ansible's inventory and extra-variable files.
//
// Ansible renders "{{ ... }}" and "{% ... %}" in every inventory and variable value as a template
// on the server, and plain YAML scalars are retyped ("0x10" becomes 16, "yes" becomes true). So
// everything handed to Ansible is written as data: every string value is tagged !unsafe (Ansible
// then never templates it) and written as a double-quoted, JSON-escaped scalar (never retyped).
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace tarnwick::ansible {

// The document in YAML block style: objects in insertion order, lists and nested objects included;
// every string value is `!unsafe "..."`, keys are double-quoted and JSON-escaped, numbers, booleans
// and null are written plainly. Ends with a newline.
std::string UnsafeYAML(const boost::json::value& v);

// One double-quoted scalar that YAML and JSON read alike: JSON escapes, plus the characters that
// YAML refuses or treats as line breaks (DEL, the C1 controls, U+2028, U+2029, U+FEFF, U+FFFE,
// U+FFFF) written as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string YAMLQuoted(std::string_view s);

}  // namespace tarnwick::ansible
