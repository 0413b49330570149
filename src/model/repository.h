// The control repository: the one interface through which every part of the system reads and
// writes certificates, jobs, schedules, estate policies and the event journal.
//
// Records are keyed by id alone (ids are unique across organisations within each kind). Get,
// list, delete and update operations are scoped by the owner (organisation) id; create, save and
// append act on whole records; the two due-work queries span all organisations. Every operation
// is atomic with respect to the others, and a change is durable when it returns without error
// (unless DeferredWrites or a WriteBatch, below, say that it is written later).
// Results are independent copies. The context is accepted for the interface's sake; the JSON-file
// implementation does not consult it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/model/records.h"

namespace tarnwick::model {

// The texts of the repository's refusals.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kCertificateExists = "certificate already exists";
inline constexpr std::string_view kJobExists = "job already exists";
inline constexpr std::string_view kPolicyExists = "policy already exists";
inline constexpr std::string_view kScheduleExists = "schedule already exists";

// The journal keeps only this many of the newest events.
inline constexpr size_t kMaxEvents = 10000;

// "record not found", with kind kNotFound so callers can test for it.
inline base::Error RecordNotFound() {
  return base::Error(std::string(kRecordNotFound), base::ErrorKind::kNotFound);
}
inline bool IsRecordNotFound(const base::Error& e) { return e.is(base::ErrorKind::kNotFound); }

// While an object of this type lives on a thread, the changes that the thread makes through a
// repository are applied in memory at once (every read sees them; inside a WriteBatch, see
// there) but written to the file later: with the next durable change of any thread, with Flush, or
// within about a second. A store writes its whole state each time, so its file always holds every
// change up to some point and never a later change without an earlier one. For work that tells
// nobody that a change is saved (the control loop's bookkeeping, the journal), so that many changes
// share one write.
class DeferredWrites {
 public:
  DeferredWrites() { ++depth_; }
  ~DeferredWrites() { --depth_; }
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;
  static bool Active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

class Repository;

// While a WriteBatch lives on a thread, the changes that the thread makes through the control
// repository are kept apart until Commit: reads of that thread see them at once, but no other
// thread sees them, and no other write (another task's change, a Flush, the background writer of
// deferred changes) puts them into the file. Commit makes them part of the shared state in one
// step and returns once they are on disk, so after a crash the batch is either wholly in the
// file or wholly absent, and a job that a batch queues cannot be started (or otherwise seen) by
// another task before the batch is committed. When that write fails they are undone in memory,
// so a change that its caller reports as failed is neither kept nor written later (a record that
// another task changed again in between keeps that later change). A record that another task
// changed while the batch was open keeps that change: the members that the batch changed take
// the batch's values, the others the stored ones. For work that makes many changes and then
// tells its caller once whether they are saved, such as a bulk operation, so that they cost one
// durable write. A batch is either committed or abandoned, never written on the way out: one
// that ends without Commit (an early return, a failure between its changes and its Commit) is
// abandoned, and its changes are dropped as if never made, since nobody would be told whether
// they were saved. Inside a batch, DeferredWrites and progress saves count as part of the batch;
// a Flush inside it writes the other changes and leaves the batch's to its Commit. A batch opened
// inside another on the same thread sees the outer one's changes and is committed (or abandoned)
// on its own.
class WriteBatch {
 public:
  explicit WriteBatch(Repository& repo) : repo_(repo), outer_(current_) { current_ = this; }
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Writes the batch's changes (and every earlier one); on failure undoes the batch's changes.
  base::Status Commit(const base::Context& ctx);
  // Drops the batch's changes: no other task ever sees them and no write carries them. What a
  // store that writes each change when it is made has written stays.
  void Abandon() { log_.reset(); }

  // The innermost batch of this thread, or null; the batch that was current when this one
  // began, or null.
  static WriteBatch* Current() { return current_; }
  WriteBatch* outer() const { return outer_; }
  Repository& repository() const { return repo_; }

  // The repository's own record of the batch's changes, kept here until Commit.
  struct Log {
    virtual ~Log() = default;
  };
  std::unique_ptr<Log>& log() { return log_; }

 private:
  Repository& repo_;
  WriteBatch* outer_;
  std::unique_ptr<Log> log_;
  static inline thread_local WriteBatch* current_ = nullptr;
};

// The changes of one operation that tells its caller once whether they are saved (a change and
// its journal entry, say), written to the file together in one durable write by Commit, so that
// after a crash they are all there or none is. Inside an open WriteBatch of the same repository
// they join it and are written by its Commit (Commit here returns at once); under DeferredWrites
// they are written with the others, as they would be one by one. Otherwise a WriteBatch of its
// own holds them (see there: invisible to other tasks until Commit, undone when that write
// fails, abandoned when it ends without Commit).
class OneWrite {
 public:
  explicit OneWrite(Repository& repo) {
    for (auto* b = WriteBatch::Current(); b; b = b->outer())
      if (&b->repository() == &repo) return;
    if (!DeferredWrites::Active()) batch_.emplace(repo);
  }
  OneWrite(const OneWrite&) = delete;
  OneWrite& operator=(const OneWrite&) = delete;
  // Writes the changes made since construction (see above); on failure they are undone.
  base::Status Commit(const base::Context& ctx) {
    if (!batch_) return {};
    base::Status st = batch_->Commit(ctx);
    batch_.reset();
    return st;
  }

 private:
  std::optional<WriteBatch> batch_;
};

// One certificate as stored, shared and never changed, with a number that changes whenever the
// stored record changes (0: unknown, for stores that do not number their records).
struct CertificateRef {
  std::shared_ptr<const Certificate> record;
  uint64_t revision = 0;
};

// An organisation's certificates in the order of ListCertificates and its estate policies in
// the order of ListPolicies, taken together. The list of certificates is shared and never
// changed; `revision` names it: two views with the same revision other than 0 hold the same
// certificates in the same order. `policies_revision` changes whenever any estate policy
// changes (0: unknown).
struct CertificateView {
  std::shared_ptr<const std::vector<CertificateRef>> certificates;
  uint64_t revision = 0;
  std::vector<EstatePolicy> policies;
  uint64_t policies_revision = 0;
};

class Repository {
 public:
  // A change applied by an Update operation under the repository's lock. It receives a copy of
  // the stored record and may change it freely; returning an error discards the change. It must
  // not call the repository (the lock is held) and should not block for long.
  template <class T>
  using Change = std::function<base::Status(T&)>;

  virtual ~Repository() = default;

  // Adds the event at the end of the journal, which keeps the newest kMaxEvents.
  virtual base::Status AppendEvent(const base::Context& ctx, const Event& e) = 0;

  // Store a new record; an id already present fails with "<kind> already exists".
  virtual base::Status CreateCertificate(const base::Context& ctx, const Certificate& c) = 0;
  virtual base::Status CreateJob(const base::Context& ctx, const Job& j) = 0;
  virtual base::Status CreatePolicy(const base::Context& ctx, const EstatePolicy& p) = 0;
  virtual base::Status CreateSchedule(const base::Context& ctx, const Schedule& s) = 0;

  // Removes the policy when it belongs to `owner_id`; else "record not found".
  virtual base::Status DeletePolicy(const base::Context& ctx, std::string_view owner_id,
                                    std::string_view id) = 0;

  // Queued jobs whose run_at is not after `now`, of every organisation, earliest run_at first;
  // at most `limit` when limit > 0.
  virtual base::Result<std::vector<Job>> DueJobs(const base::Context& ctx, base::Time now,
                                                 int limit) = 0;
  // Enabled schedules whose next_run_at is not after `now`, earliest first; at most `limit`
  // when limit > 0.
  virtual base::Result<std::vector<Schedule>> DueSchedules(const base::Context& ctx, base::Time now,
                                                           int limit) = 0;

  // Jobs of every organisation whose status is "running", oldest run_at first.
  virtual base::Result<std::vector<Job>> RunningJobs(const base::Context& ctx) = 0;
  // Certificates of every organisation, not revoked, whose next_renewal_at is set but whose
  // renewal is not armed: no schedule of theirs is enabled, and none has already run at that
  // time (last_run_at equal to it). Earliest next_renewal_at first; at most `limit` when
  // limit > 0.
  virtual base::Result<std::vector<Certificate>> UnscheduledRenewals(const base::Context& ctx,
                                                                     int limit) = 0;

  // The record with that id when it belongs to `owner_id`; else "record not found".
  virtual base::Result<Certificate> GetCertificate(const base::Context& ctx,
                                                   std::string_view owner_id,
                                                   std::string_view id) = 0;
  virtual base::Result<Job> GetJob(const base::Context& ctx, std::string_view owner_id,
                                   std::string_view id) = 0;
  virtual base::Result<EstatePolicy> GetPolicy(const base::Context& ctx, std::string_view owner_id,
                                               std::string_view id) = 0;

  // The schedules of one certificate of `owner_id`, in the order of ListSchedules, without
  // going through the organisation's other schedules.
  virtual base::Result<std::vector<Schedule>> CertificateSchedules(
      const base::Context& ctx, std::string_view owner_id, std::string_view certificate_id) {
    TW_TRY(auto all, ListSchedules(ctx, owner_id));
    std::vector<Schedule> out;
    for (auto& s : all)
      if (s.certificate_id == certificate_id) out.push_back(std::move(s));
    return out;
  }

  // All records of `owner_id` (an empty list when there are none): certificates by common_name
  // ascending, jobs by created_at newest first, policies by name ascending, schedules by
  // next_run_at earliest first.
  virtual base::Result<std::vector<Certificate>> ListCertificates(const base::Context& ctx,
                                                                  std::string_view owner_id) = 0;
  virtual base::Result<std::vector<Job>> ListJobs(const base::Context& ctx,
                                                  std::string_view owner_id) = 0;
  virtual base::Result<std::vector<EstatePolicy>> ListPolicies(const base::Context& ctx,
                                                               std::string_view owner_id) = 0;
  virtual base::Result<std::vector<Schedule>> ListSchedules(const base::Context& ctx,
                                                            std::string_view owner_id) = 0;

  // Replace the stored record with the same id, whatever its owner; an unknown id fails with
  // "record not found".
  virtual base::Status SaveCertificate(const base::Context& ctx, const Certificate& c) = 0;
  virtual base::Status SaveJob(const base::Context& ctx, const Job& j) = 0;
  virtual base::Status SavePolicy(const base::Context& ctx, const EstatePolicy& p) = 0;
  virtual base::Status SaveSchedule(const base::Context& ctx, const Schedule& s) = 0;
  // SaveJob for a change that only reports a running job's progress (stage, percent, message):
  // the store may keep it in memory and write it with the next durable change or shortly after,
  // so it is not durable when this returns. Without such a store it is SaveJob.
  virtual base::Status SaveJobProgress(const base::Context& ctx, const Job& j) {
    return SaveJob(ctx, j);
  }
  // Writes every change made so far, deferred ones included, before it returns (the changes of
  // an open WriteBatch of the calling thread are written by its Commit).
  virtual base::Status Flush(const base::Context&) { return {}; }
  // Flush, and then leave the files in their most compact form (a store that keeps a log of
  // changes beside its state file folds it in): for a clean stop.
  virtual base::Status Checkpoint(const base::Context& ctx) { return Flush(ctx); }
  // Writes the changes of `batch` (see WriteBatch) and undoes them when that fails. A store
  // that writes each change when it is made has nothing left to write.
  virtual base::Status CommitBatch(const base::Context& ctx, WriteBatch& batch) {
    batch.log().reset();
    return Flush(ctx);
  }

  // ListCertificates and ListPolicies of one organisation without copying the certificates.
  virtual base::Result<CertificateView> ViewCertificates(const base::Context& ctx,
                                                         std::string_view owner_id) {
    CertificateView view;
    TW_TRY(auto certs, ListCertificates(ctx, owner_id));
    TW_TRY(view.policies, ListPolicies(ctx, owner_id));
    auto refs = std::make_shared<std::vector<CertificateRef>>();
    refs->reserve(certs.size());
    for (auto& c : certs) refs->push_back({std::make_shared<const Certificate>(std::move(c)), 0});
    view.certificates = std::move(refs);
    return view;
  }

  // Atomic read-change-write of one record: under one hold of the lock, looks the record up as
  // the get operations do ("record not found" for an unknown id or another owner's record),
  // applies `change` to a copy and, when it succeeds, stores and persists the copy. The record
  // stays under its id and owner whatever `change` does to them. Returns the stored record; an
  // error of `change` is returned as it is and nothing is written.
  virtual base::Result<Certificate> UpdateCertificate(const base::Context& ctx,
                                                      std::string_view owner_id,
                                                      std::string_view id,
                                                      const Change<Certificate>& change) = 0;
  virtual base::Result<EstatePolicy> UpdatePolicy(const base::Context& ctx,
                                                  std::string_view owner_id, std::string_view id,
                                                  const Change<EstatePolicy>& change) = 0;
  virtual base::Result<Job> UpdateJob(const base::Context& ctx, std::string_view owner_id,
                                      std::string_view id, const Change<Job>& change) = 0;
  virtual base::Result<Schedule> UpdateSchedule(const base::Context& ctx, std::string_view owner_id,
                                                std::string_view id,
                                                const Change<Schedule>& change) = 0;
};

inline WriteBatch::~WriteBatch() {
  Abandon();
  current_ = outer_;
}

inline base::Status WriteBatch::Commit(const base::Context& ctx) {
  if (!log_) return {};
  return repo_.CommitBatch(ctx, *this);
}

}  // namespace tarnwick::model
