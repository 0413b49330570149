// The identity store's journal: the changes made since the state file was last written whole,
// one line each, appended and flushed to disk beside it (state file path + ".journal"), so that
// a small change is durable without a rewrite of the whole file. The changes it carries are the
// ones that come in floods or on every request: an access event (a failed sign-in), an audit
// event (every change made through the API), a session's time of use and an identity's sign-in
// failure count. Every other change rewrites the state file, which takes in everything the
// journal held, and starts the journal afresh.
//
// Format: lines of compact JSON, each ending in a newline. The first names the state file that
// the journal continues, by the SHA-256 of its bytes: {"state_sha256":"<64 hex digits>"}. Each
// further line holds one change, as one member: "access_event" or "audit_event" (the record as
// the state file holds it), "session_use" or "login_failure". A journal whose first line names
// another state file (the state file was replaced whole after the journal was last started, and
// holds all that it carried; or it was put back from elsewhere) is not applied. A last line
// without its newline was cut off by a crash before its flush and was never reported as saved;
// it is left out. Any other line that does not read is an error, so nothing is lost unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/identity/state.h"

namespace tarnwick::identity {

// A session's time of use: the session at `index` of the sessions (found by its token hash when
// it is not there).
struct SessionUse {
  std::string token_sha256 = {};
  int64_t index = 0;
  base::Time last_used_at = {};
  bool operator==(const SessionUse&) const = default;
};
TW_JSON(SessionUse, TW_M(token_sha256), TW_M(index), TW_M(last_used_at));

// An identity's sign-in failure count and lock, as they stand after a failed sign-in.
struct LoginFailure {
  std::string identity_id = {};
  int64_t index = 0;
  int64_t failed_login_count = 0;
  std::optional<base::Time> locked_until = std::nullopt;
  bool operator==(const LoginFailure&) const = default;
};
TW_JSON(LoginFailure, TW_M(identity_id), TW_M(index), TW_M(failed_login_count),
        TW_MO(locked_until));

// One line of the journal after the first: exactly one member is set.
struct JournalEntry {
  std::optional<AccessEvent> access_event = std::nullopt;
  std::optional<AuditEvent> audit_event = std::nullopt;
  std::optional<SessionUse> session_use = std::nullopt;
  std::optional<LoginFailure> login_failure = std::nullopt;
};
TW_JSON(JournalEntry, TW_MO(access_event), TW_MO(audit_event), TW_MO(session_use),
        TW_MO(login_failure));

struct JournalHeader {
  std::string state_sha256 = {};
};
TW_JSON(JournalHeader, TW_M(state_sha256));

// The journal of the state file at `state_path`.
std::string JournalPath(std::string_view state_path);

// The first line of a journal that continues a state file of bytes `state_text`.
std::string JournalHeaderLine(std::string_view state_text);
// The line of one change.
std::string JournalLine(const JournalEntry& entry);

// Applies one change to `state` as the store made it (the logs keep their newest entries).
void ApplyJournalEntry(State& state, JournalEntry entry);
// Applies the change lines `lines` (no first line; each line ends in a newline).
base::Status ApplyJournalLines(State& state, std::string_view lines);

// What a journal read at opening gave.
struct JournalReplay {
  bool continues = false;  // its first line names this state file
  size_t applied = 0;      // changes applied
  bool cut = false;        // a last line without its newline was left out
};
// Applies the journal `journal` to `state`, decoded from `state_text`, when it continues that
// state file.
base::Result<JournalReplay> ReplayJournal(State& state, std::string_view state_text,
                                          std::string_view journal);

// The error of a journal that does not read (`why`, which names its line), naming the file and
// what the operator can do: nothing is guessed, so the state is not opened until either is done.
base::Error DamagedJournalError(const std::string& journal_path, const base::Error& why);

// The state that the state file at `path` and its journal hold together, read without changing
// either: what a store opened on them would hold. For readers of the files other than the store.
base::Result<State> ReadStateFiles(const std::string& path);

}  // namespace tarnwick::identity
