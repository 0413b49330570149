/*
 * Answers questions about roles, converts the identity state to and from its JSON text, and looks
 * up records by walking the lists in order. The lookups return pointers into the caller's State,
 * which must outlive them and keep those lists unchanged.
 */
#include "src/identity/state.h"

namespace tarnwick::identity {

bool IsStaffRole(std::string_view role) {
  return role == kRoleOrganisationAdmin || role == kRoleOperator || role == kRoleReadOnly;
}

bool IsWriterRole(std::string_view role) {
  return role == kRoleOrganisationAdmin || role == kRoleOperator;
}

std::string EncodeState(const State& s) {
  std::string out;
  // Roughly what a record costs in the file, so the buffer grows once or twice, not per record.
  out.reserve(1024 + 400 * (s.sessions.size() + s.audit_events.size() + s.access_events.size() +
                            s.identities.size() + s.requests.size() + s.rate_entries.size()));
  base::json::EncodeTo(out, s, 2);
  return out;
}

base::Result<State> DecodeState(std::string_view text) {
  return base::json::DecodeLenient<State>(text);
}

const Organisation* FindOrganisation(const State& state, std::string_view id) {
  for (const auto& o : state.organisations)
    if (o.id == id) return &o;
  return nullptr;
}

// The first loop stops at its first match; the second runs on, so a later policy of the assignment
// replaces an earlier one. `expires_at` is not compared here.
VendorAccess VendorAccessOf(const State& state, const Identity& who) {
  VendorAccess out;
  for (const auto& a : state.assignments) {
    if (a.vendor_id == who.vendor_id && a.organisation_id == who.organisation_id && a.enabled) {
      out.assignment = &a;
      break;
    }
  }
  if (out.assignment)
    for (const auto& p : state.policies)
      if (p.assignment_id == out.assignment->id) out.policy = &p;
  return out;
}

}  // namespace tarnwick::identity
