/*
 * Turns an argument list into typed option values and prints the listing of those options. Options
 * are declared first, each with its default as the current value; Parse then walks the arguments
 * once, looks each name up in opts_ and hands its text to set, which converts it by the declared
 * type. A failing step leaves its message in error_ and ends the walk, so later arguments are not
 * read. Values persist between Parse calls, while the error and the remaining arguments are
 * cleared.
 */
#include "cmd/tarnwick-admin/options.h"

#include <cerrno>
#include <cstdlib>

#include "src/base/strings.h"

namespace tarnwick::admin {

// The default goes in twice, as the current value and as the text Usage prints, so parsing does
// not change the default shown. Declaring a name again replaces the earlier option.
void OptionSet::Text(const std::string& name, std::string def, std::string usage) {
  Option o{Type::kText, std::move(usage), def, def};
  opts_[name] = std::move(o);
}

void OptionSet::Int(const std::string& name, int64_t def, std::string usage) {
  Option o{Type::kInt, std::move(usage), std::to_string(def), {}, def};
  opts_[name] = std::move(o);
}

void OptionSet::Bool(const std::string& name, bool def, std::string usage) {
  Option o{Type::kBool, std::move(usage), def ? "true" : "false", {}, 0, def};
  opts_[name] = std::move(o);
}

namespace {

// The boolean spellings accepted after "=".
bool parseBool(const std::string& v, bool& out) {
  // Only these exact spellings count: "True" is accepted, "tRUE" and "yes" are not.
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (v == t) return out = true, true;
  for (const char* f : kFalse)
    if (v == f) return out = false, true;
  return false;
}

bool parseInt(const std::string& v, int64_t& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // strtoll flags overflow through errno, as for 9223372036854775808, and stops at the "x" of
  // "12x". It skips leading blanks by itself, so the comparison with the trimmed text is what
  // refuses " 12". On refusal `out` keeps its value.
  if (errno != 0 || *end != '\0' || base::TrimSpace(v) != v) return false;
  out = n;
  return true;
}

}  // namespace

bool OptionSet::set(Option& o, const std::string& name, const std::string& value) {
  switch (o.type) {
    case Type::kText:
      o.text = value;
      return true;
    case Type::kInt:
      if (!parseInt(value, o.integer)) {
        error_ = "invalid value " + base::GoQuote(value) + " for flag -" + name + ": parse error";
        return false;
      }
      return true;
    case Type::kBool:
      if (!parseBool(value, o.boolean)) {
        error_ =
            "invalid boolean value " + base::GoQuote(value) + " for -" + name + ": parse error";
        return false;
      }
      return true;
  }
  return false;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are ordinary arguments. rest_ starts with the argument that
    // stopped the walk.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return Outcome::kOk;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
      return Outcome::kOk;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string name = body, value;
    bool has_value = false;
    // The first "=" splits, so "-a=b=c" gives "b=c", and "-a=" gives an explicit empty value.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = opts_.find(name);
    if (it == opts_.end()) {
      if (name == "h" || name == "help") {
        error_ = "flag: help requested";
        return Outcome::kHelp;
      }
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Option& o = it->second;
    // A boolean does not take the next argument: "-json false" switches json on and then stops at
    // "false".
    if (o.type == Type::kBool) {
      if (!has_value) {
        o.boolean = true;
        continue;
      }
      if (!set(o, name, value)) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken even when it starts with a dash, which lets a negative number
      // through.
      value = args[++i];
    }
    if (!set(o, name, value)) return Outcome::kError;
  }
  return Outcome::kOk;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : opts_) {
    out += "  -" + name;
    if (o.type == Type::kText) out += " string";
    if (o.type == Type::kInt) out += " int";
    out += "\n    \t" + o.usage;
    // A default that is empty, 0 or false is left out of the listing.
    bool zero = o.type == Type::kText  ? o.def.empty()
                : o.type == Type::kInt ? o.def == "0"
                                       : o.def == "false";
    if (!zero)
      out += o.type == Type::kText ? " (default " + base::GoQuote(o.def) + ")"
                                   : " (default " + o.def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick::admin
