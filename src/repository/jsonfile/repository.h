// The JSON-file control repository: every control record of every organisation, held in memory
// and in one state file that is rewritten whole after every change.
//
// One mutex serialises every operation's change, so each operation is atomic with respect to the
// others. A change is made in memory first and then written; when the write fails the change
// stays in memory, the operation returns the error, the file keeps its previous content and the
// next successful write brings it up to date. Writers share rewrites: the file is written outside
// the mutex by one caller at a time, and each caller waits for the first write that includes its
// change (group commit), so N concurrent changes cost about two rewrites, not N. Progress reports
// of running jobs and changes made under model::DeferredWrites are not waited for: a background
// writer carries them to the file within about a second, unless a durable change does first. Each
// write goes to a temporary file
// ".state-<16 random hex digits>" in the same directory (mode 0600 set before any byte is written),
// is flushed, renamed over the state file, and the directory is flushed, so a change is durable
// when the operation returns and a crash leaves either the old or the new file.
//
// The file is a JSON object with the members "certificates", "jobs", "schedules" (objects keyed
// by id in byte order), "events" (list, oldest first, at most 10,000) and "policies", indented by
// two spaces, without a final newline. Each record's text (with its key, for the objects) is kept
// next to it and re-encoded only when the record changes. A write takes a snapshot of the texts
// under the mutex (shared references, no copy of their bytes) and hands them to the kernel as one
// gathered write outside it, so neither the mutex nor the writer copies the whole state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/model/repository.h"

namespace tarnwick::repository::jsonfile {

class Repository final : public model::Repository {
 public:
  // Opens the state file at `path`, which must be absolute ("repository path must be
  // absolute"). A missing file is created with the empty state (its directory with mode 0700);
  // an unreadable or malformed file is an error and is left as it is. Temporary files that an
  // interrupted write left in the directory are removed.
  static base::Result<std::shared_ptr<Repository>> Open(const std::string& path);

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

  base::Status SaveCertificate(const base::Context& ctx, const model::Certificate& c) override;
  base::Status SaveJob(const base::Context& ctx, const model::Job& j) override;
  base::Status SavePolicy(const base::Context& ctx, const model::EstatePolicy& p) override;
  base::Status SaveSchedule(const base::Context& ctx, const model::Schedule& s) override;
  base::Status SaveJobProgress(const base::Context& ctx, const model::Job& j) override;
  base::Status Flush(const base::Context& ctx) override;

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
  // How many times the state file has been rewritten since Open.
  int64_t rewrites() const;
  // The whole state as the file holds it after the last successful write (for tests and tools).
  std::string EncodeState() const;

  // A record with its encoded text, indented for its place in the file, preceded by the
  // separator ",\n    " and, for a record of an object, by its quoted key and ": ". The text is
  // shared with writes in progress and never changed: a changed record gets a new one.
  template <class T>
  struct Entry {
    T record;
    std::shared_ptr<const std::string> text;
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
  explicit Repository(std::string path) : path_(std::move(path)) {}

  void SnapshotLocked(Snapshot& out) const;
  // Ends a change made under `lock`: counts it and, unless it may wait (`lazy`, or deferred
  // writes on this thread), waits until a write that includes it is on disk.
  base::Status FinishLocked(std::unique_lock<std::mutex>& lock, bool lazy = false);
  // Waits until every change up to `version` is on disk. One caller at a time writes the whole
  // state (outside the lock, so reads and further changes go on meanwhile); the others wait for
  // the write that includes their change, so concurrent writers share one rewrite. The error of
  // a failed write that included the change is returned.
  base::Status CommitLocked(std::unique_lock<std::mutex>& lock, uint64_t version);
  // The background writer of lazy and deferred changes (at most one write a second), which also
  // closes the files that writes replaced.
  void RunFlusher(std::stop_token stop);
  // Closes the replaced files held in `retired_`, with the lock released.
  void CloseRetiredLocked(std::unique_lock<std::mutex>& lock);

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable written_;   // a write ended
  std::condition_variable_any lazy_;  // a change is waiting for the background writer
  uint64_t version_ = 0;              // changes made
  uint64_t durable_ = 0;              // changes on disk
  uint64_t failed_through_ = 0;       // changes included in the last failed write
  base::Error failed_;                // that write's error
  bool writing_ = false;
  int64_t rewrites_ = 0;
  std::chrono::steady_clock::time_point last_write_{};
  Table<model::Certificate> certificates_;
  Table<model::Job> jobs_;
  Table<model::Schedule> schedules_;
  std::deque<Entry<model::Event>> events_;
  Table<model::EstatePolicy> policies_;
  Snapshot snapshot_;  // the last write's pieces, kept so that their lists are reused
  // Replaced state files, still open, for the background writer to close.
  std::vector<int> retired_;
  std::jthread flusher_;  // last: started once the rest is built, stopped first
};

}  // namespace tarnwick::repository::jsonfile
