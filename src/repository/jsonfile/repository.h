// The JSON-file control repository: every control record of every organisation, held in memory
// and on disk in one state file and the journal file beside it.
//
// One mutex serialises every operation's change, so each operation is atomic with respect to the
// others. A change is made in memory first and then written, the way base::GroupCommit writes:
// the operation returns once a write that includes it is on disk, concurrent changes share
// writes (N concurrent changes cost about two, not N), and when a write fails every change still
// waiting for the disk is undone in memory and its operation returns the write's error, so a
// change answered as failed is never written later and the files keep their previous content.
// Undoing puts back what the change replaced only where the change's own result is still in
// place: a record that a later change (deferred, say) rewrote keeps that.
//
// A write is an append to the journal file ("<state file>.journal", journal.h): the lines of the
// changes made since the last write, one line per operation or committed batch, appended and
// flushed to disk together, so a durable change costs an append of what it changed, whatever
// the size of the estate. The state file is written whole only when the journal file has grown
// to half its size (or 1 MiB, for a small state), after a failed write, when the journal file
// cannot be appended to (a crash cut its last line, it continues no state file), and at a clean
// stop (Checkpoint); that write takes in everything the journal file held and starts it afresh
// with a first line naming the new state file. Opening replays the journal file onto the state
// file it continues.
//
// Progress reports of running jobs and changes made under model::DeferredWrites are not waited
// for and never undone: the background writer carries them to disk within about a second,
// unless a durable change does first, and tries again after a failed write. Their lines are
// written in the order the changes were made, with the others, so the files always hold every
// change up to some point and never a later one without an earlier one.
//
// Changes made under model::WriteBatch are kept in the batch's own log (records as they would be
// stored, beside the stored entries they replace, and the batch's journal entries) and not in
// the shared state: the batch's thread reads through its log, every other thread and every write
// sees the shared state only, so a write by another task, a Flush or the background writer never
// puts part of an open batch on disk, and the control loop never finds a job that an open batch
// queued. Commit puts the whole log into the shared state under one hold of the mutex, as one
// line of the journal file, and waits for the write that includes it, like any durable change
// (and shares it with them); when that write fails the batch is undone like them. Where another
// task changed a record after the batch first touched it, the batch's record is merged onto the
// stored one member by member: the members that the batch changed take its values, the others
// keep the stored ones; a record removed meanwhile stays removed. A batch abandoned (left
// without Commit) never enters the shared state.
//
// A whole write goes to a temporary file ".state-<16 random hex digits>" in the same directory
// (mode 0600 set before any byte is written), is flushed, renamed over the state file, and the
// directory is flushed, so a crash leaves either the old or the new file; the journal file is
// started afresh only after that, and until then still names the old file, which a new file
// makes it no longer apply to.
//
// The state file is a JSON object with the members "certificates", "jobs", "schedules" (objects
// keyed by id in byte order), "events" (list, oldest first, at most 10,000) and "policies",
// indented by two spaces, without a final newline. Each record is kept as a shared,
// never-changed value with its text (with its key, for the objects), encoded only when the
// record changes; the journal file's line of a change is made from that same text. A whole write
// takes a snapshot of the texts under the mutex (shared references, no copy of their bytes) and
// hands them to the kernel as one gathered write outside it, so neither the mutex nor the writer
// copies the whole state. A certificate listing hands out shared references the same way, and
// keeps each organisation's sorted list to hand out again until any certificate changes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/base/error.h"
#include "src/base/files.h"
#include "src/base/group_commit.h"
#include "src/base/mutex.h"
#include "src/model/repository.h"
#include "src/repository/jsonfile/journal.h"

namespace tarnwick::repository::jsonfile {

class Repository final : public model::Repository {
 public:
  // Opens the state file at `path`, which must be absolute ("repository path must be
  // absolute"), with the changes of its journal file. A missing file is created with the empty
  // state (its directory with mode 0700); an unreadable or malformed file, or a journal file with
  // a damaged line other than a last one cut off, is an error and both are left as they are.
  // Temporary files that an interrupted write left in the directory are removed.
  static base::Result<std::shared_ptr<Repository>> Open(const std::string& path);
  // The state that the state file at `path` and its journal file hold together, in the state
  // file's form: what a repository opened on them would hold and write, read without changing
  // either. For readers of the files other than the repository (tools, tests).
  static base::Result<std::string> ReadStateFiles(const std::string& path);

  base::Status AppendEvent(const base::Context& ctx, const model::Event& e) override;

  base::Status CreateCertificate(const base::Context& ctx, const model::Certificate& c) override;
  base::Status CreateJob(const base::Context& ctx, const model::Job& j) override;
  base::Status CreatePolicy(const base::Context& ctx, const model::EstatePolicy& p) override;
  base::Status CreateSchedule(const base::Context& ctx, const model::Schedule& s) override;

  base::Status DeletePolicy(const base::Context& ctx, std::string_view owner_id,
                            std::string_view id) override;

  base::Result<std::vector<model::Job>> DueJobs(const base::Context& ctx, base::Time now,
                                                int limit) override;
  base::Result<std::vector<model::Schedule>> DueSchedules(const base::Context& ctx, base::Time now,
                                                          int limit) override;

  base::Result<std::vector<model::Job>> RunningJobs(const base::Context& ctx) override;
  base::Result<std::vector<model::Certificate>> UnscheduledRenewals(const base::Context& ctx,
                                                                    int limit) override;

  base::Result<model::Certificate> GetCertificate(const base::Context& ctx,
                                                  std::string_view owner_id,
                                                  std::string_view id) override;
  base::Result<model::Job> GetJob(const base::Context& ctx, std::string_view owner_id,
                                  std::string_view id) override;
  base::Result<model::EstatePolicy> GetPolicy(const base::Context& ctx, std::string_view owner_id,
                                              std::string_view id) override;

  base::Result<std::vector<model::Certificate>> ListCertificates(
      const base::Context& ctx, std::string_view owner_id) override;
  base::Result<std::vector<model::Job>> ListJobs(const base::Context& ctx,
                                                 std::string_view owner_id) override;
  base::Result<std::vector<model::EstatePolicy>> ListPolicies(const base::Context& ctx,
                                                              std::string_view owner_id) override;
  base::Result<std::vector<model::Schedule>> ListSchedules(const base::Context& ctx,
                                                           std::string_view owner_id) override;
  base::Result<std::vector<model::Schedule>> CertificateSchedules(
      const base::Context& ctx, std::string_view owner_id,
      std::string_view certificate_id) override;

  base::Status SaveCertificate(const base::Context& ctx, const model::Certificate& c) override;
  base::Status SaveJob(const base::Context& ctx, const model::Job& j) override;
  base::Status SavePolicy(const base::Context& ctx, const model::EstatePolicy& p) override;
  base::Status SaveSchedule(const base::Context& ctx, const model::Schedule& s) override;
  base::Status SaveJobProgress(const base::Context& ctx, const model::Job& j) override;
  base::Status Flush(const base::Context& ctx) override;
  // Writes the state file whole, taking in what the journal file holds, unless it holds nothing
  // yet; then every change so far is on disk.
  base::Status Checkpoint(const base::Context& ctx) override;
  base::Status CommitBatch(const base::Context& ctx, model::WriteBatch& batch) override;
  base::Result<model::CertificateView> ViewCertificates(const base::Context& ctx,
                                                        std::string_view owner_id) override;

  base::Result<model::Certificate> UpdateCertificate(
      const base::Context& ctx, std::string_view owner_id, std::string_view id,
      const Change<model::Certificate>& change) override;
  base::Result<model::EstatePolicy> UpdatePolicy(
      const base::Context& ctx, std::string_view owner_id, std::string_view id,
      const Change<model::EstatePolicy>& change) override;
  base::Result<model::Job> UpdateJob(const base::Context& ctx, std::string_view owner_id,
                                     std::string_view id,
                                     const Change<model::Job>& change) override;
  base::Result<model::Schedule> UpdateSchedule(const base::Context& ctx, std::string_view owner_id,
                                               std::string_view id,
                                               const Change<model::Schedule>& change) override;

  ~Repository() override;

  // The state file's path.
  const std::string& path() const { return path_; }
  // The writes made since Open, for tests and benchmarks.
  struct Counters {
    int64_t writes = 0;    // of either kind
    int64_t rewrites = 0;  // of the whole state file
    int64_t appends = 0;   // to the journal file
  };
  Counters counters() const;
  int64_t writes() const { return counters().writes; }
  int64_t rewrites() const { return counters().rewrites; }
  // The whole state as the file holds it after the last successful write (for tests and tools).
  std::string EncodeState() const;

  // A record with its encoded text, indented for its place in the file, preceded by the
  // separator ",\n    " and, for a record of an object, by its quoted key and ": ". The text is
  // shared with writes in progress and never changed: a changed record gets a new one.
  // `revision` is unique among the repository's records and changes with the record.
  template <class T>
  struct Entry {
    std::shared_ptr<const T> record;
    std::shared_ptr<const std::string> text;
    uint64_t revision = 0;
  };
  template <class T>
  using Table = std::map<std::string, Entry<T>, std::less<>>;
  // The file's text as a list of pieces in order, and references that keep the records' texts
  // alive (and unchanged) while the pieces are in use.
  struct Snapshot {
    std::vector<std::string_view> pieces;
    std::vector<std::shared_ptr<const std::string>> keep;
    size_t bytes = 0;
  };

 private:
  explicit Repository(std::string path);

  // Puts back what one change replaced; runs under the lock.
  using Undo = base::GroupCommit::Undo;
  // One record as an open batch has it: the entry it first saw (none: absent) and its own (none:
  // removed).
  template <class T>
  struct Pending {
    std::optional<Entry<T>> base;
    std::optional<Entry<T>> mine;
  };
  template <class T>
  using Overlay = std::map<std::string, Pending<T>, std::less<>>;
  struct BatchLog;
  // The open batches of this thread whose logs belong to this repository, innermost first.
  std::vector<BatchLog*> LayersLocked() const;
  // The log of this thread's innermost open batch (made on first use), or null when there is no
  // batch or its log belongs to another repository.
  BatchLog* OpenLogLocked();
  // The record under `key` as this thread sees it (its batches' logs, then the shared state), or
  // null.
  template <class T>
  const Entry<T>* LookLocked(const Table<T>& table, std::string_view key) const;
  template <class T>
  base::Result<const Entry<T>*> FindLocked(const Table<T>& table, std::string_view owner_id,
                                           std::string_view id) const;
  // Calls `f` with every record of `table` as this thread sees it, in key order.
  template <class T, class F>
  void EachLocked(const Table<T>& table, F&& f) const;
  // Stores (or, with no entry, removes) the record under `key`: into this thread's open batch,
  // or into the shared state, ended by FinishLocked.
  template <class T>
  base::Status PutRecordLocked(Table<T>& table, std::string_view key,
                               std::type_identity_t<std::optional<Entry<T>>> entry,
                               bool lazy = false);
  // Puts a committed batch's records of one kind into `table`, each undo step into `undo`.
  template <class T>
  void ApplyLocked(Table<T>& table, Overlay<T>& overlay, std::vector<Undo>& undo);

  // Reads the state file's text `content` and the journal file into the tables (of a
  // repository that holds nothing yet); `for_writing` opens the journal file for appends.
  base::Status Load(std::string content, bool for_writing);
  void SnapshotLocked(Snapshot& out) const;
  // What the next write holds, just before it begins: the lines to append, or a snapshot of the
  // whole state.
  void TakeWriteLocked();
  // The one durable write, with mu_ released: the append, or the rewrite of the state file from
  // snapshot_, which leaves the file it replaced open in replaced_ and starts the journal file
  // afresh.
  base::Status WriteTaken();
  void AfterWriteLocked(const base::Status& st);
  // Ends a change made to the shared state, which `undo` reverses: counts it and, unless it may
  // wait (`lazy`, or deferred writes on this thread), waits until a write that includes it is on
  // disk; when that write fails the change is undone and the write's error returned.
  base::Status FinishLocked(Undo undo, bool lazy = false);
  // Revisions are unique in the process, not only in one repository, so that a record's
  // revision never names another repository's record.
  static uint64_t NextRevisionLocked();
  template <class T>
  Entry<T> MakeEntryLocked(std::string_view key, T record);
  Entry<model::Event> MakeEventLocked(model::Event record);
  // Sets (or, with no entry, removes) the record under `key`; returns how to put it back.
  template <class T>
  Undo PutLocked(Table<T>& table, const std::string& key,
                 std::type_identity_t<std::optional<Entry<T>>> entry);
  Undo AppendLocked(Entry<model::Event> entry);
  // The atomic update of one record of `table`.
  template <class T>
  base::Result<T> UpdateLocked(Table<T>& table, std::string_view owner_id, std::string_view id,
                               const Change<T>& change);
  // Closes the replaced files held in `retired_`, with mu_ released meanwhile: the background
  // writer's chore.
  void CloseRetiredLocked() TW_REQUIRES(mu_);

  std::string path_;
  const std::string journal_path_;
  mutable base::Mutex mu_;
  // Changes with every policy change and whenever a failed write undid durable changes.
  uint64_t policies_revision_ = NextRevisionLocked();
  Table<model::Certificate> certificates_;
  Table<model::Job> jobs_;
  Table<model::Schedule> schedules_;
  std::deque<Entry<model::Event>> events_;
  Table<model::EstatePolicy> policies_;
  // Each organisation's certificates in list order as ViewCertificates last handed them out,
  // with the number naming that list; dropped whenever any certificate changes.
  struct OwnerView {
    std::shared_ptr<const std::vector<model::CertificateRef>> certificates;
    uint64_t revision = 0;
  };
  std::map<std::string, OwnerView, std::less<>> views_;
  // Makes the list of every organisation that has certificates, once they are all loaded: the
  // records were just read, so their names are sorted while they are at hand, and the first list
  // of each organisation after a start finds its order made.
  void MakeViewsLocked();
  // The ids of each certificate's schedules in the shared state, kept with every change of a
  // schedule, so that a certificate's schedules are looked up rather than searched for.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> schedules_of_;
  // Moves `key` in schedules_of_ from the certificate of `was` to that of `now` (either may be
  // null: absent).
  void IndexScheduleLocked(std::string_view key, const model::Schedule* was,
                           const model::Schedule* now);
  // The journal file, written by the one writer of the group commit.
  base::AppendFile journal_;
  LineBuilder line_;            // the line of the operation under way
  std::string journal_lines_;   // lines of the changes made since the last write began
  std::string writing_lines_;   // what the append under way writes
  size_t state_bytes_ = 0;      // the state file's size on disk
  bool write_whole_ = false;    // the write under way rewrites the state file
  bool needs_rewrite_ = false;  // a write failed since the state file was last written whole
  bool rewrite_asked_ = false;  // Checkpoint asks for the next write to be whole
  bool journal_ok_ = false;     // the journal file continues the state file on disk, ends whole
  bool journal_fresh_ = false;  // the rewrite under way started the journal file afresh
  std::atomic<int64_t> rewrites_{0}, appends_{0};
  Snapshot snapshot_;  // the last write's pieces, kept so that their lists are reused
  int replaced_ = -1;  // the file that the last write replaced, still open
  // Replaced state files, still open, for the background writer to close.
  std::vector<int> retired_;
  // Writes the file: durable changes are answered once on disk, progress reports and deferred
  // changes are carried by the background writer, which also closes the replaced files. Last:
  // its hooks use the members above; started once the rest is built, stopped first.
  base::GroupCommit group_;
};

}  // namespace tarnwick::repository::jsonfile
