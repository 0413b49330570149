// The control state's journal: the changes made since the state file was last written whole,
// appended and flushed to disk beside it (state file path + ".journal"), so that a durable change
// costs an append of what it changed rather than a rewrite of the whole state. Every change of
// the state goes through it, whatever the record: records are written in their JSON form through
// their member tables, as the state file holds them, so a member that a record gains is carried
// without a word here.
//
// Format: lines of JSON, each ending in a newline. The first names the state file that the
// journal continues, by the SHA-256 of its bytes: {"state_sha256":"<64 hex digits>"}. Each
// further line holds the changes of one operation, or of one committed batch, which belong
// together:
//   {"certificates": {id: record, ...}, "jobs": {...}, "schedules": {...}, "policies": {...},
//    "removed": {"policies": [id, ...]}, "events": [event, ...]}
// every member left out when it has nothing. A record is stored under its id (replacing the one
// stored there), a removed one is taken away, and events are added at the end of the event list,
// which keeps its newest 10,000. A line is applied whole or not at all, so a batch is never half
// there.
//
// A journal whose first line names another state file (the state file was written whole after
// the journal was last started, and holds all that it carried; or the files were put back from
// elsewhere) is not applied. A last line without its newline was cut off by a crash before its
// flush and was never reported as saved: it is left out. Any other line that does not read is an
// error that names the file and the line, so that nothing is lost unseen.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/model/records.h"

namespace tarnwick::repository::jsonfile {

// The state file's form as read: records keyed by id; members not declared here are ignored.
struct FileState {
  std::map<std::string, model::Certificate> certificates;
  std::map<std::string, model::Job> jobs;
  std::map<std::string, model::Schedule> schedules;
  std::vector<model::Event> events;
  std::map<std::string, model::EstatePolicy> policies;
};
TW_JSON(FileState, TW_M(certificates), TW_M(jobs), TW_M(schedules), TW_M(events), TW_M(policies))

// The records that one line takes away, by kind.
struct JournalRemoved {
  std::vector<std::string> certificates;
  std::vector<std::string> jobs;
  std::vector<std::string> schedules;
  std::vector<std::string> policies;
};
TW_JSON(JournalRemoved, TW_MO(certificates), TW_MO(jobs), TW_MO(schedules), TW_MO(policies))

// One line of the journal after the first.
struct JournalLine {
  std::map<std::string, model::Certificate> certificates;
  std::map<std::string, model::Job> jobs;
  std::map<std::string, model::Schedule> schedules;
  std::map<std::string, model::EstatePolicy> policies;
  JournalRemoved removed;
  std::vector<model::Event> events;
};
TW_JSON(JournalLine, TW_MO(certificates), TW_MO(jobs), TW_MO(schedules), TW_MO(policies),
        TW_MO(removed), TW_MO(events))

struct JournalHeader {
  std::string state_sha256 = {};
};
TW_JSON(JournalHeader, TW_M(state_sha256))

// The journal of the state file at `state_path`.
std::string JournalPath(std::string_view state_path);

// The SHA-256 of text given in pieces, in lower-case hexadecimal.
std::string Sha256Hex(const std::vector<std::string_view>& pieces);
// The first line of a journal that continues a state file whose SHA-256 is `sha256`.
std::string JournalHeaderLine(std::string_view sha256);

// The kinds of record a line stores or removes.
enum class Kind { kCertificates, kJobs, kSchedules, kPolicies };

// Builds the line of one operation from the texts the repository keeps of its records, as the
// state file holds them (the separator ",\n    ", for a record of an object its quoted key and
// ": ", then the record indented for its place): their line breaks and indentation are dropped,
// which leaves each on one line (strings never hold a raw line break), so no record is encoded
// twice.
class LineBuilder {
 public:
  void Put(Kind kind, std::string_view entry_text);
  void Remove(Kind kind, std::string_view id);
  void AddEvent(std::string_view entry_text);
  bool empty() const { return empty_; }
  // Appends the line, with its newline, to `out` and starts afresh; nothing when empty.
  void EndTo(std::string& out);

 private:
  std::string puts_[4], removed_[4], events_;
  bool empty_ = true;
};

// Applies one line's changes to `state`.
void ApplyJournalLine(FileState& state, JournalLine line);

// What a journal read at opening gave.
struct JournalReplay {
  bool continues = false;  // its first line names this state file
  size_t applied = 0;      // lines applied after the first
  bool cut = false;        // a last line without its newline was left out
};
// Applies the journal `journal` (read from `journal_path`, named in errors) to `state`, decoded
// from a state file whose SHA-256 is `state_sha256`, when it continues that file.
base::Result<JournalReplay> ReplayJournal(FileState& state, std::string_view state_sha256,
                                          std::string_view journal, std::string_view journal_path);

}  // namespace tarnwick::repository::jsonfile
