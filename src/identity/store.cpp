#include "src/identity/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <ranges>
#include <utility>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/log.h"
#include "src/base/strings.h"
#include "src/identity/event_bounds.h"
#include "src/identity/journal.h"

namespace tarnwick::identity {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::Time;

namespace {

constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kStateDirMode = 0700;
constexpr std::string_view kTempPrefix = ".vendor-state-";
// The least size the journal may reach before the state file is rewritten.
constexpr size_t kJournalFloorBytes = 256 << 10;
// The most sessions whose times of use any write carries; more wait for the next second.
constexpr size_t kUsesPerWrite = 64;
// The most access events recorded in the background that may wait for the disk at once; the log
// keeps no more than that many anyway. Beyond it (a disk that refuses every write during a flood
// of sign-ins) new ones are dropped, counted and logged.
constexpr size_t kMaxWaitingEvents = kMaxAccessEvents;
// The most e-mails without an identity whose failed sign-ins are counted at once.
constexpr size_t kMaxUnknownEmails = 10000;
// The least time between two log lines about entries that could not be recorded.
constexpr auto kDropLogInterval = std::chrono::seconds(1);

size_t KeyOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The sorted (key, index) table of one list, keyed by `field` of each record.
template <class T, class F>
void BuildKeys(const std::vector<T>& list, F field, std::vector<std::pair<size_t, size_t>>& keys) {
  keys.clear();
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(KeyOf(field(list[i])), i);
  std::sort(keys.begin(), keys.end());
}

// The entries of one key: a plain iterator pair, which every compiler the project builds with
// can iterate (std::ranges::subrange trips clang 14 on libstdc++ 12's concepts).
struct KeyRange {
  std::vector<std::pair<size_t, size_t>>::const_iterator first, last;
  auto begin() const { return first; }
  auto end() const { return last; }
};

// The indices with that key, in list order.
KeyRange Candidates(const std::vector<std::pair<size_t, size_t>>& keys, std::string_view text) {
  const size_t key = KeyOf(text);
  auto lo = std::lower_bound(keys.begin(), keys.end(), std::pair<size_t, size_t>(key, 0));
  auto hi = std::upper_bound(keys.begin(), keys.end(),
                             std::pair<size_t, size_t>(key, std::numeric_limits<size_t>::max()));
  return {lo, hi};
}

template <class L>
void KeepNewest(L& v, size_t max) {
  if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

}  // namespace

std::string HashAPIKey(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(value.data(), value.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // SHA-256 is always available in OpenSSL's default provider; without it nothing can be
    // hashed safely, so fail loudly rather than return a value that matches something.
    std::abort();
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string newStoreID(std::string_view prefix, Time t) { return base::TimeID(prefix, t); }

// ---- opening, snapshots, the file write -------------------------------------------------------

Store::Store(std::string path)
    : path_(std::move(path)),
      journal_path_(JournalPath(path_)),
      // The hooks other than `write` run with mu_ held by the group commit.
      group_(mu_, {
                      .take =
                          [this] {
                            mu_.AssertHeld();
                            takeWrite();
                          },
                      .write = [this] { return write(); },
                      .after_write =
                          [this](const Status& st) {
                            mu_.AssertHeld();
                            afterWrite(st);
                          },
                      .take_back =
                          [this] {
                            mu_.AssertHeld();
                            takeBack();
                          },
                  }) {}

void Store::takeWrite() {
  // The journal stays smaller than the state file (and than a floor that keeps a small state
  // from being rewritten for every few lines): replaying it never costs more than reading the
  // file again, and rewriting the file once it has grown so far costs at most as much again as
  // the appends did.
  const size_t limit = std::max(kJournalFloorBytes, durable_text_.size());
  events_in_write_ = waiting_events_.size();
  if (needs_rewrite_ || !journal_ok_ || journal_.size() + journal_lines_.size() > limit) {
    write_whole_ = true;
    needs_rewrite_ = false;
    journal_lines_.clear();  // the state file's text holds those changes
    journal_uses_.clear();
    journal_failures_.clear();
    encodeUses();
    writer_.TakeText(text_);
    assert(text_ == EncodeState(withUses()));
    return;
  }
  write_whole_ = false;
  // Failure counts go in as they stand now, one line per identity however many failures came
  // since the last write.
  const State& st = current();
  for (size_t i : journal_failures_) {
    if (i >= st.identities.size()) continue;
    const Identity& who = st.identities[i];
    JournalEntry e;
    e.login_failure =
        LoginFailure{who.id, static_cast<int64_t>(i), who.failed_login_count, who.locked_until};
    journal_lines_ += JournalLine(e);
  }
  journal_failures_.clear();
  // Times of use are records nobody waits for, one line per session used since the last write
  // however many checks there were. They ride on the next write; only when many sessions were
  // used in between (a line each) do they wait for the write about a second after the last
  // that carried them, so that many sessions in use cost lines once a second, not per write.
  const auto now = std::chrono::steady_clock::now();
  if (journal_uses_.empty() || (!write_uses_now_ && journal_uses_.size() > kUsesPerWrite &&
                                now - uses_written_at_ < base::GroupCommit::kDefaultInterval)) {
    writing_lines_.swap(journal_lines_);
    journal_lines_.clear();
    return;
  }
  uses_written_at_ = now;
  const State& s = current();
  for (size_t i : journal_uses_) {
    if (i >= s.sessions.size()) continue;
    auto use = uses_.find(i);
    JournalEntry e;
    e.session_use = SessionUse{s.sessions[i].token_sha256, static_cast<int64_t>(i),
                               use != uses_.end() ? use->second : s.sessions[i].last_used_at};
    journal_lines_ += JournalLine(e);
  }
  journal_uses_.clear();
  writing_lines_.swap(journal_lines_);
  journal_lines_.clear();
}

Status Store::write() {
  if (!write_whole_) {
    journal_appends_.fetch_add(1, std::memory_order_relaxed);
    return journal_.Append(writing_lines_);
  }
  state_rewrites_.fetch_add(1, std::memory_order_relaxed);
  TW_CHECK(base::ReplaceFileAtomic(path_, text_, kStateFileMode, true, kTempPrefix));
  // The state file now holds all that the journal carried. A journal that cannot be started
  // afresh for it still names the earlier state file, so the next opening does not apply it
  // either; the writes then go on rewriting the state file until one can.
  if (!journal_.is_open())
    base::Discard(
        journal_.Open(journal_path_, kStateFileMode),
        "a journal that cannot be started names the earlier state file; writes go on whole");
  journal_fresh_ = journal_.is_open() && journal_.Reset(JournalHeaderLine(text_)).ok();
  return {};
}

void Store::afterWrite(const Status& st) {
  if (write_whole_) {
    if (st) {
      std::swap(durable_text_, text_);
      durable_lines_.clear();
      journal_ok_ = journal_fresh_;
    }
  } else if (st) {
    durable_lines_ += writing_lines_;
  }
  writing_lines_.clear();
  // The events recorded in the background that this write carried are on disk now; after a
  // failed write they stay in memory, and the next write carries them.
  if (st)
    waiting_events_.erase(waiting_events_.begin(),
                          waiting_events_.begin() + static_cast<std::ptrdiff_t>(events_in_write_));
  events_in_write_ = 0;
  logDropped(false);
  // After a failed write, of either kind, the next one rewrites the state file: it carries the
  // changes of memory that no caller is told are saved (times of use, failure counts, events
  // recorded in the background) whose lines the failed write took.
  if (!st) needs_rewrite_ = true;
  // Times of use that the write left for later are counted again, so that the background
  // writer comes back for them.
  if (!journal_uses_.empty()) group_.Later();
}

Result<std::shared_ptr<Store>> Store::OpenStore(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error("vendor state path must be absolute");
  std::shared_ptr<Store> store(new Store(path));
  // Nobody else can reach the store yet; its lock is held all the same for what it guards.
  base::MutexLock l(store->mu_);
  // A write cut off by a crash leaves its temporary behind; only a completed rename counts.
  base::RemoveStaleTemporaries(base::DirName(path), kTempPrefix);
  auto content = base::ReadFile(path);
  if (!content) {
    if (!content.error().is(ErrorKind::kNotFound)) return std::move(content).error();
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty()) TW_CHECK(base::MakeDirs(dir, kStateDirMode));
    store->swap(std::make_shared<const State>());
    TW_CHECK(store->persist(std::make_shared<State>()));
    store->group_.Start();
    return store;
  }
  auto state = DecodeState(*content);
  if (!state) return std::move(state).error();
  // The changes appended since the file was last written whole.
  auto journal = base::ReadFile(store->journal_path_);
  if (!journal && !journal.error().is(ErrorKind::kNotFound)) return std::move(journal).error();
  const std::string journal_text = journal ? std::move(*journal) : std::string();
  auto replayed = ReplayJournal(*state, *content, journal_text);
  if (!replayed) return DamagedJournalError(store->journal_path_, replayed.error());
  const JournalReplay replay = *replayed;
  if (replay.continues) {
    const size_t first = journal_text.find('\n') + 1;
    const size_t whole = journal_text.rfind('\n') + 1;
    store->durable_lines_ = journal_text.substr(first, whole - first);
  }
  // A journal cut off by a crash, or one that continues no file, gets no appends: the first
  // write rewrites the state file and starts it afresh.
  if (auto opened = store->journal_.Open(store->journal_path_, kStateFileMode); opened)
    store->journal_ok_ = replay.continues && !replay.cut;
  store->swap(std::make_shared<const State>(std::move(state).value()));
  // The writer must describe the loaded state before any change is written: an in-place edit
  // re-encodes only the changed record and reuses the cached text of all the others.
  // Only fills the writer's cache of encoded records (the text itself is the file just read).
  base::Discard(store->writer_.Write(nullptr, store->current()),
                "only fills the writer's cache of encoded records");
  store->durable_text_ = std::move(*content);
  store->reindex(kAllSections);
  store->group_.Start();
  return store;
}

std::shared_ptr<const State> Store::Snapshot() const {
  base::MutexLock l(ptr_mu_);
  return state_;
}

std::vector<Identity> Store::IdentitiesWithEmail(std::string_view email) const {
  const std::string_view wanted = base::TrimSpace(email);
  const std::string folded = base::FoldCase(wanted);
  std::vector<Identity> out;
  // Read under the store's lock, which every change holds: no snapshot is handed out, so the
  // caller's sign-in attempt never makes the store copy the state for its own changes.
  base::MutexLock l(mu_);
  for (const auto& [key, i] : Candidates(email_keys_, folded)) {
    const Identity& who = current().identities[i];
    if (base::EqualFold(who.email, wanted)) out.push_back(who);
  }
  return out;
}

Store::Counters Store::counters() const {
  return {state_copies_.load(std::memory_order_relaxed), group_.wakeups(),
          state_rewrites_.load(std::memory_order_relaxed),
          journal_appends_.load(std::memory_order_relaxed),
          dropped_entries_.load(std::memory_order_relaxed)};
}

std::shared_ptr<State> Store::copyState() {
  state_copies_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<State>(current());
}

void Store::swap(std::shared_ptr<const State> next) {
  std::shared_ptr<const State> old;
  {
    base::MutexLock l(ptr_mu_);
    old = std::exchange(state_, std::move(next));
    current_ = state_.get();
  }
  // `old` is released here, outside ptr_mu_, so freeing a large state never delays a Snapshot.
}

template <class F>
bool Store::editInPlace(F&& edit) {
  base::MutexLock l(ptr_mu_);
  // Under ptr_mu_ no snapshot can be taken, so a count of one means the store alone holds the
  // state and nobody can see the edit half done. The state was created non-const.
  if (state_.use_count() != 1) return false;
  State& s = const_cast<State&>(*state_);
  // Times of use kept beside a state that was shared are folded in while it is not.
  for (const auto& [i, at] : uses_) {
    s.sessions[i].last_used_at = at;
    unencoded_uses_.insert(i);  // its text (an overlay until now) is made from the record
  }
  uses_.clear();
  edit(s);
  return true;
}

Store::~Store() {
  {
    base::MutexLock l(mu_);
    write_uses_now_ = true;
  }
  group_.Stop();
}

Status Store::Flush() {
  base::MutexLock l(mu_);
  write_uses_now_ = true;
  // Counted anew, so that a write already under way, which may have left them, is not enough.
  if (!journal_uses_.empty()) group_.Later();
  Status st = group_.Flush();
  write_uses_now_ = false;
  return st;
}

State Store::withUses() const {
  State s = current();
  for (const auto& [i, at] : uses_) s.sessions[i].last_used_at = at;
  return s;
}

void Store::takeBack() {
  auto back = DecodeState(durable_text_);
  if (!back) return;  // the store wrote that text itself, so it always reads back
  // So are the journal's lines, appended since.
  if (!ApplyJournalLines(*back, durable_lines_)) return;
  journal_lines_.clear();
  journal_uses_.clear();
  needs_rewrite_ = true;
  encodeUses();
  const State& now = current();
  for (Session& sess : back->sessions) {
    const size_t i = findSession(sess.token_sha256);
    if (i == std::string::npos) continue;
    auto use = uses_.find(i);
    const Time at = use != uses_.end() ? use->second : now.sessions[i].last_used_at;
    if (at.After(sess.last_used_at)) sess.last_used_at = at;
  }
  for (Identity& who : back->identities) {
    const size_t i = findIdentity(who.id);
    if (i == std::string::npos) continue;
    who.failed_login_count = now.identities[i].failed_login_count;
    who.locked_until = now.identities[i].locked_until;
  }
  journal_failures_.clear();
  // So are the events recorded in the background and not yet on disk: nobody was told they are
  // saved, and a refused change of somebody else's does not take them back.
  for (const AccessEvent& e : waiting_events_) back->access_events.push_back(e);
  KeepNewest(back->access_events, kMaxAccessEvents);
  auto next = std::make_shared<State>(std::move(back).value());
  writer_.Update(current_, *next, kAllSections);
  uses_.clear();
  swap(std::move(next));
  reindex(kAllSections);
}

void Store::encodeUses() {
  for (size_t i : unencoded_uses_) {
    if (auto use = uses_.find(i); use != uses_.end()) {
      Session used = current().sessions[i];
      used.last_used_at = use->second;
      writer_.OverlaySession(i, used);
    } else {
      writer_.RewriteRecord(current(), kSessions, i);
    }
  }
  unencoded_uses_.clear();
}

Status Store::persist(std::shared_ptr<State> next, unsigned changed, std::string line) {
  if (line.empty())
    needs_rewrite_ = true;
  else
    journal_lines_ += line;
  adopt(std::move(next), changed);
  return group_.Commit({});
}

void Store::adopt(std::shared_ptr<State> next, unsigned changed) {
  encodeUses();
  if (next->audit_events.size() > kMaxAuditEvents) changed |= kAuditEvents;
  if (next->access_events.size() > kMaxAccessEvents) changed |= kAccessEvents;
  KeepNewest(next->audit_events, kMaxAuditEvents);
  KeepNewest(next->access_events, kMaxAccessEvents);
  if (!uses_.empty()) {
    // The times of use kept beside the state go into the new one (looked for by the token's
    // hash where the change moved the session).
    const State& now = current();
    auto& sessions = next->sessions;
    for (const auto& [i, at] : uses_) {
      const std::string& hash = now.sessions[i].token_sha256;
      size_t k = i;
      if (k >= sessions.size() || sessions[k].token_sha256 != hash) {
        auto it = std::find_if(sessions.begin(), sessions.end(),
                               [&](const Session& x) { return x.token_sha256 == hash; });
        k = it == sessions.end() ? std::string::npos : static_cast<size_t>(it - sessions.begin());
      }
      if (k != std::string::npos) sessions[k].last_used_at = at;
    }
    uses_.clear();
    changed |= kSessions;
  }
  writer_.Update(current_, *next, changed);
  swap(std::move(next));
  reindex(changed);
}

void Store::noteDropped(size_t n) {
  dropped_ += n;
  dropped_entries_.fetch_add(n, std::memory_order_relaxed);
  logDropped(true);
}

void Store::logDropped(bool asked) {
  if (dropped_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - dropped_logged_at_ < kDropLogInterval) {
    // Told within the second: the background writer comes back within about a second (it
    // writes what waits, or tries again), and says it then.
    if (asked) group_.Later();
    return;
  }
  dropped_logged_at_ = now;
  base::LogLine("identity store: " + std::to_string(dropped_) +
                " audit or sign-in entries could not be recorded (the state file or its journal " +
                "cannot be written: " + path_ + ")");
  dropped_ = 0;
}

void Store::reindex(unsigned changed) {
  const State& s = current();
  if (changed & kSessions)
    BuildKeys(
        s.sessions, [](const Session& x) -> std::string_view { return x.token_sha256; },
        session_keys_);
  if (changed & kIdentities) {
    BuildKeys(
        s.identities, [](const Identity& x) -> std::string_view { return x.id; }, identity_keys_);
    email_keys_.clear();
    email_keys_.reserve(s.identities.size());
    for (size_t i = 0; i < s.identities.size(); ++i)
      email_keys_.emplace_back(KeyOf(base::FoldCase(s.identities[i].email)), i);
    std::sort(email_keys_.begin(), email_keys_.end());
  }
}

size_t Store::findSession(std::string_view token_sha256) const {
  for (const auto& [key, i] : Candidates(session_keys_, token_sha256))
    if (current().sessions[i].token_sha256 == token_sha256) return i;
  return std::string::npos;
}

size_t Store::findIdentity(std::string_view id) const {
  for (const auto& [key, i] : Candidates(identity_keys_, id))
    if (current().identities[i].id == id) return i;
  return std::string::npos;
}

size_t Store::findEnabledIdentity(std::string_view id) const {
  for (const auto& [key, i] : Candidates(identity_keys_, id)) {
    const Identity& who = current().identities[i];
    if (who.id == id && who.enabled) return i;
  }
  return std::string::npos;
}

Status Store::Replace(State state) {
  base::MutexLock l(mu_);
  uses_.clear();  // the given state is the whole truth, its sessions' times included
  return persist(std::make_shared<State>(std::move(state)));
}

Status Store::Update(const std::function<Status(State&)>& change) {
  base::MutexLock l(mu_);
  auto next = copyState();
  // The change may move sessions, so it gets them with their times of use already in.
  for (const auto& [i, at] : uses_) next->sessions[i].last_used_at = at;
  TW_CHECK(change(*next));
  uses_.clear();
  return persist(std::move(next));
}

// ---- logs and sign-in records --------------------------------------------------------------

// Appends to one of the logs, keeping its newest `max` entries; in place when possible.
template <class L>
Status Store::appendLog(L State::*list, unsigned section, size_t max, typename L::value_type record,
                        std::string line, bool durable) {
  size_t dropped = 0;
  if (editInPlace([&](State& s) {
        auto& v = s.*list;
        v.push_back(std::move(record));
        if (v.size() > max) {
          dropped = v.size() - max;
          v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(dropped));
        }
      })) {
    writer_.RewriteAppended(current(), section, dropped);
    journal_lines_ += line;
  } else {
    auto next = copyState();
    ((*next).*list).push_back(std::move(record));
    journal_lines_ += line;
    adopt(std::move(next), section);
  }
  if (!durable) {
    group_.Later();
    return {};
  }
  Status st = group_.Commit({});
  if (!st) noteDropped(1);
  return st;
}

Status Store::RecordAudit(AuditEvent event) {
  BoundTexts(event);
  JournalEntry entry;
  entry.audit_event = event;
  std::string line = JournalLine(entry);
  base::MutexLock l(mu_);
  return appendLog(&State::audit_events, kAuditEvents, kMaxAuditEvents, std::move(event),
                   std::move(line), true);
}

void Store::RecordAccess(AccessEvent event) {
  BoundTexts(event);
  JournalEntry entry;
  entry.access_event = event;
  std::string line = JournalLine(entry);
  base::MutexLock l(mu_);
  if (waiting_events_.size() >= kMaxWaitingEvents) return noteDropped(1);
  waiting_events_.push_back(event);
  base::Discard(appendLog(&State::access_events, kAccessEvents, kMaxAccessEvents, std::move(event),
                          std::move(line), false),
                "the event is in memory; the background writer saves it");
}

Status Store::RecordLogin(std::string_view identity_id, Time at) {
  base::MutexLock l(mu_);
  auto next = copyState();
  if (size_t i = findIdentity(identity_id); i != std::string::npos) {
    Identity& who = next->identities[i];
    who.last_login_at = at;
    // Cleared here, in the change that records the success, and not from a snapshot taken
    // before the password check: a failure counted meanwhile must not survive the success.
    who.failed_login_count = 0;
    who.locked_until.reset();
  }
  return persist(std::move(next), kIdentities);
}

// ---- sessions --------------------------------------------------------------------------------

Result<CreatedSession> Store::CreateSession(std::string_view identity_id,
                                            std::chrono::nanoseconds lifetime, Time now) {
  if (lifetime < std::chrono::nanoseconds(1)) return base::Invalid("invalid session lifetime");
  CreatedSession out;
  out.token = base::RandomHex(32);
  out.session.token_sha256 = HashAPIKey(out.token);
  out.session.identity_id = std::string(identity_id);
  out.session.created_at = now;
  out.session.last_used_at = now;
  out.session.expires_at = now.Add(lifetime);
  out.session.revoked = false;

  base::MutexLock l(mu_);
  auto next = copyState();
  next->sessions.push_back(out.session);
  TW_CHECK(persist(std::move(next), kSessions));
  return out;
}

Result<Identity> Store::AuthenticateSession(std::string_view token, Time now) {
  if (token.empty()) return base::Invalid("session token required");
  const std::string hash = HashAPIKey(token);
  base::MutexLock l(mu_);
  const State& s = current();
  // The sessions with that hash in list order (through the look-up table, so the cost does not
  // grow with the state), and for each the first enabled identity of its id.
  for (const auto& entry : Candidates(session_keys_, hash)) {
    const size_t i = entry.second;
    const Session& sess = s.sessions[i];
    if (sess.token_sha256 != hash || sess.revoked || !now.Before(sess.expires_at)) continue;
    const size_t j = findEnabledIdentity(sess.identity_id);
    if (j == std::string::npos) continue;
    Identity found = s.identities[j];
    // The time of use is a record, not something the caller is told is saved: it is written
    // with the next durable change or within about a second, so session checks do not each
    // wait for a rewrite of the whole file. A state that a snapshot shares is not copied for it:
    // the use is kept beside the state (and in the file's text) until the next change.
    // Its text for the file is made when the file is next written, not on every check.
    if (!editInPlace([&](State& st) { st.sessions[i].last_used_at = now; })) uses_[i] = now;
    unencoded_uses_.insert(i);
    journal_uses_.insert(i);
    group_.Later();
    return found;
  }
  return Error("invalid or expired session", ErrorKind::kPermission);
}

Status Store::RevokeSession(std::string_view token) { return RevokeSessionHash(HashAPIKey(token)); }

Status Store::RevokeSessionHash(std::string_view token_sha256) {
  base::MutexLock l(mu_);
  size_t i = findSession(token_sha256);
  if (i == std::string::npos) return Error("session not found", ErrorKind::kNotFound);
  auto next = copyState();
  next->sessions[i].revoked = true;
  return persist(std::move(next), kSessions);
}

Status Store::RevokeIdentitySessions(std::string_view identity_id) {
  base::MutexLock l(mu_);
  const State& s = current();
  bool any = std::any_of(s.sessions.begin(), s.sessions.end(), [&](const Session& x) {
    return x.identity_id == identity_id && !x.revoked;
  });
  if (!any) return {};
  auto next = copyState();
  for (auto& x : next->sessions)
    if (x.identity_id == identity_id) x.revoked = true;
  return persist(std::move(next), kSessions);
}

// ---- lock-out and submission limit ---------------------------------------------------------

Result<std::optional<Time>> Store::RegisterLoginFailure(std::string_view email, Time now,
                                                        int64_t threshold,
                                                        std::chrono::nanoseconds lock_time) {
  const std::string wanted = base::ToLower(base::TrimSpace(email));
  const std::string folded = base::FoldCase(wanted);
  base::MutexLock l(mu_);
  const State& s = current();
  size_t idx = std::string::npos;
  // The identities of that e-mail in list order, through the look-up table.
  for (const auto& [key, i] : Candidates(email_keys_, folded)) {
    const Identity& who = s.identities[i];
    if (!who.password_hash.empty() && base::EqualFold(who.email, wanted)) {
      idx = i;
      break;
    }
  }
  if (idx == std::string::npos) {
    // An e-mail without any identity is counted too, in memory only, so that after repeated
    // failures it reads as locked, as an account's e-mail does.
    if (folded.empty()) return std::optional<Time>();
    for (const auto& [key, i] : Candidates(email_keys_, folded))
      if (base::EqualFold(s.identities[i].email, wanted)) return std::optional<Time>();
    return chargeUnknownEmail(folded, now, threshold, lock_time);
  }
  // One counter of one identity: edited in place when no snapshot shares the state, so that a
  // flood of failed sign-ins costs no copy of a large state.
  auto charge = [&](Identity& who) {
    who.failed_login_count++;
    if (who.failed_login_count >= threshold) {
      who.locked_until = now.Add(lock_time);
      who.failed_login_count = 0;
    }
    return who.locked_until;
  };
  // The count holds in memory at once (the lock-out works whatever the disk does); its line is
  // made when the background writer next writes, one per identity however many failures came
  // in between, so a flood of failures costs bounded memory and no wait.
  std::optional<Time> locked;
  if (!editInPlace([&](State& st) { locked = charge(st.identities[idx]); })) {
    auto next = copyState();
    locked = charge(next->identities[idx]);
    adopt(std::move(next), kIdentities);
  } else {
    writer_.RewriteRecord(current(), kIdentities, idx);
  }
  journal_failures_.insert(idx);
  group_.Later();
  return locked;
}

std::optional<Time> Store::chargeUnknownEmail(const std::string& folded, Time now,
                                              int64_t threshold,
                                              std::chrono::nanoseconds lock_time) {
  auto [it, added] = unknown_emails_.try_emplace(folded);
  if (added) {
    unknown_order_.push_back(folded);
    // The table stays bounded: the e-mails counted longest ago go first.
    while (unknown_emails_.size() > kMaxUnknownEmails && !unknown_order_.empty()) {
      unknown_emails_.erase(unknown_order_.front());
      unknown_order_.pop_front();
    }
    it = unknown_emails_.find(folded);
    if (it == unknown_emails_.end()) return std::nullopt;
  }
  UnknownEmail& u = it->second;
  if (++u.failed >= threshold) {
    u.locked_until = now.Add(lock_time);
    u.failed = 0;
  }
  return u.locked_until;
}

std::optional<Time> Store::UnknownEmailLock(std::string_view email) const {
  const std::string folded = base::FoldCase(base::TrimSpace(email));
  base::MutexLock l(mu_);
  auto it = unknown_emails_.find(folded);
  if (it == unknown_emails_.end()) return std::nullopt;
  return it->second.locked_until;
}

Status Store::ClearLoginFailures(std::string_view identity_id) {
  base::MutexLock l(mu_);
  size_t i = findIdentity(identity_id);
  if (i == std::string::npos) return {};
  auto next = copyState();
  next->identities[i].failed_login_count = 0;
  next->identities[i].locked_until.reset();
  return persist(std::move(next), kIdentities);
}

Result<bool> Store::AllowRequest(std::string_view identity_id, int64_t maximum,
                                 int64_t window_seconds, Time now) {
  if (maximum < 1 || window_seconds < 1) return base::Invalid("invalid rate-limit policy");
  const Time cutoff = now.Add(-std::chrono::seconds(window_seconds));
  base::MutexLock l(mu_);
  auto next = copyState();
  std::vector<RateEntry> kept;
  kept.reserve(next->rate_entries.size() + 1);
  int64_t count = 0;
  for (auto& e : next->rate_entries) {
    if (!e.at.After(cutoff)) continue;
    if (e.identity_id == identity_id) ++count;
    kept.push_back(std::move(e));
  }
  const bool allowed = count < maximum;
  if (allowed) kept.push_back(RateEntry{std::string(identity_id), now});
  next->rate_entries = std::move(kept);
  TW_CHECK(persist(std::move(next), kRateEntries));
  return allowed;
}

}  // namespace tarnwick::identity
