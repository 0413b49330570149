// The identity store: the only reader and writer of the identity state file.
//
// The state lives in memory as an immutable snapshot (std::shared_ptr<const State>). Snapshot()
// hands out the current pointer, so it costs nothing and a snapshot never changes or tears.
// Every change takes the store's one lock, copies the state (or edits it in place when no
// snapshot shares it), changes it and swaps it in; then it waits until the whole file
// (temporary file ".vendor-state-" + random in the same directory, mode 0600, flushed, renamed)
// has been written with the change. The writing follows base::GroupCommit: concurrent changes
// share one rewrite, an operation returns only once its change is on disk, and a failed write
// takes back every change it did not save, each of whose operations returns the write error.
// The changes that come in floods or on every request (access and audit events, a session's time
// of use, an identity's sign-in failure count) are not a rewrite of the whole file: they are
// appended to the journal beside it (journal.h) and flushed, in one append for all that arrive
// together. Any other change rewrites the state file, which then holds all the journal carried,
// and the journal starts afresh; so does a journal that has grown as large as the state file.
// The store takes back by putting back what the state file and the journal hold, except for two
// kinds of record that are kept as they stand in memory because no caller is told they are saved:
// a session's time of use (carried to the disk by the background writer), and the sign-in
// failure count and lock of an identity (a full disk must not switch the lock-out off).
//
// A session check never copies the state: when a snapshot shares the state, the time of use is
// kept beside it (and written into the file's text) until the next change folds it in.
//
// Times are passed by the callers (the server clock); the store keeps them as given.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/files.h"
#include "src/base/group_commit.h"
#include "src/base/mutex.h"
#include "src/base/time.h"
#include "src/identity/state.h"
#include "src/identity/state_writer.h"

namespace tarnwick::identity {

// The lower-case hexadecimal SHA-256 of the value's bytes (64 digits). Used for API-key secrets,
// session tokens and activation tokens.
std::string HashAPIKey(std::string_view value);

// A record id made from a time: prefix, "-", UTC "YYYYMMDDTHHMMSS.nnnnnnnnn". Two ids made with the
// same prefix and time are equal.
std::string newStoreID(std::string_view prefix, base::Time t);

// What the vendor request worker hands to Complete after a successful issuance.
struct ProviderResult {
  std::string ProviderRequestID;
  base::Time ExpiresAt;
  std::string CertificatePath;
};

// A new session: the token for the browser (stored nowhere) and the stored record.
struct CreatedSession {
  std::string token;
  Session session;
};

class Store {
 public:
  // Opens the state file at `path` (absolute), creating it with its directories (mode 0700) and
  // the fresh empty state when it does not exist.
  static base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // The current state. The pointer stays valid and unchanged however the store moves on.
  std::shared_ptr<const State> Snapshot() const TW_EXCLUDES(ptr_mu_);

  // Copies of the identities whose e-mail equals `email` (trimmed, any letter case), in list
  // order: what a sign-in attempt reads, taken without holding a snapshot across the attempt
  // (a shared state would make the attempt's own changes copy it), and without a scan.
  std::vector<Identity> IdentitiesWithEmail(std::string_view email) const TW_EXCLUDES(mu_);

  // Counts of the store's own work since it was opened, for tests and benchmarks: whole copies
  // of the state made for a change, and wake-ups of the background writer by session uses.
  struct Counters {
    uint64_t state_copies = 0;
    uint64_t writer_wakeups = 0;
    uint64_t state_rewrites = 0;   // writes of the whole state file
    uint64_t journal_appends = 0;  // appends to the journal
    uint64_t dropped_entries = 0;  // audit and access events that could not be recorded
  };
  Counters counters() const;

  // Adopts `state` as the whole state and writes the file (for the administration tool, which
  // supplies a whole state; handlers use Update).
  base::Status Replace(State state) TW_EXCLUDES(mu_);

  // Runs `change` on a copy of the current state under the store's lock; when it succeeds the copy
  // is adopted and the file written, otherwise its error is returned and nothing changes. The
  // change must not call the store.
  base::Status Update(const std::function<base::Status(State&)>& change) TW_EXCLUDES(mu_);

  // Append an event (id and time are the caller's); the logs keep the newest 5000 audit and 2000
  // access events. Texts are cut to kMaxEventEmailBytes (e-mail addresses) and
  // kMaxEventTextBytes (every other text, also inside `data`) first. An audit event is written
  // before RecordAudit returns. An access event records only what happened and promises the
  // caller nothing: it is in memory at once and written in the background within about a second
  // (Flush writes it now), so a flood of sign-ins never waits for the disk. Events that cannot
  // be recorded (a write refused; more access events waiting for the disk than the log keeps)
  // are counted and logged, at most once a second.
  base::Status RecordAudit(AuditEvent event) TW_EXCLUDES(mu_);
  void RecordAccess(AccessEvent event) TW_EXCLUDES(mu_);
  // Writes now what the background writer would carry within the second (the times of use of
  // sessions), so that a stop loses none of it: returns once a write that covers every change so
  // far has succeeded, or with the error of this caller's own failed write.
  base::Status Flush() TW_EXCLUDES(mu_);
  // Records a successful sign-in: sets last_login_at of the first identity with that id and, in
  // the same change, clears its failure count and lock; writes the file (an unknown id is no
  // error).
  base::Status RecordLogin(std::string_view identity_id, base::Time at) TW_EXCLUDES(mu_);

  // Sessions.
  base::Result<CreatedSession> CreateSession(std::string_view identity_id,
                                             std::chrono::nanoseconds lifetime, base::Time now)
      TW_EXCLUDES(mu_);
  // The enabled identity of an unrevoked session whose expires_at lies after now; records the use
  // (written with the next durable change or within about a second, not waited for; with many
  // sessions in use at once, within about a second).
  base::Result<Identity> AuthenticateSession(std::string_view token, base::Time now)
      TW_EXCLUDES(mu_);
  base::Status RevokeSession(std::string_view token) TW_EXCLUDES(mu_);
  base::Status RevokeIdentitySessions(std::string_view identity_id) TW_EXCLUDES(mu_);
  base::Status RevokeSessionHash(std::string_view token_sha256) TW_EXCLUDES(mu_);

  // Login lock-out: charges the first identity with that e-mail (any case, trimmed) that has a
  // local password; at `threshold` failures it is locked until now + lock_time. Returns the
  // identity's locked_until afterwards (absent when none, or when no identity was charged). The
  // count holds in memory at once; it is written in the background like an access event (one
  // line per identity for all the failures since the last write), never waited for.
  base::Result<std::optional<base::Time>> RegisterLoginFailure(std::string_view email,
                                                               base::Time now, int64_t threshold,
                                                               std::chrono::nanoseconds lock_time)
      TW_EXCLUDES(mu_);
  // The lock of an e-mail that no identity has, kept in memory only: RegisterLoginFailure counts
  // the failures of such an e-mail like an identity's (for the newest 10000 of them), so that an
  // unknown e-mail reads as locked after repeated failures, as a known one does.
  std::optional<base::Time> UnknownEmailLock(std::string_view email) const TW_EXCLUDES(mu_);
  base::Status ClearLoginFailures(std::string_view identity_id) TW_EXCLUDES(mu_);
  // Vendor submission limit over a sliding window; true when the submission was counted. On a
  // failed write the error is returned and the submission is not counted.
  base::Result<bool> AllowRequest(std::string_view identity_id, int64_t maximum,
                                  int64_t window_seconds, base::Time now) TW_EXCLUDES(mu_);

  // Vendor request lifecycle (requests.cpp).
  base::Status AddRequest(RequestRecord record, AuditEvent event) TW_EXCLUDES(mu_);
  std::vector<RequestRecord> RequestsFor(const Identity& actor) const;
  base::Result<RequestRecord> RequestFor(const Identity& actor, std::string_view id) const;
  base::Result<RequestRecord> Decide(std::string_view id, bool approve, base::Time now,
                                     const Identity& actor) TW_EXCLUDES(mu_);
  base::Status RecoverInterrupted(base::Time now) TW_EXCLUDES(mu_);
  // The first queued request, now running; nullopt when none is queued (nothing written).
  base::Result<std::optional<RequestRecord>> ClaimQueued(base::Time now) TW_EXCLUDES(mu_);
  base::Status UpdateProgress(std::string_view id, std::string_view stage, std::string_view message,
                              int64_t percent) TW_EXCLUDES(mu_);
  base::Status Complete(std::string_view id, const std::optional<base::Error>& issuance_error,
                        base::Time now, const ProviderResult& result) TW_EXCLUDES(mu_);
  base::Result<RequestRecord> AdvanceHandoff(std::string_view id, std::string_view step,
                                             base::Time now, const Identity& actor)
      TW_EXCLUDES(mu_);
  base::Result<RequestRecord> MarkRetrieved(std::string_view id, base::Time now,
                                            const Identity& actor) TW_EXCLUDES(mu_);
  base::Result<RequestRecord> RecordReminder(std::string_view id, base::Time now,
                                             const Identity& actor) TW_EXCLUDES(mu_);

 private:
  explicit Store(std::string path);

  // Trims the logs of `next` (a copy of the current state with one change), folds in the
  // session uses kept beside the state, makes it the current state and writes it. `changed`
  // names the lists the change touched (StateSection bits); the others must be as in the current
  // state. Called with mu_ held.
  // `line` is the journal line of the change; without one the next write rewrites the state file.
  base::Status persist(std::shared_ptr<State> next, unsigned changed = kAllSections,
                       std::string line = {}) TW_REQUIRES(mu_);
  // Runs `edit` on the current state itself when no snapshot shares it, so that a small change to
  // a large state costs no copy; false (and nothing run) when it is shared. Called with mu_ held.
  template <class F>
  bool editInPlace(F&& edit) TW_REQUIRES(mu_) TW_EXCLUDES(ptr_mu_);
  // After a failed write: the state becomes what the file holds, with the times of use and the
  // sign-in failure counters of memory. Called with mu_ held.
  void takeBack() TW_REQUIRES(mu_);
  // Brings the writer's text of every session in unencoded_uses_ up to date. Called with mu_
  // held, before anything else asks the writer for text or compares records with it.
  void encodeUses() TW_REQUIRES(mu_);
  // The current state with the times of use kept beside it: what the file's text describes.
  State withUses() const TW_REQUIRES(mu_);
  // Rebuilds the look-up tables of the lists in `changed` for the current state.
  void reindex(unsigned changed) TW_REQUIRES(mu_);
  // The index of the first session with that token hash, or npos.
  size_t findSession(std::string_view token_sha256) const TW_REQUIRES(mu_);
  // The first enabled identity with that id, or npos.
  size_t findEnabledIdentity(std::string_view id) const TW_REQUIRES(mu_);
  size_t findIdentity(std::string_view id) const TW_REQUIRES(mu_);
  // Appends to a log; `durable`: waits for the disk (else the background writer carries it).
  template <class L>
  base::Status appendLog(L State::*list, unsigned section, size_t max,
                         typename L::value_type record, std::string line, bool durable)
      TW_REQUIRES(mu_);
  // Makes `next` the current state without writing (the part of persist that adopts a change).
  void adopt(std::shared_ptr<State> next, unsigned changed) TW_REQUIRES(mu_);
  // Counts entries that could not be recorded and logs them (at most once a second).
  void noteDropped(size_t n) TW_REQUIRES(mu_);
  std::optional<base::Time> chargeUnknownEmail(const std::string& folded, base::Time now,
                                               int64_t threshold,
                                               std::chrono::nanoseconds lock_time) TW_REQUIRES(mu_);
  void logDropped(bool asked) TW_REQUIRES(mu_);
  // The group commit's hooks (see base::GroupCommit): what the next write holds, the write, and
  // what follows it.
  void takeWrite() TW_REQUIRES(mu_);
  base::Status write() TW_EXCLUDES(mu_);
  void afterWrite(const base::Status& st) TW_REQUIRES(mu_);
  // A copy of the current state for a change (counted). Called with mu_ held.
  std::shared_ptr<State> copyState() TW_REQUIRES(mu_);
  // The current state for an operation holding mu_.
  const State& current() const TW_REQUIRES(mu_) { return *current_; }
  // Makes `next` the current state, for the operations and for Snapshot.
  void swap(std::shared_ptr<const State> next) TW_REQUIRES(mu_) TW_EXCLUDES(ptr_mu_);

  const std::string path_;
  // Serialises every operation's change; released while the file is written. What it guards is
  // marked so. The members a write hands from takeWrite to write and on to afterWrite (text_,
  // journal_, writing_lines_, write_whole_, journal_fresh_) are not: they belong to the one write
  // under way, which the group commit runs one at a time, and write uses them without mu_.
  mutable base::Mutex mu_;
  std::string text_;  // the text being written, owned by the one writer
  // The text of the last successful write: what the file holds.
  std::string durable_text_ TW_GUARDED_BY(mu_);
  // Times of use of sessions (by index into state_'s sessions) that the file's text already
  // carries but state_ does not, because a snapshot shared it when the use was recorded.
  std::unordered_map<size_t, base::Time> uses_ TW_GUARDED_BY(mu_);
  // Sessions (by index into state_'s sessions) whose time of use changed since the writer last
  // encoded them: a session check only notes the index, and the record's text is made once,
  // before the writer next works (encodeUses), however many checks came in between.
  std::unordered_set<size_t> unencoded_uses_ TW_GUARDED_BY(mu_);
  // Look-up tables of state_: (hash of a session's token_sha256 or of an identity's id, index),
  // sorted, so that a session check does not scan the lists.
  std::vector<std::pair<size_t, size_t>> session_keys_ TW_GUARDED_BY(mu_), identity_keys_
      TW_GUARDED_BY(mu_);
  // The same for identities by their e-mail in its folded form (base::FoldCase), so that a
  // sign-in's look-ups do not scan every identity.
  std::vector<std::pair<size_t, size_t>> email_keys_ TW_GUARDED_BY(mu_);
  std::atomic<uint64_t> state_copies_{0};
  // Guards the pointer swap, Snapshot's copy of it and edits in place of an unshared state.
  mutable base::Mutex ptr_mu_;
  std::shared_ptr<const State> state_ TW_GUARDED_BY(ptr_mu_);
  // state_ as the operations holding mu_ read it: swap sets both, with both mutexes held, so
  // under mu_ alone the current state cannot change.
  const State* current_ TW_GUARDED_BY(mu_) = nullptr;
  StateWriter writer_ TW_GUARDED_BY(mu_);  // the encoded records of state_
  // The journal beside the state file, written by the one writer of the group commit.
  const std::string journal_path_;
  base::AppendFile journal_;
  // Lines of the changes made since the last write began.
  std::string journal_lines_ TW_GUARDED_BY(mu_);
  // Sessions (by index into state_'s sessions) used since the last write began: their lines are
  // made when a write begins, one per session however many uses came in between.
  std::unordered_set<size_t> journal_uses_ TW_GUARDED_BY(mu_);
  // Identities (by index into state_'s identities) whose failure count changed since the last
  // write began: their lines are made when a write begins, one per identity.
  std::unordered_set<size_t> journal_failures_ TW_GUARDED_BY(mu_);
  // Access events recorded in the background and not yet on disk, oldest first, and how many of
  // them the write under way carries: a write that another change makes fail does not take
  // them back.
  std::deque<AccessEvent> waiting_events_ TW_GUARDED_BY(mu_);
  size_t events_in_write_ TW_GUARDED_BY(mu_) = 0;
  // Failed sign-ins of e-mails that no identity has (by folded e-mail), in memory only, and the
  // order in which they were first counted.
  struct UnknownEmail {
    int64_t failed = 0;
    std::optional<base::Time> locked_until;
  };
  std::unordered_map<std::string, UnknownEmail> unknown_emails_ TW_GUARDED_BY(mu_);
  std::deque<std::string> unknown_order_ TW_GUARDED_BY(mu_);
  // Entries that could not be recorded since the last log line about them, and its time.
  size_t dropped_ TW_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point dropped_logged_at_ TW_GUARDED_BY(mu_){};
  std::string writing_lines_;  // what the journal write under way appends
  // The lines appended since the state file was last rewritten.
  std::string durable_lines_ TW_GUARDED_BY(mu_);
  // A change since the last write began that the journal cannot carry.
  bool needs_rewrite_ TW_GUARDED_BY(mu_) = false;
  // The journal continues the state file on disk and ends whole.
  bool journal_ok_ TW_GUARDED_BY(mu_) = false;
  bool write_whole_ = false;    // the write under way rewrites the state file
  bool journal_fresh_ = false;  // that rewrite started the journal afresh for it
  // When times of use last went into the journal; Flush and the stop write them at once.
  std::chrono::steady_clock::time_point uses_written_at_ TW_GUARDED_BY(mu_){};
  bool write_uses_now_ TW_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> state_rewrites_{0}, journal_appends_{0}, dropped_entries_{0};
  // Writes the file: durable changes are answered once on disk, session uses are carried by the
  // background writer. Last: its hooks use the members above; started once the store is built,
  // stopped first.
  base::GroupCommit group_;
};

}  // namespace tarnwick::identity
