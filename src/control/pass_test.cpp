// The writes of a control-loop pass over due jobs: the starts of all its jobs are one write,
// each on disk before its issuance; a refused start write runs nothing; a stopped pass queues
// the jobs it did not reach again.
#include <gtest/gtest.h>

#include <functional>

#include "src/base/files.h"
#include "src/control/service_fixture_test.h"
#include "tests/support/small_disk.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

// An issuer that runs `before` at each request and then hands it on.
class WatchingIssuer : public Issuer {
 public:
  WatchingIssuer(std::shared_ptr<Issuer> inner, std::function<void(const model::IssueRequest&)> f)
      : inner_(std::move(inner)), before_(std::move(f)) {}
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    ++calls;
    before_(req);
    return inner_->IssueWithProgress(ctx, req, progress);
  }
  int calls = 0;

 private:
  std::shared_ptr<Issuer> inner_;
  std::function<void(const model::IssueRequest&)> before_;
};

class PassTest : public testing::ServiceTest {
 protected:
  // `n` certificates, each with a queued issue job.
  std::vector<model::Job> QueueJobs(int n) {
    std::vector<model::Job> jobs;
    for (int i = 0; i < n; ++i) {
      CreateCertificateInput in;
      in.CommonName = "h" + std::to_string(i) + ".example.com";
      auto c = Make(in);
      auto job = svc_.Queue({}, c.owner_id, c.id, "issue");
      EXPECT_TRUE(job);
      jobs.push_back(*job);
    }
    return jobs;
  }
  // The job as the state file holds it.
  std::optional<model::Job> OnDisk(const std::string& path, const std::string& id) {
    auto reopened = repository::jsonfile::Repository::Open(path);
    if (!reopened) return std::nullopt;
    auto j = (*reopened)->GetJob({}, "org-1", id);
    if (!j) return std::nullopt;
    return *j;
  }
};

TEST_F(PassTest, TheStartsOfThePassAreOneWriteAndEachIsOnDiskBeforeItsIssuance) {
  constexpr int kJobs = 8;
  QueueJobs(kJobs);
  std::vector<std::string> not_started_on_disk;
  auto watching = std::make_shared<WatchingIssuer>(issuer_, [&](const model::IssueRequest& req) {
    auto j = OnDisk(repo_->path(), req.job_id);
    if (!j || j->status != "running") not_started_on_disk.push_back(req.job_id);
  });
  svc_.Issuer = watching;
  const auto before = repo_->rewrites();
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(pass.count, kJobs);
  EXPECT_EQ(watching->calls, kJobs);
  EXPECT_TRUE(not_started_on_disk.empty());
  // The starts, the outcomes at the end of the pass, and at most one write of the background
  // writer in between: not one write per job.
  EXPECT_LE(repo_->rewrites() - before, 3);
  for (const auto& j : Jobs()) EXPECT_EQ(j.status, "succeeded") << j.id;
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  auto on_disk = (*reopened)->ListJobs({}, "org-1");
  ASSERT_TRUE(on_disk);
  for (const auto& j : *on_disk) EXPECT_EQ(j.status, "succeeded");
}

TEST_F(PassTest, APassWhoseStartsTheDiskRefusesRunsNothing) {
  tarnwick::testing::SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  auto opened = repository::jsonfile::Repository::Open(disk / "state.json");
  ASSERT_TRUE(opened);
  repo_ = *opened;
  svc_.Repository = repo_;
  auto jobs = QueueJobs(3);
  auto watching = std::make_shared<WatchingIssuer>(issuer_, [](const model::IssueRequest&) {});
  svc_.Issuer = watching;
  ASSERT_TRUE(disk.Fill());
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_FALSE(pass.error.ok());
  EXPECT_NE(pass.error.error().text().find("no space left on device"), std::string::npos);
  EXPECT_EQ(pass.count, 0);
  EXPECT_EQ(watching->calls, 0);
  for (const auto& j : jobs) {
    EXPECT_EQ(Job(j).status, "queued") << j.id;
    EXPECT_EQ(Job(j).stage, "queued") << j.id;
    EXPECT_TRUE(Job(j).started_at.IsZero()) << j.id;
  }
  disk.Free();
  pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(watching->calls, 3);
  for (const auto& j : jobs) EXPECT_EQ(Job(j).status, "succeeded") << j.id;
}

TEST_F(PassTest, AStoppedPassQueuesTheJobsItDidNotReachAgain) {
  auto jobs = QueueJobs(3);
  std::stop_source stop;
  base::Context ctx = base::Context().WithStop(stop.get_token());
  auto watching = std::make_shared<WatchingIssuer>(
      issuer_, [&](const model::IssueRequest&) { stop.request_stop(); });
  svc_.Issuer = watching;
  auto pass = svc_.RunDueWithPolicy(ctx, 100);
  EXPECT_FALSE(pass.error.ok());
  EXPECT_EQ(watching->calls, 1);
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  int queued = 0;
  auto on_disk = (*reopened)->ListJobs({}, "org-1");
  ASSERT_TRUE(on_disk);
  for (const auto& j : *on_disk) {
    if (j.status != "queued") continue;
    ++queued;
    EXPECT_EQ(j.stage, "queued");
    EXPECT_EQ(j.status_message, "Waiting to run");
    EXPECT_TRUE(j.started_at.IsZero());
  }
  EXPECT_EQ(queued, 2);
}

}  // namespace
}  // namespace tarnwick::control
