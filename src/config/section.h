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

#include "src/base/json.h"

namespace tarnwick::config {

namespace detail {
template <class F>
void readLenient(const boost::json::value& v, F& out);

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
}  // namespace detail

// The section `v` as its record, leniently: a value that is not an object gives the empty
// record, members the record does not declare are ignored, and a member of another type than
// the record's keeps its empty value (so "set" means a value of the right type that is not empty).
template <base::json::Record R>
R SectionFrom(const boost::json::value& v) {
  R out{};
  detail::readRecordLenient(v, out);
  return out;
}

// The member `key` of `root` as the record of that section, leniently.
template <base::json::Record R>
R SectionOf(const boost::json::object& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? R{} : SectionFrom<R>(it->value());
}

// The record as a document object with every declared member, as the strict decoding reads it
// back.
template <base::json::Record R>
boost::json::object SectionValue(const R& r) {
  return boost::json::parse(base::json::Encode(r)).as_object();
}

}  // namespace tarnwick::config
