// Helpers shared by the repository's tests: the shared scratch directory and record makers.
#pragma once

#include <sys/stat.h>

#include <string>

#include "src/base/files.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"

namespace tarnwick::repository::jsonfile::testing {

using tarnwick::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<unreadable>");
}

// What the state file and its journal file hold together, in the state file's form.
inline std::string ReadState(const std::string& path) {
  auto r = Repository::ReadStateFiles(path);
  return r ? *r : "<unreadable: " + r.error().text() + ">";
}

// A text that makes a record's line in the journal file longer than a page. On a full disk an
// append that fits in what is left of the journal file's last page is still written (and is
// durable); a test of a refused write makes its first refused change longer than that.
inline const std::string kPageFiller(5000, 'p');

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline model::Certificate MakeCert(std::string id, std::string owner, std::string cn) {
  model::Certificate c;
  c.id = std::move(id);
  c.owner_id = std::move(owner);
  c.common_name = std::move(cn);
  c.provider = "sectigo";
  c.deployment_owner = std::string(model::kOwnerTarnwick);
  c.status = std::string(model::kCertificatePending);
  c.created_at = base::Time::FromUnix(1700000000);
  c.updated_at = c.created_at;
  return c;
}

inline model::Job MakeJob(std::string id, std::string owner, base::Time run_at,
                          std::string_view status = model::kJobQueued) {
  model::Job j;
  j.id = std::move(id);
  j.owner_id = std::move(owner);
  j.certificate_id = "cert-1";
  j.operation = std::string(model::kOperationIssue);
  j.status = std::string(status);
  j.stage = "queued";
  j.run_at = run_at;
  j.created_at = run_at;
  j.updated_at = run_at;
  return j;
}

inline model::Event MakeEvent(std::string id, std::string owner = "org-1") {
  model::Event e;
  e.id = std::move(id);
  e.owner_id = std::move(owner);
  e.type = "job.queued";
  e.at = base::Time::FromUnix(1700000000);
  return e;
}

}  // namespace tarnwick::repository::jsonfile::testing
