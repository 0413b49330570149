/*
 * Shortens the texts of access and audit events in place. Each BoundTexts overload cuts the e-mail
 * address to its own limit and the listed strings to the general one; the audit overload then
 * walks the values in the event's data recursively, replacing containers nested too deep with
 * null.
 */
#include "src/identity/event_bounds.h"

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "src/base/strings.h"

namespace tarnwick::identity {

namespace {

// Uses only the length of what CutUTF8 returns, which relies on that being a prefix of `s`.
void Bound(std::string& s, size_t max) {
  if (s.size() > max) s.resize(base::CutUTF8(s, max).size());
}

// Values in an event's data start at depth 0, so an array or object at depth 9 becomes null, which
// bounds the recursion. A string at depth 9 is still kept and cut; numbers and booleans pass
// unchanged.
void BoundValue(boost::json::value& v, int depth) {
  if (auto* str = v.if_string()) {
    if (str->size() > kMaxEventTextBytes)
      *str = base::CutUTF8(std::string_view(str->data(), str->size()), kMaxEventTextBytes);
  } else if (auto* arr = v.if_array()) {
    if (depth > 8) {
      v.emplace_null();
      return;
    }
    for (auto& x : *arr) BoundValue(x, depth + 1);
  } else if (auto* obj = v.if_object()) {
    if (depth > 8) {
      v.emplace_null();
      return;
    }
    for (auto& kv : *obj) BoundValue(kv.value(), depth + 1);
  }
}

}  // namespace

void BoundTexts(AccessEvent& e) {
  Bound(e.email, kMaxEventEmailBytes);
  for (std::string* t : {&e.id, &e.identity_id, &e.event, &e.outcome, &e.source_ip, &e.detail})
    Bound(*t, kMaxEventTextBytes);
}

void BoundTexts(AuditEvent& e) {
  Bound(e.actor_email, kMaxEventEmailBytes);
  for (std::string* t : {&e.id, &e.organisation_id, &e.vendor_id, &e.identity_id, &e.actor_role,
                         &e.request_id, &e.type, &e.outcome, &e.resource, &e.detail, &e.source_ip})
    Bound(*t, kMaxEventTextBytes);
  for (auto& [k, v] : e.data) BoundValue(v, 0);
}

}  // namespace tarnwick::identity
