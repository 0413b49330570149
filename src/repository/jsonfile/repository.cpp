#include "src/repository/jsonfile/repository.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/repository/jsonfile/batch.h"
#include "src/repository/jsonfile/journal.h"

namespace tarnwick::repository::jsonfile {
namespace {

namespace json = base::json;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using model::Certificate;
using model::EstatePolicy;
using model::Event;
using model::Job;
using model::Schedule;

// Temporary files are ".state-" followed by 16 random hex digits.
constexpr std::string_view kTempPrefix = ".state-";

// The journal file may grow to this share of the state file (and at least to the floor, so that a
// small state is not rewritten for every few changes) before the state file is written whole
// again: replaying it at opening then costs at most half again the reading of the state file,
// and each rewrite of the file is paid for by at least half its size in appends.
constexpr size_t kJournalShare = 2;
constexpr size_t kJournalFloorBytes = size_t{1} << 20;

// The journal file's first line, which is all it holds right after a rewrite.
const size_t kHeaderBytes = JournalHeaderLine(std::string(64, '0')).size();

// Records sit two levels deep in the file (top object, then the map or list), so their own
// lines are indented by four more spaces than a record encoded on its own. Raw newlines occur
// only between members: newlines inside strings are written escaped.
template <class T>
std::string EncodeEntry(const T& record) {
  std::string raw;
  json::EncodeTo(raw, record, 2);
  std::string out;
  out.reserve(raw.size() + raw.size() / 4);
  size_t start = 0;
  for (size_t nl = raw.find('\n'); nl != std::string::npos; nl = raw.find('\n', start)) {
    out.append(raw, start, nl + 1 - start);
    out.append(4, ' ');
    start = nl + 1;
  }
  out.append(raw, start, std::string::npos);
  return out;
}

// Every kept text starts with the separator that precedes a record that is not the first of its
// member; the first one is written without the comma. So a record is one piece of the write.
constexpr std::string_view kSeparator = ",\n    ";

// A journal entry's text: the separator and the record.
std::shared_ptr<const std::string> EventText(const Event& record) {
  std::string text(kSeparator);
  text += EncodeEntry(record);
  return std::make_shared<const std::string>(std::move(text));
}

// The text of a record of an object: the separator, its quoted key, ": " and the record.
template <class T>
std::shared_ptr<const std::string> RecordText(std::string_view key, const T& record) {
  std::string text(kSeparator);
  json::AppendQuoted(text, key);
  text += ": ";
  text += EncodeEntry(record);
  return std::make_shared<const std::string>(std::move(text));
}

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, Certificate>)
    return Kind::kCertificates;
  else if constexpr (std::is_same_v<T, Job>)
    return Kind::kJobs;
  else if constexpr (std::is_same_v<T, Schedule>)
    return Kind::kSchedules;
  else
    return Kind::kPolicies;
}

// The pieces of the file are string literals (static) and records' texts (kept alive by the
// snapshot's references).
void AddPiece(Repository::Snapshot& out, std::string_view piece) {
  out.pieces.push_back(piece);
  out.bytes += piece.size();
}

template <class T>
void AddText(Repository::Snapshot& out, const Repository::Entry<T>& entry, bool first) {
  AddPiece(out, std::string_view(*entry.text).substr(first ? 1 : 0));
  out.keep.push_back(entry.text);
}

// `head` is the member's opening, as in "  \"jobs\": {".
template <class T>
void AddTable(Repository::Snapshot& out, std::string_view head, const Repository::Table<T>& t,
              bool last) {
  AddPiece(out, head);
  bool first = true;
  for (const auto& [key, entry] : t) {
    AddText(out, entry, first);
    first = false;
  }
  AddPiece(out, first ? "}" : "\n  }");
  AddPiece(out, last ? "\n" : ",\n");
}

// The organisation's records ordered by `proj` under `cmp`, equal keys in id order: the entries
// sorted by reference, then handed to `out` once each in their final order. Each entry's key
// sits beside it (a text as a view of the record's own), so that comparing two entries does
// not go through their records.
// `each(f)` calls f with every entry of one kind, in id order.
template <class T, class Each, class Cmp, class Proj, class Out>
void OwnedBy(Each&& each, std::string_view owner_id, Cmp cmp, Proj proj, Out out) {
  using Key = std::remove_cvref_t<std::invoke_result_t<Proj&, const T&>>;
  using Held = std::conditional_t<std::is_same_v<Key, std::string>, std::string_view, Key>;
  using Ref = std::pair<Held, const Repository::Entry<T>*>;
  std::vector<Ref> refs;
  each([&](const Repository::Entry<T>& e) {
    if (e.record->owner_id == owner_id) refs.emplace_back(proj(*e.record), &e);
  });
  std::ranges::stable_sort(refs, cmp, &Ref::first);
  for (const auto& r : refs) out(*r.second);
}

// Copies of the organisation's records, in that order.
template <class T, class Each, class Cmp, class Proj>
std::vector<T> CopiesOwnedBy(Each&& each, std::string_view owner_id, Cmp cmp, Proj proj) {
  std::vector<T> out;
  OwnedBy<T>(each, owner_id, cmp, proj,
             [&](const Repository::Entry<T>& e) { out.push_back(*e.record); });
  return out;
}

const std::string& CommonName(const Certificate& c) { return c.common_name; }
const std::string& PolicyName(const EstatePolicy& p) { return p.name; }

template <class T>
void CutToLimit(std::vector<T>& v, int limit) {
  if (limit > 0 && static_cast<size_t>(limit) < v.size()) v.resize(static_cast<size_t>(limit));
}

// Reads the whole file into one buffer sized from the file's length, so a large state file is
// not copied again and again while it is read. There is no size cap: the file holds only what
// this process wrote, and a file that grew large over years must never keep the server from
// starting (memory is the only bound, and the state is held in memory anyway).
Result<std::string> ReadStateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathError("stat", path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::PathError("read", path, EISDIR);
  }
  std::string out;
  size_t want = static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  size_t have = 0;
  for (;;) {
    out.resize(want);
    ssize_t n = ::read(fd, out.data() + have, want - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have == want) want *= 2;  // the file grew while it was read
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace

Result<std::shared_ptr<Repository>> Repository::Open(const std::string& path) {
  if (path.empty() || path.front() != '/') return base::Invalid("repository path must be absolute");
  std::shared_ptr<Repository> repo(new Repository(path));
  std::string dir = base::DirName(path);

  auto content = ReadStateFile(path);
  if (!content) {
    if (!content.error().is(ErrorKind::kNotFound)) return std::move(content).error();
    TW_CHECK(base::MakeDirs(dir, 0700));
    {
      // The first write of a new state writes it whole and starts its journal file.
      base::MutexLock lock(repo->mu_);
      TW_CHECK(repo->FinishLocked([] {}));
    }
    repo->group_.Start();
    return repo;
  }
  TW_CHECK(repo->Load(std::move(content).value(), /*for_writing=*/true));
  base::RemoveStaleTemporaries(dir, kTempPrefix);
  repo->group_.Start();
  return repo;
}

Result<std::string> Repository::ReadStateFiles(const std::string& path) {
  TW_TRY(std::string content, ReadStateFile(path));
  // Loaded as Open would, with nothing written: its writer is never started.
  std::unique_ptr<Repository> repo(new Repository(path));
  TW_CHECK(repo->Load(std::move(content), /*for_writing=*/false));
  return repo->EncodeState();
}

Status Repository::Load(std::string content, bool for_writing) {
  const std::string sha = Sha256Hex({content});
  FileState state;
  size_t bytes = 0;
  {
    // The parsed document lives in one arena that is dropped whole once it is decoded.
    boost::json::monotonic_resource arena;
    boost::json::parse_options opts;
    opts.max_depth = 64;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(content, ec, &arena, opts);
    if (ec) return Error("invalid JSON: " + ec.message(), ErrorKind::kInvalid);
    bytes = content.size();
    std::string().swap(content);
    TW_CHECK(json::Decode(doc, state, json::DecodeOptions{.strict = false}));
  }
  // The changes appended since the file was last written whole.
  JournalReplay replay;
  {
    auto journal = ReadStateFile(journal_path_);
    if (!journal && !journal.error().is(ErrorKind::kNotFound)) return std::move(journal).error();
    if (journal) {
      TW_TRY(replay, ReplayJournal(state, sha, *journal, journal_path_));
    }
  }

  base::MutexLock lock(mu_);
  state_bytes_ = bytes;
  for (auto& [k, v] : state.certificates)
    certificates_.emplace(k, MakeEntryLocked(k, std::move(v)));
  for (auto& [k, v] : state.jobs) jobs_.emplace(k, MakeEntryLocked(k, std::move(v)));
  for (auto& [k, v] : state.schedules) {
    auto& e = schedules_.emplace(k, MakeEntryLocked(k, std::move(v))).first->second;
    IndexScheduleLocked(k, nullptr, e.record.get());
  }
  for (auto& v : state.events) events_.push_back(MakeEventLocked(std::move(v)));
  for (auto& [k, v] : state.policies) policies_.emplace(k, MakeEntryLocked(k, std::move(v)));
  MakeViewsLocked();
  if (!for_writing) return {};
  // A journal file that a crash cut off, or one that continues no file, gets no appends: the
  // first write rewrites the state file (which then holds all of it) and starts it afresh.
  journal_ok_ = replay.continues && !replay.cut;
  if (auto opened = journal_.Open(journal_path_, 0600); !opened) journal_ok_ = false;
  return {};
}

void Repository::MakeViewsLocked() {
  // The order ViewCertificates gives: by common name, records of one name in id order (the
  // table's order, kept by the stable sort).
  using Ref = std::pair<std::string_view, const Entry<Certificate>*>;
  std::map<std::string_view, std::vector<Ref>, std::less<>> owners;
  for (const auto& [k, e] : certificates_)
    owners[e.record->owner_id].emplace_back(CommonName(*e.record), &e);
  for (auto& [owner, refs] : owners) {
    std::ranges::stable_sort(refs, std::ranges::less{}, &Ref::first);
    auto list = std::make_shared<std::vector<model::CertificateRef>>();
    list->reserve(refs.size());
    for (const auto& r : refs) list->push_back({r.second->record, r.second->revision});
    views_.emplace(std::string(owner), OwnerView{std::move(list), NextRevisionLocked()});
  }
}

void Repository::SnapshotLocked(Snapshot& out) const {
  out.pieces.clear();
  out.keep.clear();
  out.bytes = 0;
  const size_t records =
      certificates_.size() + jobs_.size() + schedules_.size() + events_.size() + policies_.size();
  out.pieces.reserve(records + 32);
  out.keep.reserve(records);
  AddPiece(out, "{\n");
  AddTable(out, "  \"certificates\": {", certificates_, false);
  AddTable(out, "  \"jobs\": {", jobs_, false);
  AddTable(out, "  \"schedules\": {", schedules_, false);
  AddPiece(out, "  \"events\": [");
  bool first = true;
  for (const auto& e : events_) {
    AddText(out, e, first);
    first = false;
  }
  AddPiece(out, first ? "],\n" : "\n  ],\n");
  AddTable(out, "  \"policies\": {", policies_, true);
  AddPiece(out, "}");
}

std::string Repository::EncodeState() const {
  Snapshot snap;
  {
    base::MutexLock lock(mu_);
    SnapshotLocked(snap);
  }
  std::string out;
  out.reserve(snap.bytes);
  for (std::string_view p : snap.pieces) out += p;
  return out;
}

Repository::Repository(std::string path)
    : path_(std::move(path)),
      journal_path_(JournalPath(path_)),
      group_(mu_, {
                      // Open batches are not in the shared state, so no write holds any of
                      // them.
                      .take =
                          [this] {
                            mu_.AssertHeld();
                            TakeWriteLocked();
                          },
                      .write = [this] { return WriteTaken(); },
                      .after_write =
                          [this](const Status& st) {
                            mu_.AssertHeld();
                            AfterWriteLocked(st);
                          },
                      // A policy may have been put back.
                      .take_back =
                          [this] {
                            mu_.AssertHeld();
                            policies_revision_ = NextRevisionLocked();
                          },
                      // The hooks run with mu_ held by the group commit.
                      .chores =
                          [this] {
                            mu_.AssertHeld();
                            CloseRetiredLocked();
                          },
                  }) {}

Repository::~Repository() { group_.Stop(); }

Repository::Counters Repository::counters() const {
  return {static_cast<int64_t>(group_.writes()), rewrites_.load(std::memory_order_relaxed),
          appends_.load(std::memory_order_relaxed)};
}

void Repository::TakeWriteLocked() {
  const size_t limit = std::max(kJournalFloorBytes, state_bytes_ / kJournalShare);
  write_whole_ = rewrite_asked_ || needs_rewrite_ || !journal_ok_ ||
                 journal_.size() + journal_lines_.size() > limit;
  if (write_whole_) {
    rewrite_asked_ = needs_rewrite_ = false;
    journal_lines_.clear();  // the state file's text holds those changes
    SnapshotLocked(snapshot_);
    return;
  }
  writing_lines_.swap(journal_lines_);
  journal_lines_.clear();
}

Status Repository::WriteTaken() {
  if (!write_whole_) {
    appends_.fetch_add(1, std::memory_order_relaxed);
    return journal_.Append(writing_lines_);
  }
  rewrites_.fetch_add(1, std::memory_order_relaxed);
  // Only the writer touches the snapshot; its lists are kept between writes, its references
  // dropped once written so that replaced texts are freed. The replaced file is closed by the
  // background writer, off the caller's wait.
  Status st =
      base::ReplaceFileAtomicPieces(path_, snapshot_.pieces, 0600, true, kTempPrefix, &replaced_);
  if (st) {
    // The state file now holds all that the journal file carried. A journal file that cannot be
    // started afresh for it still names the earlier state file, so the next opening does not
    // apply it either; the writes then go on rewriting the state file until one can.
    const std::string sha = Sha256Hex(snapshot_.pieces);
    if (!journal_.is_open())
      base::Discard(
          journal_.Open(journal_path_, 0600),
          "a journal that cannot be started names the earlier state file; writes go on whole");
    journal_fresh_ = journal_.is_open() && journal_.Reset(JournalHeaderLine(sha)).ok();
  }
  snapshot_.keep.clear();
  return st;
}

void Repository::AfterWriteLocked(const Status& st) {
  if (write_whole_ && st) {
    state_bytes_ = snapshot_.bytes;
    journal_ok_ = journal_fresh_;
  }
  writing_lines_.clear();
  // After a failed write, of either kind, the next one rewrites the state file: the failed one
  // took the lines of changes that stay in memory (progress reports, deferred changes), and the
  // durable changes it covered have been undone since, which the file must show too.
  if (!st) needs_rewrite_ = true;
  if (replaced_ >= 0) {
    retired_.push_back(std::exchange(replaced_, -1));
    group_.Chore();
  }
}

Status Repository::Checkpoint(const base::Context&) {
  base::MutexLock lock(mu_);
  if (journal_ok_ && journal_.size() <= kHeaderBytes && journal_lines_.empty())
    return group_.Flush();
  rewrite_asked_ = true;
  return group_.Commit({});
}

// ---- records and their undoing ---------------------------------------------------------------

uint64_t Repository::NextRevisionLocked() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

template <class T>
Repository::Entry<T> Repository::MakeEntryLocked(std::string_view key, T record) {
  auto text = RecordText(key, record);
  return {std::make_shared<const T>(std::move(record)), std::move(text), NextRevisionLocked()};
}

Repository::Entry<Event> Repository::MakeEventLocked(Event record) {
  auto text = EventText(record);
  return {std::make_shared<const Event>(std::move(record)), std::move(text), NextRevisionLocked()};
}

template <class T>
Repository::Undo Repository::PutLocked(Table<T>& t, const std::string& key,
                                       std::type_identity_t<std::optional<Entry<T>>> entry) {
  std::string kept(key);  // `key` may be the erased entry's own
  std::optional<Entry<T>> before;
  auto it = t.find(key);
  if (it != t.end()) before = it->second;
  // What this change leaves under the key: its own text, or nothing.
  std::shared_ptr<const std::string> mark = entry ? entry->text : nullptr;
  if constexpr (std::is_same_v<T, Schedule>)
    IndexScheduleLocked(kept, before ? before->record.get() : nullptr,
                        entry ? entry->record.get() : nullptr);
  // The change's part of the line that the journal file gets for the operation.
  if (entry)
    line_.Put(KindOf<T>(), *entry->text);
  else
    line_.Remove(KindOf<T>(), kept);
  if (entry) {
    if (it != t.end())
      it->second = std::move(*entry);
    else
      t.emplace(key, std::move(*entry));
  } else if (it != t.end()) {
    t.erase(it);
  }
  if constexpr (std::is_same_v<T, Certificate>) views_.clear();
  return [this, &t, key = std::move(kept), before = std::move(before), mark] {
    mu_.AssertHeld();  // an undo step runs under the lock
    auto now = t.find(key);
    const bool ours = mark ? now != t.end() && now->second.text == mark : now == t.end();
    if (!ours) return;  // changed again since: the later change stands
    if constexpr (std::is_same_v<T, Certificate>) views_.clear();
    if constexpr (std::is_same_v<T, Schedule>)
      IndexScheduleLocked(key, now != t.end() ? now->second.record.get() : nullptr,
                          before ? before->record.get() : nullptr);
    if (!before)
      t.erase(now);
    else if (now != t.end())
      now->second = *before;
    else
      t.emplace(key, *before);
  };
}

// The batch overlay (batch.cpp) makes and puts records of every kind.
template Repository::Entry<Certificate> Repository::MakeEntryLocked(std::string_view, Certificate);
template Repository::Entry<Job> Repository::MakeEntryLocked(std::string_view, Job);
template Repository::Entry<Schedule> Repository::MakeEntryLocked(std::string_view, Schedule);
template Repository::Entry<EstatePolicy> Repository::MakeEntryLocked(std::string_view,
                                                                     EstatePolicy);
template Repository::Undo Repository::PutLocked(Table<Certificate>&, const std::string&,
                                                std::optional<Entry<Certificate>>);
template Repository::Undo Repository::PutLocked(Table<Job>&, const std::string&,
                                                std::optional<Entry<Job>>);
template Repository::Undo Repository::PutLocked(Table<Schedule>&, const std::string&,
                                                std::optional<Entry<Schedule>>);
template Repository::Undo Repository::PutLocked(Table<EstatePolicy>&, const std::string&,
                                                std::optional<Entry<EstatePolicy>>);

void Repository::IndexScheduleLocked(std::string_view key, const Schedule* was,
                                     const Schedule* now) {
  if (was && now && was->certificate_id == now->certificate_id) return;
  if (was) {
    if (auto it = schedules_of_.find(was->certificate_id); it != schedules_of_.end()) {
      if (auto k = it->second.find(key); k != it->second.end()) it->second.erase(k);
      if (it->second.empty()) schedules_of_.erase(it);
    }
  }
  if (now) {
    schedules_of_.try_emplace(now->certificate_id).first->second.emplace(key);
  }
}

Repository::Undo Repository::AppendLocked(Entry<Event> entry) {
  std::shared_ptr<const std::string> mark = entry.text;
  line_.AddEvent(*entry.text);
  events_.push_back(std::move(entry));
  std::vector<Entry<Event>> dropped;
  while (events_.size() > model::kMaxEvents) {
    dropped.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  return [this, mark, dropped = std::move(dropped)] {
    mu_.AssertHeld();  // an undo step runs under the lock
    auto it = std::find_if(events_.rbegin(), events_.rend(),
                           [&](const Entry<Event>& e) { return e.text == mark; });
    if (it == events_.rend()) return;  // already dropped by newer entries
    events_.erase(std::next(it).base());
    // The oldest entries that it pushed out come back, as far as there is room.
    for (auto d = dropped.rbegin(); d != dropped.rend() && events_.size() < model::kMaxEvents; ++d)
      events_.push_front(*d);
  };
}

Status Repository::FinishLocked(Undo undo, bool lazy) {
  line_.EndTo(journal_lines_);
  if (lazy || model::DeferredWrites::Active()) {
    group_.Later();
    return {};
  }
  return group_.Commit(std::move(undo));
}

void Repository::CloseRetiredLocked() {
  std::vector<int> fds;
  fds.swap(retired_);
  mu_.unlock();
  for (int fd : fds) ::close(fd);
  mu_.lock();
}

Status Repository::Flush(const base::Context&) {
  base::MutexLock lock(mu_);
  return group_.Flush();
}

Status Repository::SaveJobProgress(const base::Context&, const Job& j) {
  base::MutexLock lock(mu_);
  if (!LookLocked(jobs_, j.id)) return model::RecordNotFound();
  return PutRecordLocked(jobs_, j.id, MakeEntryLocked(j.id, j), /*lazy=*/true);
}

// ---- events ----------------------------------------------------------------------------------

Status Repository::AppendEvent(const base::Context&, const Event& e) {
  base::MutexLock lock(mu_);
  if (BatchLog* log = OpenLogLocked()) {
    log->events.push_back(MakeEventLocked(e));
    return {};
  }
  auto undo = AppendLocked(MakeEventLocked(e));
  return FinishLocked(std::move(undo));
}

// ---- create and save -------------------------------------------------------------------------

Status Repository::CreateCertificate(const base::Context&, const Certificate& c) {
  base::MutexLock lock(mu_);
  if (LookLocked(certificates_, c.id))
    return Error(std::string(model::kCertificateExists), ErrorKind::kConflict);
  return PutRecordLocked(certificates_, c.id, MakeEntryLocked(c.id, c));
}

Status Repository::CreateJob(const base::Context&, const Job& j) {
  base::MutexLock lock(mu_);
  if (LookLocked(jobs_, j.id)) return Error(std::string(model::kJobExists), ErrorKind::kConflict);
  return PutRecordLocked(jobs_, j.id, MakeEntryLocked(j.id, j));
}

Status Repository::CreatePolicy(const base::Context&, const EstatePolicy& p) {
  base::MutexLock lock(mu_);
  if (LookLocked(policies_, p.id))
    return Error(std::string(model::kPolicyExists), ErrorKind::kConflict);
  policies_revision_ = NextRevisionLocked();
  return PutRecordLocked(policies_, p.id, MakeEntryLocked(p.id, p));
}

Status Repository::CreateSchedule(const base::Context&, const Schedule& s) {
  base::MutexLock lock(mu_);
  if (LookLocked(schedules_, s.id))
    return Error(std::string(model::kScheduleExists), ErrorKind::kConflict);
  return PutRecordLocked(schedules_, s.id, MakeEntryLocked(s.id, s));
}

Status Repository::SaveCertificate(const base::Context&, const Certificate& c) {
  base::MutexLock lock(mu_);
  if (!LookLocked(certificates_, c.id)) return model::RecordNotFound();
  return PutRecordLocked(certificates_, c.id, MakeEntryLocked(c.id, c));
}

Status Repository::SaveJob(const base::Context&, const Job& j) {
  base::MutexLock lock(mu_);
  if (!LookLocked(jobs_, j.id)) return model::RecordNotFound();
  return PutRecordLocked(jobs_, j.id, MakeEntryLocked(j.id, j));
}

Status Repository::SavePolicy(const base::Context&, const EstatePolicy& p) {
  base::MutexLock lock(mu_);
  if (!LookLocked(policies_, p.id)) return model::RecordNotFound();
  policies_revision_ = NextRevisionLocked();
  return PutRecordLocked(policies_, p.id, MakeEntryLocked(p.id, p));
}

Status Repository::SaveSchedule(const base::Context&, const Schedule& s) {
  base::MutexLock lock(mu_);
  if (!LookLocked(schedules_, s.id)) return model::RecordNotFound();
  return PutRecordLocked(schedules_, s.id, MakeEntryLocked(s.id, s));
}

// ---- get and delete --------------------------------------------------------------------------

Result<Certificate> Repository::GetCertificate(const base::Context&, std::string_view owner_id,
                                               std::string_view id) {
  base::MutexLock lock(mu_);
  TW_TRY(auto e, FindLocked(certificates_, owner_id, id));
  return *e->record;
}

Result<Job> Repository::GetJob(const base::Context&, std::string_view owner_id,
                               std::string_view id) {
  base::MutexLock lock(mu_);
  TW_TRY(auto e, FindLocked(jobs_, owner_id, id));
  return *e->record;
}

Result<EstatePolicy> Repository::GetPolicy(const base::Context&, std::string_view owner_id,
                                           std::string_view id) {
  base::MutexLock lock(mu_);
  TW_TRY(auto e, FindLocked(policies_, owner_id, id));
  return *e->record;
}

Status Repository::DeletePolicy(const base::Context&, std::string_view owner_id,
                                std::string_view id) {
  base::MutexLock lock(mu_);
  TW_CHECK(FindLocked(policies_, owner_id, id));
  policies_revision_ = NextRevisionLocked();
  return PutRecordLocked(policies_, id, std::optional<Entry<EstatePolicy>>());
}

// ---- lists and due work ----------------------------------------------------------------------
// The tables iterate in id order and the sorts are stable, so equal keys come out in id order.

Result<std::vector<Certificate>> Repository::ListCertificates(const base::Context&,
                                                              std::string_view owner_id) {
  base::MutexLock lock(mu_);
  return CopiesOwnedBy<Certificate>(EachOfLocked(certificates_), owner_id, std::ranges::less{},
                                    CommonName);
}

Result<model::CertificateView> Repository::ViewCertificates(const base::Context&,
                                                            std::string_view owner_id) {
  model::CertificateView view;
  base::MutexLock lock(mu_);
  auto each_policy = EachOfLocked(policies_);
  view.policies =
      CopiesOwnedBy<EstatePolicy>(each_policy, owner_id, std::ranges::less{}, PolicyName);
  auto layers = LayersLocked();
  if (!layers.empty()) {
    // Inside a batch that changed certificates or policies, the view is made afresh for this
    // thread alone, under numbers of its own.
    bool certs = false, policies = false;
    for (auto* l : layers) {
      certs = certs || !l->certificates.empty();
      policies = policies || !l->policies.empty();
    }
    if (certs || policies) {
      auto refs = std::make_shared<std::vector<model::CertificateRef>>();
      OwnedBy<Certificate>(EachOfLocked(certificates_), owner_id, std::ranges::less{}, CommonName,
                           [&](const Entry<Certificate>& e) {
                             refs->push_back({e.record, e.revision});
                           });
      view.certificates = std::move(refs);
      view.revision = NextRevisionLocked();
      view.policies_revision = policies ? NextRevisionLocked() : policies_revision_;
      return view;
    }
  }
  auto it = views_.find(owner_id);
  if (it == views_.end()) {
    auto refs = std::make_shared<std::vector<model::CertificateRef>>();
    OwnedBy<Certificate>(
        [&](auto f) {
          mu_.AssertHeld();  // called at once, under the caller's lock
          for (const auto& [k, e] : certificates_) f(e);
        },
        owner_id, std::ranges::less{}, CommonName,
        [&](const Entry<Certificate>& e) {
          refs->push_back({e.record, e.revision});
        });
    it = views_.emplace(std::string(owner_id), OwnerView{std::move(refs), NextRevisionLocked()})
             .first;
  }
  view.certificates = it->second.certificates;
  view.revision = it->second.revision;
  view.policies_revision = policies_revision_;
  return view;
}

Result<std::vector<Job>> Repository::ListJobs(const base::Context&, std::string_view owner_id) {
  base::MutexLock lock(mu_);
  return CopiesOwnedBy<Job>(EachOfLocked(jobs_), owner_id, std::ranges::greater{},
                            [](const Job& j) -> const base::Time& { return j.created_at; });
}

Result<std::vector<EstatePolicy>> Repository::ListPolicies(const base::Context&,
                                                           std::string_view owner_id) {
  base::MutexLock lock(mu_);
  return CopiesOwnedBy<EstatePolicy>(EachOfLocked(policies_), owner_id, std::ranges::less{},
                                     PolicyName);
}

Result<std::vector<Schedule>> Repository::ListSchedules(const base::Context&,
                                                        std::string_view owner_id) {
  base::MutexLock lock(mu_);
  return CopiesOwnedBy<Schedule>(
      EachOfLocked(schedules_), owner_id, std::ranges::less{},
      [](const Schedule& s) -> const base::Time& { return s.next_run_at; });
}

Result<std::vector<Schedule>> Repository::CertificateSchedules(const base::Context&,
                                                               std::string_view owner_id,
                                                               std::string_view certificate_id) {
  base::MutexLock lock(mu_);
  std::vector<Schedule> out;
  const auto layers = LayersLocked();
  if (std::ranges::any_of(layers, [](BatchLog* l) { return !l->schedules.empty(); })) {
    // Inside a batch that changed schedules: through the batch's view of them all.
    EachLocked(schedules_, [&](const Entry<Schedule>& e) {
      if (e.record->certificate_id == certificate_id && e.record->owner_id == owner_id)
        out.push_back(*e.record);
    });
  } else if (auto it = schedules_of_.find(certificate_id); it != schedules_of_.end()) {
    for (const auto& key : it->second)  // in id order, as the table's
      if (auto e = schedules_.find(key);
          e != schedules_.end() && e->second.record->owner_id == owner_id)
        out.push_back(*e->second.record);
  }
  std::ranges::stable_sort(out, {}, &Schedule::next_run_at);
  return out;
}

Result<std::vector<Job>> Repository::DueJobs(const base::Context&, base::Time now, int limit) {
  base::MutexLock lock(mu_);
  std::vector<Job> out;
  EachLocked(jobs_, [&](const Entry<Job>& e) {
    if (e.record->status == model::kJobQueued && !e.record->run_at.After(now))
      out.push_back(*e.record);
  });
  std::ranges::stable_sort(out, {}, &Job::run_at);
  CutToLimit(out, limit);
  return out;
}

Result<std::vector<Schedule>> Repository::DueSchedules(const base::Context&, base::Time now,
                                                       int limit) {
  base::MutexLock lock(mu_);
  std::vector<Schedule> out;
  EachLocked(schedules_, [&](const Entry<Schedule>& e) {
    if (e.record->enabled && !e.record->next_run_at.After(now)) out.push_back(*e.record);
  });
  std::ranges::stable_sort(out, {}, &Schedule::next_run_at);
  CutToLimit(out, limit);
  return out;
}

Result<std::vector<Job>> Repository::RunningJobs(const base::Context&) {
  base::MutexLock lock(mu_);
  std::vector<Job> out;
  EachLocked(jobs_, [&](const Entry<Job>& e) {
    if (e.record->status == model::kJobRunning) out.push_back(*e.record);
  });
  std::ranges::stable_sort(out, {}, &Job::run_at);
  return out;
}

Result<std::vector<Certificate>> Repository::UnscheduledRenewals(const base::Context&, int limit) {
  base::MutexLock lock(mu_);
  // Whether one of the certificate's schedules is enabled, or last ran at its renewal time.
  auto armed = [&](const Certificate& c, const Schedule& s) {
    return s.enabled || (!s.last_run_at.IsZero() && s.last_run_at == c.next_renewal_at);
  };
  std::vector<Certificate> out;
  const auto layers = LayersLocked();
  if (std::ranges::any_of(layers, [](BatchLog* l) { return !l->schedules.empty(); })) {
    // Inside a batch that changed schedules: through the batch's view of them all.
    std::map<std::string_view, std::vector<const Schedule*>> of;
    EachLocked(schedules_, [&](const Entry<Schedule>& e) {
      of[e.record->certificate_id].push_back(e.record.get());
    });
    EachLocked(certificates_, [&](const Entry<Certificate>& e) {
      const Certificate& c = *e.record;
      if (c.next_renewal_at.IsZero() || c.status == model::kCertificateRevoked) return;
      if (auto it = of.find(c.id);
          it != of.end() &&
          std::ranges::any_of(it->second, [&](const Schedule* s) { return armed(c, *s); }))
        return;
      out.push_back(c);
    });
  } else {
    // The certificates and the index of their schedules are both in id order: walked together.
    auto of = schedules_of_.begin();
    EachLocked(certificates_, [&](const Entry<Certificate>& e) {
      mu_.AssertHeld();  // called by EachLocked, under the lock
      const Certificate& c = *e.record;
      if (c.next_renewal_at.IsZero() || c.status == model::kCertificateRevoked) return;
      while (of != schedules_of_.end() && of->first < c.id) ++of;
      if (of != schedules_of_.end() && of->first == c.id &&
          std::ranges::any_of(of->second, [&](const std::string& key) {
            mu_.AssertHeld();  // called at once, under the lock
            auto s = schedules_.find(key);
            return s != schedules_.end() && armed(c, *s->second.record);
          }))
        return;
      out.push_back(c);
    });
  }
  std::ranges::stable_sort(out, {}, &Certificate::next_renewal_at);
  CutToLimit(out, limit);
  return out;
}

// ---- atomic updates --------------------------------------------------------------------------

template <class T>
Result<T> Repository::UpdateLocked(Table<T>& t, std::string_view owner_id, std::string_view id,
                                   const Change<T>& change) {
  TW_TRY(const Entry<T>* found, FindLocked(t, owner_id, id));
  T copy = *found->record;
  if (change) TW_CHECK(change(copy));
  // The record stays under its key and with its organisation.
  copy.id = std::string(id);
  copy.owner_id = std::string(owner_id);
  if constexpr (std::is_same_v<T, EstatePolicy>) policies_revision_ = NextRevisionLocked();
  TW_CHECK(PutRecordLocked(t, id, MakeEntryLocked(id, copy)));
  return copy;
}

Result<Certificate> Repository::UpdateCertificate(const base::Context&, std::string_view owner_id,
                                                  std::string_view id,
                                                  const Change<Certificate>& change) {
  base::MutexLock lock(mu_);
  return UpdateLocked(certificates_, owner_id, id, change);
}

Result<EstatePolicy> Repository::UpdatePolicy(const base::Context&, std::string_view owner_id,
                                              std::string_view id,
                                              const Change<EstatePolicy>& change) {
  base::MutexLock lock(mu_);
  return UpdateLocked(policies_, owner_id, id, change);
}

Result<Job> Repository::UpdateJob(const base::Context&, std::string_view owner_id,
                                  std::string_view id, const Change<Job>& change) {
  base::MutexLock lock(mu_);
  return UpdateLocked(jobs_, owner_id, id, change);
}

Result<Schedule> Repository::UpdateSchedule(const base::Context&, std::string_view owner_id,
                                            std::string_view id, const Change<Schedule>& change) {
  base::MutexLock lock(mu_);
  return UpdateLocked(schedules_, owner_id, id, change);
}

}  // namespace tarnwick::repository::jsonfile
