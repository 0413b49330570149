/*
 * Turns a Boost.JSON value into YAML text by recursion, appending to one output string. UnsafeYAML
 * chooses between a single scalar line and a block; AppendBlock writes the keys or dashes, and
 * AppendChild keeps a value on that line or hands it back to AppendBlock two spaces deeper.
 * IsBlockContainer guards each such call, so AppendBlock only sees a non-empty object or array.
 * Keys and string values share the same quoting, but only values get the !unsafe tag.
 */
#include "src/ansible/yaml.h"

#include <cstdio>

#include "src/base/json.h"

namespace tarnwick::ansible {

namespace {

void AppendYAMLQuoted(std::string& out, std::string_view s) {
  std::string json = base::json::Quoted(s);  // valid UTF-8, controls below 0x20 escaped
  auto escape = [&out](unsigned cp) {
    // The backslash, the u, four hex digits and the terminator take seven bytes, which holds
    // because callers pass code points up to 0xFFFF.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  for (size_t i = 0; i < json.size();) {
    auto c = static_cast<unsigned char>(json[i]);
    if (c == 0x7F) {
      escape(0x7F);
      i += 1;
      continue;
    }
    if (c == 0xC2 && i + 1 < json.size()) {
      auto c1 = static_cast<unsigned char>(json[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        escape(c1);
        i += 2;
        continue;
      }
    }
    // EF BB BF gives 0xF000 | 0xEC0 | 0x3F = 0xFEFF. Other characters led by EF fall through and
    // are copied byte by byte.
    if (c == 0xEF && i + 2 < json.size()) {
      auto c1 = static_cast<unsigned char>(json[i + 1]);
      auto c2 = static_cast<unsigned char>(json[i + 2]);
      unsigned cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
      if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
        escape(cp);
        i += 3;
        continue;
      }
    }
    out.push_back(json[i]);
    ++i;
  }
}

// Empty containers count as scalars, since block style has no lines to show for them and they need
// the inline {} or [].
bool IsBlockContainer(const boost::json::value& v) {
  if (v.is_object()) return !v.get_object().empty();
  if (v.is_array()) return !v.get_array().empty();
  return false;
}

void AppendScalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      out += "!unsafe ";
      AppendYAMLQuoted(out, v.get_string());
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      base::json::AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::object:
      out += "{}";
      break;
    case boost::json::kind::array:
      out += "[]";
      break;
    case boost::json::kind::null:
      out += "null";
      break;
  }
}

void AppendBlock(std::string& out, const boost::json::value& v, size_t indent);

// A member or list item's value after its "key:" or "-": scalars and empty containers on the same
// line, others as an indented block below.
void AppendChild(std::string& out, const boost::json::value& v, size_t indent) {
  if (!IsBlockContainer(v)) {
    out.push_back(' ');
    AppendScalar(out, v);
    out.push_back('\n');
    return;
  }
  out.push_back('\n');
  AppendBlock(out, v, indent);
}

void AppendBlock(std::string& out, const boost::json::value& v, size_t indent) {
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      out.append(indent, ' ');
      AppendYAMLQuoted(out, m.key());
      out.push_back(':');
      AppendChild(out, m.value(), indent + 2);
    }
    return;
  }
  for (const auto& item : v.get_array()) {
    out.append(indent, ' ');
    out.push_back('-');
    if (!IsBlockContainer(item)) {
      AppendChild(out, item, indent + 2);
      continue;
    }
    // A nested block starts on the dash's own line: write it, then drop the indentation of its
    // first line, which the "- " stands in for.
    out.push_back(' ');
    size_t at = out.size();
    AppendBlock(out, item, indent + 2);
    // For [[3]] at indent 0 the inner call appends "  - 3"; erasing its two leading spaces leaves
    // "- - 3". Those spaces exist because the item is not empty.
    out.erase(at, indent + 2);
  }
}

}  // namespace

std::string YAMLQuoted(std::string_view s) {
  std::string out;
  AppendYAMLQuoted(out, s);
  return out;
}

std::string UnsafeYAML(const boost::json::value& v) {
  std::string out;
  if (!IsBlockContainer(v)) {
    AppendScalar(out, v);
    out.push_back('\n');
    return out;
  }
  AppendBlock(out, v, 0);
  return out;
}

}  // namespace tarnwick::ansible
