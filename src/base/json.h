// JSON: the Go-compatible writer every file and answer goes through, and the member tables that
// drive both encoding and decoding of records.
//
// A record declares its members once, in the order they are written, next to the struct:
//
//   struct Schedule { std::string id; int64_t interval = 0; base::Time next_run; };
//   TW_JSON(Schedule, TW_M(id), TW_M(interval), TW_MO(next_run));   // TW_MO: left out when empty
//
// and then base::json::Encode(schedule) / DecodeStrict<Schedule>(text) work. Members whose JSON
// key differs from the field name use M("key", &T::field) directly.
#pragma once

#include <bitset>
#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "src/base/error.h"
#include "src/base/strings.h"
#include "src/base/time.h"

namespace tarnwick::base::json {

// Appends `s` as a JSON string the way Go's encoder does: `<` `>` `&` U+2028 U+2029 escaped as
// \u003c etc., control characters escaped, invalid UTF-8 replaced by \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);
// Go's shortest float text: fixed notation for 1e-6 <= |f| < 1e21, exponent form otherwise.
void AppendDouble(std::string& out, double d);

// The source text of every number of a JSON text that Boost.JSON reads as a double (fractions,
// exponents, integers beyond 64 bits), keyed by the double's bits, so that a document read and
// written back keeps its numbers as they stood. Empty for a text that does not parse.
using NumberTexts = std::unordered_map<uint64_t, std::string>;
NumberTexts CollectNumberTexts(std::string_view text, unsigned max_depth = 64);

class Writer {
 public:
  // indent 0 writes compactly; indent 2 writes like Go's MarshalIndent(v, "", "  ").
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void TimeValue(const Time& t) { String(t.RFC3339()); }
  // A generic document; object members in their stored order, or in byte order of their keys.
  // Doubles found in `numbers` are written with their source text.
  void Value(const boost::json::value& v, bool sort_keys = false,
             const NumberTexts* numbers = nullptr);

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  struct Level {
    bool object;
    bool empty;
  };
  std::string& out_;
  int indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Serialises a generic document: compact, or indented by two spaces, optionally keys sorted.
std::string Serialize(const boost::json::value& v, int indent = 0, bool sort_keys = false);

// Parses one JSON text; trailing content other than white space is an error. Depth is limited
// so hostile input cannot exhaust the stack.
Result<boost::json::value> Parse(std::string_view text, unsigned max_depth = 64);
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<boost::json::value> ParseFirst(std::string_view text, unsigned max_depth = 64);
// Parses like Parse and refuses an object that holds two members of one name (compared after
// escapes are read, so "a" and "\u0061" are one name). Boost.JSON keeps only the last of them,
// while another reader of the same text may take the first: for text from outside, such as a
// request body, which a proxy or a log in front may read too.
Result<boost::json::value> ParseUnique(std::string_view text, unsigned max_depth = 64);

// ---- member tables --------------------------------------------------------------------------

enum MemberFlags : unsigned {
  kPlain = 0,
  kOmitEmpty = 1,  // left out when empty (zero, "", false, empty list or map, zero time, null)
  kNullEmpty = 2,  // always written, as null when empty (Go's nil list)
};

template <class R, class T>
struct Member {
  std::string_view key;
  T R::*ptr;
  unsigned flags;
};

template <class R, class T>
constexpr Member<R, T> M(std::string_view key, T R::*ptr, unsigned flags = kPlain) {
  return Member<R, T>{key, ptr, flags};
}

template <class T>
concept Record = requires(const T* p) {
  json_members(p);
};

struct DecodeOptions {
  // Strict: a member the record does not declare is an error. Lenient: such members are ignored.
  // Both match keys exactly first, then without regard to ASCII case, as Go's decoder does.
  bool strict = true;
  // A record member that two keys of one object fill ("name" and "Name") is an error, rather
  // than the later key winning: a reader that matches keys exactly would take the other value.
  bool unique = false;
};

template <class T, class Enable = void>
struct Codec;  // specialised below for every supported member type

namespace detail {
std::string KindName(const boost::json::value& v);
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view want);
bool KeyMatches(std::string_view declared, std::string_view given, bool exact);
}  // namespace detail

template <class T>
void WriteValue(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
}
template <class T>
Status ReadValue(const boost::json::value& j, T& out, std::string_view path,
                 const DecodeOptions& o) {
  return Codec<T>::Read(j, out, path, o);
}

template <Record R>
void WriteRecord(Writer& w, const R& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& field = r.*(m.ptr);
              using F = std::remove_cvref_t<decltype(field)>;
              if ((m.flags & (kOmitEmpty | kNullEmpty)) && Codec<F>::Empty(field)) {
                if (m.flags & kOmitEmpty) return;
                w.Key(m.key);
                w.Null();
                return;
              }
              w.Key(m.key);
              Codec<F>::Write(w, field);
            }(),
            ...);
      },
      json_members(static_cast<const R*>(nullptr)));
  w.EndObject();
}

template <Record R>
Status ReadRecord(const boost::json::value& j, R& r, std::string_view path,
                  const DecodeOptions& o) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::TypeError(j, path, "object");
  const auto& obj = j.get_object();
  constexpr auto members = json_members(static_cast<const R*>(nullptr));
  std::bitset<std::tuple_size_v<decltype(members)>> filled;
  for (const auto& kv : obj) {
    std::string_view key(kv.key().data(), kv.key().size());
    bool found = false;
    Status st;
    for (int pass = 0; pass < 2 && !found; ++pass) {
      size_t index = 0;
      std::apply(
          [&](const auto&... m) {
            (
                [&] {
                  const size_t i = index++;
                  if (found || !detail::KeyMatches(m.key, key, pass == 0)) return;
                  found = true;
                  if (o.unique && filled.test(i)) {
                    st = Error("json: field " + GoQuote(m.key) + " is given twice",
                               ErrorKind::kInvalid);
                    return;
                  }
                  filled.set(i);
                  std::string sub = path.empty() ? std::string(m.key)
                                                 : std::string(path) + "." + std::string(m.key);
                  st = Codec<std::remove_cvref_t<decltype(r.*(m.ptr))>>::Read(kv.value(),
                                                                              r.*(m.ptr), sub, o);
                }(),
                ...);
          },
          members);
    }
    if (!st) return st;
    if (!found && o.strict) {
      // The key as plain quoted text: whoever writes the message into JSON escapes it there.
      return Error("json: unknown field " + GoQuote(key), ErrorKind::kInvalid);
    }
  }
  return {};
}

template <Record R>
struct Codec<R> {
  static void Write(Writer& w, const R& r) { WriteRecord(w, r); }
  static Status Read(const boost::json::value& j, R& r, std::string_view path,
                     const DecodeOptions& o) {
    return ReadRecord(j, r, path, o);
  }
  static bool Empty(const R&) { return false; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& s) { w.String(s); }
  static Status Read(const boost::json::value& j, std::string& s, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (!j.is_string()) return detail::TypeError(j, path, "string");
    s.assign(j.get_string().data(), j.get_string().size());
    return {};
  }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool b) { w.Bool(b); }
  static Status Read(const boost::json::value& j, bool& b, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (!j.is_bool()) return detail::TypeError(j, path, "boolean");
    b = j.get_bool();
    return {};
  }
  static bool Empty(bool b) { return !b; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  }
  static Status Read(const boost::json::value& j, I& v, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (j.is_int64()) {
      int64_t x = j.get_int64();
      if (std::in_range<I>(x)) {
        v = static_cast<I>(x);
        return {};
      }
    } else if (j.is_uint64()) {
      uint64_t x = j.get_uint64();
      if (std::in_range<I>(x)) {
        v = static_cast<I>(x);
        return {};
      }
    }
    return detail::TypeError(j, path, "integer");
  }
  static bool Empty(I v) { return v == 0; }
};

template <>
struct Codec<double> {
  static void Write(Writer& w, double v) { w.Double(v); }
  static Status Read(const boost::json::value& j, double& v, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (j.is_double())
      v = j.get_double();
    else if (j.is_int64())
      v = static_cast<double>(j.get_int64());
    else if (j.is_uint64())
      v = static_cast<double>(j.get_uint64());
    else
      return detail::TypeError(j, path, "number");
    return {};
  }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& t) { w.TimeValue(t); }
  static Status Read(const boost::json::value& j, Time& t, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (!j.is_string()) return detail::TypeError(j, path, "time");
    auto r = ParseRFC3339(std::string_view(j.get_string().data(), j.get_string().size()));
    if (!r) return std::move(r).error();
    t = *r;
    return {};
  }
  static bool Empty(const Time& t) { return t.IsZero(); }
};

// A JSON list, held in a std::vector or (for a list that loses entries at its front) a
// std::deque.
template <class L>
struct ListCodec {
  using T = typename L::value_type;
  static void Write(Writer& w, const L& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static Status Read(const boost::json::value& j, L& v, std::string_view path,
                     const DecodeOptions& o) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return detail::TypeError(j, path, "list");
    L out;
    if constexpr (requires { out.reserve(size_t{}); }) out.reserve(j.get_array().size());
    for (const auto& e : j.get_array()) {
      T item{};
      auto st = Codec<T>::Read(e, item, path, o);
      if (!st) return st;
      out.push_back(std::move(item));
    }
    v = std::move(out);
    return {};
  }
  static bool Empty(const L& v) { return v.empty(); }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<std::vector<T>> {};
template <class T>
struct Codec<std::deque<T>> : ListCodec<std::deque<T>> {};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Write(Writer& w, const std::map<std::string, T>& m) {
    w.BeginObject();  // std::map iterates in byte order of the keys, as Go writes maps
    for (const auto& [k, v] : m) {
      w.Key(k);
      Codec<T>::Write(w, v);
    }
    w.EndObject();
  }
  static Status Read(const boost::json::value& j, std::map<std::string, T>& m,
                     std::string_view path, const DecodeOptions& o) {
    if (j.is_null()) return {};
    if (!j.is_object()) return detail::TypeError(j, path, "object");
    std::map<std::string, T> out;
    for (const auto& kv : j.get_object()) {
      T item{};
      std::string key(kv.key().data(), kv.key().size());
      auto st =
          Codec<T>::Read(kv.value(), item, path.empty() ? key : std::string(path) + "." + key, o);
      if (!st) return st;
      out[std::move(key)] = std::move(item);
    }
    m = std::move(out);
    return {};
  }
  static bool Empty(const std::map<std::string, T>& m) { return m.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::Write(w, *v);
    else
      w.Null();
  }
  static Status Read(const boost::json::value& j, std::optional<T>& v, std::string_view path,
                     const DecodeOptions& o) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    T item{};
    auto st = Codec<T>::Read(j, item, path, o);
    if (!st) return st;
    v = std::move(item);
    return {};
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Free-form members (ldap, oidc, static_fields, an event's data): kept as generic documents.
template <>
struct Codec<boost::json::value> {
  static void Write(Writer& w, const boost::json::value& v) { w.Value(v); }
  static Status Read(const boost::json::value& j, boost::json::value& v, std::string_view,
                     const DecodeOptions&) {
    v = j;
    return {};
  }
  static bool Empty(const boost::json::value& v) {
    return v.is_null() || (v.is_object() && v.get_object().empty()) ||
           (v.is_array() && v.get_array().empty()) || (v.is_string() && v.get_string().empty());
  }
};
template <>
struct Codec<boost::json::object> {
  static void Write(Writer& w, const boost::json::object& v) { w.Value(v); }
  static Status Read(const boost::json::value& j, boost::json::object& v, std::string_view path,
                     const DecodeOptions&) {
    if (j.is_null()) return {};
    if (!j.is_object()) return detail::TypeError(j, path, "object");
    v = j.get_object();
    return {};
  }
  static bool Empty(const boost::json::object& v) { return v.empty(); }
};

// ---- entry points ---------------------------------------------------------------------------

template <class T>
void EncodeTo(std::string& out, const T& v, int indent = 0) {
  Writer w(out, indent);
  Codec<T>::Write(w, v);
}
template <class T>
std::string Encode(const T& v, int indent = 0) {
  std::string out;
  EncodeTo(out, v, indent);
  return out;
}

template <class T>
Status Decode(const boost::json::value& j, T& out, const DecodeOptions& o = {}) {
  return Codec<T>::Read(j, out, "", o);
}
template <class T>
Result<T> DecodeText(std::string_view text, const DecodeOptions& o) {
  auto parsed = Parse(text);
  if (!parsed) return std::move(parsed).error();
  T out{};
  auto st = Decode(*parsed, out, o);
  if (!st) return std::move(st).error();
  return out;
}
// Refuses undeclared members, wrong types and non-integers in integer members.
template <class T>
Result<T> DecodeStrict(std::string_view text) {
  return DecodeText<T>(text, DecodeOptions{true});
}
// Ignores undeclared members (for answers from outside services).
template <class T>
Result<T> DecodeLenient(std::string_view text) {
  return DecodeText<T>(text, DecodeOptions{false});
}

}  // namespace tarnwick::base::json

// TW_JSON(Type, members...) declares the member table of a record, found by argument-dependent
// lookup; TW_M(field) is a member written under its own name, TW_MO(field) one left out when
// empty, TW_MN(field) one always written but as null when empty.
#define TW_JSON(Type, ...)                                    \
  [[maybe_unused]] constexpr auto json_members(const Type*) { \
    using Self [[maybe_unused]] = Type;                       \
    return std::make_tuple(__VA_ARGS__);                      \
  }
#define TW_M(field) ::tarnwick::base::json::M(#field, &Self::field)
#define TW_MO(field) \
  ::tarnwick::base::json::M(#field, &Self::field, ::tarnwick::base::json::kOmitEmpty)
#define TW_MN(field) \
  ::tarnwick::base::json::M(#field, &Self::field, ::tarnwick::base::json::kNullEmpty)
