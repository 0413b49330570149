// The JSON-file control repository: every control record of every organisation, held in memory
// and in one state file that is rewritten whole after every change.
//
// One mutex serialises every operation, including its file rewrite, so each operation is atomic
// with respect to the others. A change is made in memory first and then written; when the write
// fails the change stays in memory, the operation returns the error, the file keeps its previous
// content and the next successful write brings it up to date. Each write goes to a temporary file
// ".state-<16 random hex digits>" in the same directory (mode 0600 set before any byte is written),
// is flushed, renamed over the state file, and the directory is flushed, so a change is durable
// when the operation returns and a crash leaves either the old or the new file.
//
// The file is a JSON object with the members "certificates", "jobs", "schedules" (objects keyed
// by id in byte order), "events" (list, oldest first, at most 10,000) and "policies", indented by
// two spaces, without a final newline. Each record's text is kept next to it and re-encoded only
// when the record changes, so a write costs one copy of the texts into one buffer.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // The state file's path.
  const std::string& path() const { return path_; }
  // The whole state as the file holds it after the last successful write (for tests and tools).
  std::string EncodeState() const;

  // A record with its encoded text, indented for its place in the file.
  template <class T>
  struct Entry {
    T record;
    std::string text;
  };
  template <class T>
  using Table = std::map<std::string, Entry<T>, std::less<>>;

 private:
  explicit Repository(std::string path) : path_(std::move(path)) {}

  void EncodeLocked(std::string& out) const;
  base::Status PersistLocked();

  std::string path_;
  mutable std::mutex mu_;
  Table<model::Certificate> certificates_;
  Table<model::Job> jobs_;
  Table<model::Schedule> schedules_;
  std::deque<Entry<model::Event>> events_;
  Table<model::EstatePolicy> policies_;
  std::string buffer_;  // the file's text as last written
};

}  // namespace tarnwick::repository::jsonfile
