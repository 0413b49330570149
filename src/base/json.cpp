/*
 * Writes and reads JSON text around Boost.JSON values. The Writer appends to one output string,
 * and its stack of open containers plus the after_key_ flag decide where commas and line breaks
 * go. The parse functions share ParseImpl, and ParseUnique adds a second pass over the same text
 * to look for repeated names. Another pass collects the source spelling of doubles, which
 * Writer::Value can then put back in place of its own formatting.
 */
#include "src/base/json.h"

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "src/base/strings.h"

namespace tarnwick::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Sorts pointers to the members, so no value is copied. Names compare byte by byte, which puts "B"
// before "a". Nested values are written with sorting on as well, so the order holds at every
// depth.
void AppendSorted(Writer& w, const boost::json::object& o, const NumberTexts* numbers) {
  std::vector<const boost::json::key_value_pair*> kvs;
  kvs.reserve(o.size());
  for (const auto& kv : o) kvs.push_back(&kv);
  std::sort(kvs.begin(), kvs.end(), [](auto a, auto b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  w.BeginObject();
  for (auto kv : kvs) {
    w.Key(std::string_view(kv->key().data(), kv->key().size()));
    w.Value(kv->value(), true, numbers);
  }
  w.EndObject();
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // start marks the first byte not yet written. Plain bytes only move i on; each escape first
  // appends the pending run from start to i, then sets start past the escaped input. A branch that
  // missed either step would lose or repeat text.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // A length of 0 is taken as a malformed sequence. Just one byte is replaced and skipped, so
    // scanning resumes at the very next byte and a valid character after a stray byte is kept.
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Masking the last byte with 0xFE drops
    // the one bit in which they differ, so a single test covers both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // Other multi-byte characters stay in the pending run and are copied unchanged.
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendDouble(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities, so they become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the exponent form and prints as "0". Without a precision, to_chars picks
  // the shortest digits that read back as the same double: 1e20 prints as 1 followed by twenty
  // zeros, 1e21 as "1e+21". These bounds also keep the fixed form well within buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes "1e-07" as "1e-7".
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" e is 1, s[3] is '0' and is erased;
    // in "1e+21" s[3] is '2', so nothing changes.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() >= e + 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Writer::NewLine(size_t depth) {
  // With an indent of zero or less the output stays on one line.
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Runs before each key and value. A value right after its key needs nothing, since Key already
// wrote the separator, so only the flag is cleared. A top-level value has no container and gets
// nothing either. Otherwise a comma goes before all but the first entry, then the line break. For
// {"a":1,"b":2} the comma comes from Key("b"), not from the 2.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  NewLine(stack_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::EndObject() {
  // Needs an open container, as back() on an empty stack is undefined. The level is popped before
  // the line break, so the closing brace lines up with the outer depth; an empty container closes
  // directly as "{}".
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

// EndObject does the shared work and leaves '}' as the last byte of the output, which is then
// overwritten.
void Writer::EndArray() { EndObject(); out_.back() = ']'; }

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  // Set only after BeforeValue has run, so that the next value, and not this name, skips the
  // separator.
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t is 20 characters with its sign. to_chars adds no terminator, so the end
  // comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

// Walks the value recursively, so stack use grows with its nesting. Each scalar goes through a
// method that calls BeforeValue once, which keeps the separators right.
void Writer::Value(const boost::json::value& v, bool sort_keys, const NumberTexts* numbers) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: {
      if (numbers) {
        // The lookup uses the bit pattern, so 0.0 and -0.0 are different keys. A double read from
        // "1.0" is written back as "1.0", where Double would give "1". One without an entry is
        // formatted as usual.
        auto it = numbers->find(std::bit_cast<uint64_t>(v.get_double()));
        if (it != numbers->end()) {
          // The stored text bypasses Double, so the separator has to be written here.
          BeforeValue();
          out_ += it->second;
          break;
        }
      }
      Double(v.get_double());
      break;
    }
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e, sort_keys, numbers);
      EndArray();
      break;
    case boost::json::kind::object:
      if (sort_keys) {
        AppendSorted(*this, v.get_object(), numbers);
      } else {
        BeginObject();
        // Without sorting, members come out in the order the object holds them.
        for (const auto& kv : v.get_object()) {
          Key(std::string_view(kv.key().data(), kv.key().size()));
          Value(kv.value(), false, numbers);
        }
        EndObject();
      }
      break;
  }
}

namespace {

// A parse handler that only keeps the source text of the numbers read as doubles.
class NumberTextHandler {
 public:
  // basic_parser takes its size limits from these constants of the handler; the largest size_t in
  // effect means no limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  NumberTexts texts;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  // The parser may hand over a number in pieces. They gather in part_ until on_int64, on_uint64 or
  // on_double delivers the last one.
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) {
    // Integers are written exactly without their source text. Their pieces must still be dropped,
    // or they would end up in front of the next double.
    part_.clear();
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    part_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    // emplace keeps the first entry for a key. If the text has 1.0 and later 1.00, both have the
    // same bits and both are later written as 1.0.
    texts.emplace(std::bit_cast<uint64_t>(d), std::move(part_));
    // A moved-from string has unspecified content, so it is cleared before the next number.
    part_.clear();
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string part_;
};

}  // namespace

// Returns an empty map when the text does not parse, and the writer then formats doubles itself. A
// max_depth below the one used to parse the value can cause this too.
NumberTexts CollectNumberTexts(std::string_view text, unsigned max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::json::basic_parser<NumberTextHandler> parser(opts);
  boost::system::error_code ec;
  // false says that no more input follows, so a number at the very end is completed and a cut-off
  // text is an error.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return {};
  return std::move(parser.handler().texts);
}

std::string Serialize(const boost::json::value& v, int indent, bool sort_keys) {
  std::string out;
  Writer w(out, indent);
  w.Value(v, sort_keys);
  return out;
}

namespace {
Result<boost::json::value> ParseImpl(std::string_view text, unsigned max_depth, bool first_only) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  // write_some stops after one complete value and returns the bytes used. A bare "12" could still
  // go on, so finish has to tell the parser that the input is over; for empty or cut-off text it
  // sets ec instead.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error("invalid JSON: " + ec.message(), ErrorKind::kInvalid);
  if (!first_only) {
    // Only JSON's four whitespace characters may follow the value: "{} " passes and "{} x" fails.
    for (size_t i = n; i < text.size(); ++i) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return Error("invalid JSON: extra data after the value", ErrorKind::kInvalid);
    }
  }
  // An exception from release is turned into the same kind of Error as a syntax fault.
  try {
    return p.release();
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what(), ErrorKind::kInvalid);
  }
}
}  // namespace

Result<boost::json::value> Parse(std::string_view text, unsigned max_depth) {
  return ParseImpl(text, max_depth, false);
}

namespace {

// A parse handler that finds a name given twice within one object. The names of the objects
// open at the moment are kept one after another; when an object ends its own are sorted and
// compared side by side, then dropped, so an object of n members costs n log n whatever its
// names.
class DuplicateNameHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::string> repeated;  // the first name found twice

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // Remembers where this object's names begin in names_. In {"a":{"b":1,"b":2}} the inner object
    // starts at 1, and at its end names_ is a, b, b; only the part from 1 is compared, so the
    // outer a is left alone.
    starts_.push_back(names_.size());
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    const auto first = names_.begin() + static_cast<std::ptrdiff_t>(starts_.back());
    starts_.pop_back();
    // adjacent_find sees only equal neighbours, hence the sort. With several repeated names, the
    // one reported is the first in byte order, not in the text.
    std::sort(first, names_.end());
    if (auto twice = std::adjacent_find(first, names_.end()); twice != names_.end()) {
      repeated = *twice;
      ec = boost::json::error::syntax;  // stops the parse: one name twice is enough
      return false;
    }
    // Leaves the enclosing object's names at the end of names_, ready for its next key.
    names_.erase(first, names_.end());
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    names_.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::vector<std::string> names_;
  std::vector<size_t> starts_;
  std::string part_;
};

}  // namespace

// The parsed value cannot show a repeated name, because a Boost.JSON object holds one entry per
// name; the text is therefore read again. The full parse goes first, so malformed text is reported
// with the parser's own message. The second pass is judged by repeated alone, since the handler
// sets ec merely to stop.
Result<boost::json::value> ParseUnique(std::string_view text, unsigned max_depth) {
  TW_TRY(boost::json::value v, ParseImpl(text, max_depth, false));
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::json::basic_parser<DuplicateNameHandler> names(opts);
  boost::system::error_code ec;
  names.write_some(false, text.data(), text.size(), ec);
  if (auto& repeated = names.handler().repeated)
    return Error("invalid JSON: member " + GoQuote(*repeated) + " is given twice in one object",
                 ErrorKind::kInvalid);
  return v;
}
// Accepts text after the first value without looking at it, so {"a":1} {"b":2} yields the first
// object.
Result<boost::json::value> ParseFirst(std::string_view text, unsigned max_depth) {
  return ParseImpl(text, max_depth, true);
}

namespace detail {
std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "number";
    case boost::json::kind::double_: {
      std::string s = "number ";
      // Doubles carry their value in the name, as in "number 1.5"; integers are just "number".
      AppendDouble(s, v.get_double());
      return s;
    }
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// For 1.5 at path "a.b" with want "int" the message is "json: cannot unmarshal number 1.5 into
// field a.b of type int". An empty path gives "into value of type int".
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view want) {
  std::string msg = "json: cannot unmarshal " + KindName(v) + " into ";
  msg += path.empty() ? std::string("value") : "field " + std::string(path);
  msg += " of type " + std::string(want);
  return Error(std::move(msg), ErrorKind::kInvalid);
}

// Unless exact is set, ASCII letters match in either case, so "userID" matches "UserId". Other
// bytes, including those of non-ASCII letters, must be equal. The length check comes first and
// keeps both indexes in range.
bool KeyMatches(std::string_view declared, std::string_view given, bool exact) {
  if (exact) return declared == given;
  if (declared.size() != given.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i) {
    char a = declared[i], b = given[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}
}  // namespace detail

}  // namespace tarnwick::base::json
