// The writes of a control-loop pass over due jobs: each job's start is on disk before its
// certificate authority is asked, and its outcome before it is announced and before the next
// job issues; a refused start write runs nothing further; a stopped pass leaves the jobs it did
// not reach queued. Each job is judged when the pass reaches it: its maintenance window then,
// and its claim on the certificate taken then.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "src/base/files.h"
#include "src/control/service_fixture_test.h"
#include "tests/support/small_disk.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

// An issuer that runs `before` at each request and `on_progress` after each progress report has
// reached the runner, and then hands the request on; revocations go to the test issuer.
class WatchingIssuer : public Issuer, public CertificateRevoker {
 public:
  WatchingIssuer(std::shared_ptr<testing::TestIssuer> inner,
                 std::function<void(const model::IssueRequest&)> f)
      : inner_(std::move(inner)), before_(std::move(f)) {}
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    ++calls;
    before_(req);
    return inner_->IssueWithProgress(ctx, req, [&](model::Progress p) {
      const std::string stage = p.stage;
      progress(std::move(p));
      if (on_progress) on_progress(req, stage);
    });
  }
  base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                 const ca::RevocationRequest& req) override {
    return inner_->RevokeCertificate(ctx, provider, req);
  }
  int calls = 0;
  std::function<void(const model::IssueRequest&, const std::string& stage)> on_progress;

 private:
  std::shared_ptr<testing::TestIssuer> inner_;
  std::function<void(const model::IssueRequest&)> before_;
};

// Sends nothing; notes each failure mail with the job's status in the state file at that time.
class DiskCheckingNotifier : public Notifier {
 public:
  explicit DiskCheckingNotifier(std::function<std::string(const std::string& job_id)> f)
      : on_disk_(std::move(f)) {}
  base::Status SendOnce(const std::string& key, const std::string&, const std::string&) override {
    const std::string id = key.substr(4, key.size() - 4 - std::string(":failed").size());
    seen.push_back(on_disk_(id));
    return {};
  }
  std::vector<std::string> seen;

 private:
  std::function<std::string(const std::string&)> on_disk_;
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

TEST_F(PassTest, EachStartIsOnDiskBeforeTheAuthorityIsAskedAndEachOutcomeBeforeTheNextJob) {
  constexpr int kJobs = 8;
  auto jobs = QueueJobs(kJobs);
  std::vector<std::string> not_started_on_disk, earlier_not_ended_on_disk;
  std::vector<std::string> issued;
  auto watching = std::make_shared<WatchingIssuer>(issuer_, [&](const model::IssueRequest& req) {
    // Every job that issued before this one has its outcome on disk.
    for (const auto& id : issued) {
      auto j = OnDisk(repo_->path(), id);
      if (!j || j->status != "succeeded") earlier_not_ended_on_disk.push_back(id);
    }
    issued.push_back(req.job_id);
  });
  watching->on_progress = [&](const model::IssueRequest& req, const std::string& stage) {
    if (stage != "requesting") return;  // the connector is asked right after this report
    auto j = OnDisk(repo_->path(), req.job_id);
    if (!j || j->status != "running") not_started_on_disk.push_back(req.job_id);
  };
  svc_.Issuer = watching;
  const auto before = repo_->writes();
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(pass.count, kJobs);
  EXPECT_EQ(watching->calls, kJobs);
  EXPECT_TRUE(not_started_on_disk.empty());
  EXPECT_TRUE(earlier_not_ended_on_disk.empty());
  // Two writes per issued job (its start, its outcome), the journal of the last at the end, and
  // now and then one of the background writer: never more than a few beyond two per job.
  EXPECT_LE(repo_->writes() - before, 2 * kJobs + 3);
  for (const auto& j : Jobs()) EXPECT_EQ(j.status, "succeeded") << j.id;
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  auto on_disk = (*reopened)->ListJobs({}, "org-1");
  ASSERT_TRUE(on_disk);
  for (const auto& j : *on_disk) EXPECT_EQ(j.status, "succeeded");
}

// The failure mail goes out once the failure is on disk: a crash right after the mail cannot
// leave the job "running" (and failed again, with another reason, at the next start).
TEST_F(PassTest, AFailureIsOnDiskBeforeItsMailGoesOut) {
  auto jobs = QueueJobs(2);
  auto notifier = std::make_shared<DiskCheckingNotifier>([&](const std::string& id) {
    auto j = OnDisk(repo_->path(), id);
    return j ? j->status + "/" + j->stage : std::string("missing");
  });
  svc_.Notifier = notifier;
  svc_.NotifyJobFailures = true;
  testca::Behaviour refused;
  refused.request_error = "the authority refused the order";
  connector_->SetBehaviour(refused);
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(notifier->seen, (std::vector<std::string>{"failed/failed", "failed/failed"}));
}

// A window that closes while the pass runs: the job that the pass reaches after it closed waits
// for the next window (and says so on disk) instead of asking the authority.
TEST_F(PassTest, AJobReachedAfterItsMaintenanceWindowClosedWaitsForTheNext) {
  std::vector<model::Job> jobs;
  for (int i = 0; i < 2; ++i) {
    CreateCertificateInput in;
    in.CommonName = "w" + std::to_string(i) + ".example.com";
    in.MaintenanceWindowStart = "11:00";
    in.MaintenanceWindowEnd = "12:30";
    auto c = Make(in);
    auto job = svc_.Queue({}, c.owner_id, c.id, "renew");
    ASSERT_TRUE(job);
    jobs.push_back(*job);
    clock_->Advance(1s);
  }
  // Noon: inside. The first issuance takes until 12:45.
  auto watching = std::make_shared<WatchingIssuer>(
      issuer_, [&](const model::IssueRequest&) { clock_->Advance(45min); });
  svc_.Issuer = watching;
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(watching->calls, 1);
  EXPECT_EQ(Job(jobs[0]).status, "succeeded");
  auto late = OnDisk(repo_->path(), jobs[1].id);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, "queued");
  EXPECT_EQ(late->stage, "waiting_maintenance_window");
  EXPECT_EQ(late->run_at, Now().TruncateToDay().AddDays(1).Add(11h));
}

// A revocation while the pass runs, of a certificate whose job the pass has not reached yet, is
// not refused as busy; that job then finds the certificate revoked and asks nobody.
TEST_F(PassTest, ARevocationMidPassOfACertificateWhoseJobHasNotBegunGoesThrough) {
  auto first = QueueJobs(2);
  ASSERT_EQ(svc_.RunDueWithPolicy({}, 100).count, 2);  // both issued once
  std::vector<model::Job> jobs;
  for (const auto& j : first) {
    clock_->Advance(1s);  // due one after the other, in this order
    jobs.push_back(*svc_.Queue({}, j.owner_id, j.certificate_id, "issue"));
  }
  std::optional<base::Result<model::Certificate>> revoked;
  auto watching = std::make_shared<WatchingIssuer>(issuer_, [&](const model::IssueRequest& req) {
    if (req.job_id != jobs[0].id || revoked) return;
    revoked = svc_.RevokeCertificate({}, jobs[1].owner_id, jobs[1].certificate_id, "keyCompromise",
                                     "key leaked");
  });
  svc_.Issuer = watching;
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(revoked.has_value());
  ASSERT_TRUE(revoked->ok()) << revoked->error().text();
  EXPECT_EQ((*revoked)->status, "revoked");
  EXPECT_EQ(watching->calls, 1);
  EXPECT_EQ(Job(jobs[0]).status, "succeeded");
  EXPECT_EQ(Job(jobs[1]).stage, "certificate_revoked");
  // The job under way still holds its own certificate's claim.
  EXPECT_EQ(CountEvents("certificate.revoked"), 1u);
}

TEST_F(PassTest, APassWhoseStartsTheDiskRefusesRunsNothing) {
  tarnwick::testing::SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  auto opened = repository::jsonfile::Repository::Open(disk / "state.json");
  ASSERT_TRUE(opened);
  repo_ = *opened;
  svc_.Repository = repo_;
  auto jobs = QueueJobs(3);
  // Each start is longer than a page: on a full disk, an append that fits in what is left of the
  // journal file's last page is still written.
  for (auto& j : jobs)
    ASSERT_TRUE(repo_->UpdateJob({}, j.owner_id, j.id, [](model::Job& x) {
      x.status_message = std::string(5000, 'w');
      return base::Status{};
    }));
  auto watching = std::make_shared<WatchingIssuer>(issuer_, [](const model::IssueRequest&) {});
  svc_.Issuer = watching;
  ASSERT_TRUE(disk.Fill());
  auto pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_FALSE(pass.error.ok());
  EXPECT_NE(pass.error.error().text().find("no space left on device"), std::string::npos);
  EXPECT_EQ(pass.count, 0);
  // The first job's issuer got as far as the request; the authority gave it nothing.
  EXPECT_LE(watching->calls, 1);
  EXPECT_EQ(connector_->DownloadCount(), 0);
  for (const auto& j : jobs) {
    EXPECT_EQ(Job(j).status, "queued") << j.id;
    EXPECT_EQ(Job(j).stage, "queued") << j.id;
    EXPECT_TRUE(Job(j).started_at.IsZero()) << j.id;
  }
  disk.Free();
  const int calls_before = watching->calls;
  pass = svc_.RunDueWithPolicy({}, 100);
  ASSERT_TRUE(pass.error.ok()) << pass.error.error().text();
  EXPECT_EQ(watching->calls - calls_before, 3);
  for (const auto& j : jobs) EXPECT_EQ(Job(j).status, "succeeded") << j.id;
}

TEST_F(PassTest, AStoppedPassQueuesTheJobsItDidNotReachAgain) {
  auto jobs = QueueJobs(3);
  auto notifier = std::make_shared<testing::FakeNotifier>();
  svc_.Notifier = notifier;
  svc_.NotifyJobFailures = true;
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
  // Nothing of the stop is a failure: the job under way is left to the next start.
  EXPECT_TRUE(notifier->mails.empty());
  EXPECT_EQ(CountEvents("job.failed"), 0u);
}

// Asks nothing of any authority: reports the stages up to the request, is stopped there by the
// stop of the server, and ends as a connector does that abandoned its order before the authority
// could issue anything (`not_ordered`), or as one that cannot tell.
class StoppedWhileAskingIssuer : public Issuer {
 public:
  StoppedWhileAskingIssuer(std::stop_source& stop, bool not_ordered)
      : stop_(stop), not_ordered_(not_ordered) {}
  base::Result<model::IssueResult> IssueWithProgress(const base::Context&,
                                                     const model::IssueRequest&,
                                                     const model::ProgressFunc& progress) override {
    progress({"validating", 5, "Validating certificate request"});
    progress({"requesting", 35, "Submitting request to certificate authority"});
    stop_.request_stop();
    return base::wrap("request certificate",
                      not_ordered_ ? ca::NotOrdered()
                                   : base::Error("context canceled", base::ErrorKind::kCancelled));
  }

 private:
  std::stop_source& stop_;
  bool not_ordered_;
};

// A job cut off by a stop while its authority was being asked runs again as it was when the
// connector abandoned the order before anything could be issued: queued on disk (the journal
// says so), never failed, never mailed. Otherwise it is left running for the next start to settle.
TEST_F(PassTest, AJobCutOffWhileAskingItsAuthorityRunsAgainWhenNothingWasOrdered) {
  auto notifier = std::make_shared<testing::FakeNotifier>();
  svc_.Notifier = notifier;
  svc_.NotifyJobFailures = true;
  struct Row {
    bool not_ordered;
    std::string on_disk;  // the job's status on disk after the stop
  };
  const std::vector<Row> rows = {{true, "queued"}, {false, "running"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    CreateCertificateInput in;
    in.CommonName = "asking" + std::to_string(i) + ".example.com";
    auto c = Make(in);
    auto job = svc_.Queue({}, c.owner_id, c.id, "issue");
    ASSERT_TRUE(job);
    std::stop_source stop;
    svc_.Issuer = std::make_shared<StoppedWhileAskingIssuer>(stop, row.not_ordered);
    auto pass = svc_.RunDueWithPolicy(base::Context().WithStop(stop.get_token()), 100);
    EXPECT_FALSE(pass.error.ok());
    ASSERT_TRUE(repo_->Flush({}));  // as the stop of the server does
    auto on_disk = OnDisk(repo_->path(), job->id);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->status, row.on_disk) << row.not_ordered;
    // The next start.
    svc_.Issuer = issuer_;
    auto recovered = svc_.RecoverInterruptedJobs({});
    EXPECT_TRUE(recovered.error.ok());
    if (row.not_ordered) {
      EXPECT_EQ(on_disk->stage, "queued");
      EXPECT_TRUE(on_disk->started_at.IsZero());
      // The journal says why the job that had begun is queued again.
      EXPECT_EQ(CountEvents("job.requeued"), 1u);
      EXPECT_EQ(recovered.count, 0);
      EXPECT_EQ(svc_.RunDueWithPolicy({}, 100).count, 1);
      EXPECT_EQ(Job(*job).status, "succeeded");
      EXPECT_EQ(CountEvents("job.failed"), 0u);
      EXPECT_TRUE(notifier->mails.empty());
    } else {
      EXPECT_EQ(recovered.count, 1);
      EXPECT_EQ(Job(*job).status, "failed");
      EXPECT_EQ(Job(*job).stage, "interrupted");
    }
  }
}

// The stop of a server lets the job under way end as usual and reaches no further job.
TEST_F(PassTest, ADrainedPassEndsTheJobUnderWayAndReachesNoOther) {
  auto jobs = QueueJobs(3);
  std::stop_source drain;
  auto watching = std::make_shared<WatchingIssuer>(
      issuer_, [&](const model::IssueRequest&) { drain.request_stop(); });
  svc_.Issuer = watching;
  auto pass = svc_.RunDueWithPolicy({}, 100, drain.get_token());
  EXPECT_FALSE(pass.error.ok());
  EXPECT_EQ(pass.count, 1);
  EXPECT_EQ(watching->calls, 1);
  int succeeded = 0, queued = 0;
  for (const auto& j : jobs) {
    auto on_disk = OnDisk(repo_->path(), j.id);
    ASSERT_TRUE(on_disk);
    succeeded += on_disk->status == "succeeded";
    queued += on_disk->status == "queued" && on_disk->started_at.IsZero();
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(queued, 2);
}

}  // namespace
}  // namespace tarnwick::control
