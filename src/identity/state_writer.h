// Writes the state file's text, re-encoding only the records that changed since the last write.
//
// The identity store rewrites its whole file on every change (a session check included), and the
// file holds tens of thousands of records, most of which never change between two writes. The
// writer keeps the encoded text of every record of the last state it wrote; for the next state it
// reuses the text of each record that is equal to the record it was made from and encodes the
// rest. The output is byte for byte what EncodeState gives.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/identity/state.h"

namespace tarnwick::identity {

// The top-level lists of State, as bits: a writer told which lists a change touched does not
// compare the records of the others.
enum StateSection : unsigned {
  kOrganisations = 1u << 0,
  kVendors = 1u << 1,
  kIdentities = 1u << 2,
  kSessions = 1u << 3,
  kAssignments = 1u << 4,
  kPolicies = 1u << 5,
  kRequests = 1u << 6,
  kAuditEvents = 1u << 7,
  kRateEntries = 1u << 8,
  kAccessEvents = 1u << 9,
  kAllSections = (1u << 10) - 1,
};

class StateWriter {
 public:
  // The file text of `next`, valid until the next call. `prev` must be the state of the previous
  // call (or null, which encodes everything); afterwards the writer describes `next`. Lists
  // outside `changed` must be equal in `prev` and `next` (checked in debug builds).
  std::string_view Write(const State* prev, const State& next, unsigned changed = kAllSections);
  // Write without producing the text: the encoded records are brought up to date for `next`,
  // and the text is made only when it is written (Text, TakeText), so many changes between two
  // writes cost one text.
  void Update(const State* prev, const State& next, unsigned changed = kAllSections);

  // For a state changed in place since the last call (there is no previous state to compare
  // with): the record at `index` of one list changed, or one record was appended to it and
  // `dropped` records were removed from its front.
  void RewriteRecord(const State& s, unsigned section, size_t index);
  void RewriteAppended(const State& s, unsigned section, size_t dropped);

  // The text puts `session` in place of the session at `index` of the state last described,
  // which itself stays as it is: a change that the file carries before the state in memory
  // does. Dropped when that session's record is rewritten or the sessions are described afresh.
  void OverlaySession(size_t index, const Session& session);

  // The file text of the state last described, valid until the next call.
  std::string_view Text() { return Emit(); }
  // The same, moved into `into` (whose old buffer the writer keeps for the next text).
  void TakeText(std::string& into) {
    Emit();
    std::swap(out_, into);
  }

 private:
  struct Cache {
    std::vector<std::string> organisations, vendors, identities, sessions, assignments, policies,
        requests, rate_entries;
    std::deque<std::string> audit_events, access_events;  // lose texts at the front, as the logs
  };
  template <class F>
  void ForEach(const State* prev, const State& s, F&& f);
  std::string_view Emit();

  Cache cache_;
  std::unordered_map<size_t, std::string> session_overlay_;  // index -> text used in its place
  std::string out_;  // reused, so a rewrite does not fault in a fresh buffer of the file's size
};

}  // namespace tarnwick::identity
