/*
 * Turns JSON text into a RawValue tree and reads single values out of it by dotted path. ParseRaw
 * runs Boost.JSON's event parser over the text with Builder as its handler, and Builder keeps each
 * number's source text while ignoring the converted value. ParseRawObject adds the demand for an
 * object at the top, and field walks the finished tree. The parser is a template used with a
 * custom handler, which is why its implementation header is included here.
 */
#include "src/ca/genericrest/field.h"

#include <boost/json/basic_parser_impl.hpp>

#include "src/base/json.h"
#include "src/base/strings.h"

namespace tarnwick::ca::genericrest {

namespace {

// Also bounds the recursion of AppendJSON for a parsed tree.
constexpr unsigned kMaxDepth = 64;

// Builds a RawValue tree from Boost.JSON's SAX callbacks, which hand over every number's text.
class Builder {
 public:
  // Boost.JSON requires these four constants of a handler. The largest size_t value means no limit
  // in practice.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RawValue root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // A container waits on open_ while its content arrives and joins its parent only when it ends.
  bool on_object_begin(boost::system::error_code&) {
    open_.push_back(RawValue{RawValue::Kind::kObject, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_array_begin(boost::system::error_code&) {
    open_.push_back(RawValue{RawValue::Kind::kArray, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  // The parser may deliver a name in several pieces. They gather in buf_ until on_key brings the
  // last one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    keys_.push_back(std::move(buf_));
    // A moved-from string has unspecified content, so it must be cleared before the next text is
    // gathered.
    buf_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    return Scalar(RawValue::Kind::kString, s);
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) {
    return Scalar(RawValue::Kind::kNumber, s);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return Scalar(RawValue::Kind::kNumber, s);
  }
  // A number too long for 64 bits arrives here with a rounded double. Keeping s instead of that
  // value preserves the digits, and 1.50 stays "1.50".
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return Scalar(RawValue::Kind::kNumber, s);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    return Scalar(RawValue::Kind::kBool, b ? "true" : "false");
  }
  bool on_null(boost::system::error_code&) { return Scalar(RawValue::Kind::kNull, ""); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // The full text is whatever the part callbacks gathered plus this last piece. For a value
  // delivered whole, buf_ is empty.
  bool Scalar(RawValue::Kind kind, boost::json::string_view last) {
    RawValue v;
    v.kind = kind;
    v.text = std::move(buf_);
    v.text.append(last.data(), last.size());
    buf_.clear();
    Insert(std::move(v));
    return true;
  }
  // The finished container leaves the stack first, so that Insert finds its parent on top and not
  // the container itself.
  bool Close() {
    RawValue v = std::move(open_.back());
    open_.pop_back();
    Insert(std::move(v));
    return true;
  }
  // For {"a":{"b":1}} the names stack up as a, b. The 1 takes b, and the closing inner object then
  // takes a.
  void Insert(RawValue v) {
    if (open_.empty()) {
      // With no container open, this is the top-level value.
      root = std::move(v);
      return;
    }
    RawValue& parent = open_.back();
    if (parent.kind == RawValue::Kind::kObject) {
      parent.members.push_back({std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    } else {
      parent.items.push_back(std::move(v));
    }
  }

  // Containers still being filled, innermost last.
  std::vector<RawValue> open_;
  // Names whose values are not finished yet, innermost last.
  std::vector<std::string> keys_;
  std::string buf_;
};

const char* KindName(RawValue::Kind k) {
  switch (k) {
    case RawValue::Kind::kNull:
      return "null";
    case RawValue::Kind::kBool:
      return "bool";
    case RawValue::Kind::kNumber:
      return "number";
    case RawValue::Kind::kString:
      return "string";
    case RawValue::Kind::kObject:
      return "object";
    case RawValue::Kind::kArray:
      return "array";
  }
  return "value";
}

// Numbers and booleans go out unquoted as stored. Null needs its word written because its text is
// empty.
void AppendJSON(std::string& out, const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
      out += "null";
      return;
    case RawValue::Kind::kBool:
    case RawValue::Kind::kNumber:
      out += v.text;
      return;
    case RawValue::Kind::kString:
      base::json::AppendQuoted(out, v.text);
      return;
    case RawValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        base::json::AppendQuoted(out, k);
        out += ':';
        AppendJSON(out, m);
      }
      out += '}';
      return;
    }
    case RawValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, item);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

const RawValue* RawValue::Member(std::string_view name) const {
  // Walking backwards makes the last of several equal names win.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

std::string RawValue::Serialize() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

base::Result<RawValue> ParseRaw(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<Builder> parser(opts);
  boost::system::error_code ec;
  // The false says that no more input follows, so a text that breaks off early is an error.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops after the first complete value without treating the rest as an error, so
  // leftovers have to be checked here.
  if (!ec && used < text.size()) {
    // Only white space may follow the value.
    if (!base::TrimSpace(text.substr(used)).empty()) {
      return base::Error("json: invalid character after top-level value",
                         base::ErrorKind::kInvalid);
    }
  }
  if (ec) return base::Error("json: " + ec.message(), base::ErrorKind::kInvalid);
  return std::move(parser.handler().root);
}

// For "[1]" the error reads "json: cannot unmarshal array into value of type object".
base::Result<RawValue> ParseRawObject(std::string_view text) {
  TW_TRY(RawValue v, ParseRaw(text));
  if (v.kind != RawValue::Kind::kObject) {
    return base::Error(
        std::string("json: cannot unmarshal ") + KindName(v.kind) + " into value of type object",
        base::ErrorKind::kInvalid);
  }
  return v;
}

std::optional<std::string> field(const RawValue& root, std::string_view path) {
  const RawValue* cur = &root;
  // With {"data":{"id":42}} the path "data.id" gives "42". A member whose own name contains a dot
  // cannot be reached.
  for (const auto& step : base::Split(path, ".")) {
    if (cur->kind != RawValue::Kind::kObject) return std::nullopt;
    cur = cur->Member(step);
    if (!cur) return std::nullopt;
  }
  // Null counts as absent, but an empty string is returned as found, so callers test for both.
  switch (cur->kind) {
    case RawValue::Kind::kNull:
      return std::nullopt;
    case RawValue::Kind::kObject:
    case RawValue::Kind::kArray:
      return cur->Serialize();
    default:
      return cur->text;
  }
}

}  // namespace tarnwick::ca::genericrest
