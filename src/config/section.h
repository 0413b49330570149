// Configuration sections between their records and the generic document that the settings
// endpoints read and rewrite.
//
// The start-up decodes the file strictly (config.h); the settings endpoints read the same
// sections leniently from the file as it stands, where a member may be missing, of another type
// or unknown, and write sections back into the document as values.
#pragma once

#include <boost/json.hpp>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "src/base/json.h"
#include "src/base/strings.h"

namespace tarnwick::config {

namespace detail {
template <class F>
void readLenient(const boost::json::value& v, F& out);
template <class T>
void readLenient(const boost::json::value& v, std::vector<T>& out);

template <base::json::Record R>
void readRecordLenient(const boost::json::value& v, R& out) {
  if (!v.is_object()) return;
  const auto& obj = v.get_object();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              auto it = obj.find(m.key);
              if (it != obj.end()) readLenient(it->value(), out.*(m.ptr));
            }(),
            ...);
      },
      json_members(static_cast<const R*>(nullptr)));
}

template <class F>
void readLenient(const boost::json::value& v, F& out) {
  if constexpr (base::json::Record<F>) {
    readRecordLenient(v, out);
  } else {
    F item{};
    if (base::json::ReadValue(v, item, "", base::json::DecodeOptions{false})) out = std::move(item);
  }
}

// A list keeps the elements of its own type and skips the others.
template <class T>
void readLenient(const boost::json::value& v, std::vector<T>& out) {
  if (!v.is_array()) return;
  std::vector<T> items;
  for (const auto& e : v.get_array()) {
    T item{};
    if constexpr (base::json::Record<T>) {
      if (!e.is_object()) continue;
      readRecordLenient(e, item);
    } else if (!base::json::ReadValue(e, item, "", base::json::DecodeOptions{false})) {
      continue;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

template <class F>
void trimMember(F& f) {
  if constexpr (std::is_same_v<F, std::string>) {
    f = std::string(base::TrimSpace(f));
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    std::vector<std::string> kept;
    for (auto& s : f)
      if (auto t = base::TrimSpace(s); !t.empty()) kept.emplace_back(t);
    f = std::move(kept);
  } else if constexpr (base::json::Record<F>) {
    std::apply([&](const auto&... m) { (trimMember(f.*(m.ptr)), ...); },
               json_members(static_cast<const F*>(nullptr)));
  }
}
}  // namespace detail

// The section `v` as its record, leniently: a value that is not an object gives the empty
// record, members the record does not declare are ignored, and a member of another type than
// the record's keeps its empty value (so "set" means a value of the right type that is not
// empty); a list keeps only its elements of the right type.
template <base::json::Record R>
R SectionFrom(const boost::json::value& v) {
  R out{};
  detail::readRecordLenient(v, out);
  return out;
}

// The same with every text trimmed of white space, and every list of texts without the entries
// that are empty after trimming.
template <base::json::Record R>
R TrimmedSectionFrom(const boost::json::value& v) {
  R out = SectionFrom<R>(v);
  detail::trimMember(out);
  return out;
}

// The member `key` of `root` as the record of that section, leniently.
template <base::json::Record R>
R SectionOf(const boost::json::object& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? R{} : SectionFrom<R>(it->value());
}

// The member `key` of `root` read as TrimmedSectionFrom does.
template <base::json::Record R>
R TrimmedSectionOf(const boost::json::object& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? R{} : TrimmedSectionFrom<R>(it->value());
}

// The record as a document object with every declared member, as the strict decoding reads it
// back.
template <base::json::Record R>
boost::json::object SectionValue(const R& r) {
  return boost::json::parse(base::json::Encode(r)).as_object();
}

}  // namespace tarnwick::config
