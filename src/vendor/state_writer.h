// Writes the state file's text, re-encoding only the records that changed since the last write.
//
// The identity store rewrites its whole file on every change (a session check included), and the
// file holds tens of thousands of records, most of which never change between two writes. The
// writer keeps the encoded text of every record of the last state it wrote; for the next state it
// reuses the text of each record that is equal to the record it was made from and encodes the
// rest. The output is byte for byte what EncodeState gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/vendor/state.h"

namespace tarnwick::vendor {

class StateWriter {
 public:
  // The file text of `next`, valid until the next call. `prev` must be the state of the previous
  // call (or null, which encodes everything); afterwards the writer describes `next`.
  std::string_view Write(const State* prev, const State& next);

 private:
  struct Cache {
    std::vector<std::string> organisations, vendors, identities, sessions, assignments, policies,
        requests, audit_events, rate_entries, access_events;
  };
  Cache cache_;
  std::string out_;  // reused, so a rewrite does not fault in a fresh buffer of the file's size
};

}  // namespace tarnwick::vendor
