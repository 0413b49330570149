/*
 * Drives the scheduler with a settable clock and a counting notifier, against a real report file
 * in the fixture's directory. Most tests store definitions, call runDueReports directly and read
 * the file back through a separate ReportFile, so they see what was written and not what the
 * scheduler holds in memory. The last two go through RunReportScheduler to check the waiting and
 * stopping of the loop.
 */
#include "src/reports/scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "src/base/files.h"
#include "src/base/periodic.h"
#include "src/reports/reports_test_support.h"

namespace tarnwick::reports {
namespace {

using base::Time;

class SchedulerTest : public testing::ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    path = dir / "reports.json";
  }
  // A daily 08:00 definition that is enabled and has a recipient, so whether it is due depends on
  // `next` alone.
  ReportDefinition Scheduled(std::string id, std::optional<Time> next) {
    ReportDefinition d = Definition("inventory");
    d.id = std::move(id);
    d.schedule = "daily";
    d.schedule_hour_utc = 8;
    d.enabled = true;
    d.next_run_at = next;
    d.recipients = {"ops@example.com"};
    return d;
  }
  void Store(std::vector<ReportDefinition> defs) {
    ReportState s;
    s.definitions = std::move(defs);
    ASSERT_TRUE(ReportFile(path).Save(s));
  }
  // Uses EXPECT because ASSERT needs a function returning void; a failed load yields an empty
  // state so that the caller can go on.
  ReportState Stored() {
    auto s = ReportFile(path).Load();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : ReportState{};
  }
  std::string path;
};

TEST_F(SchedulerTest, DueDefinitionRunsOnce) {
  Time now = clock->Now();  // 2025-03-01 08:00
  // Fifty hours before 2025-03-01 08:00 is 2025-02-27 06:00, so more than one daily run was
  // missed, yet one entry is expected.
  Store({Scheduled("report-due", now.Add(std::chrono::hours(-50)))});
  ReportScheduler scheduler(src, path);
  scheduler.runDueReports(base::Context::Background());

  auto s = Stored();
  ASSERT_EQ(s.History().size(), 1u);
  const auto& h = s.History()[0];
  EXPECT_EQ(h.report_id, "report-due");
  EXPECT_EQ(h.delivery_status, "sent");
  EXPECT_TRUE(base::FileExists(h.csv_path));
  const auto& d = s.Definitions()[0];
  ASSERT_TRUE(d.last_run_at && d.next_run_at);
  EXPECT_EQ(*d.last_run_at, now);
  EXPECT_EQ(*d.next_run_at, Time::FromCivil(2025, 3, 2, 8));  // counted from now, none made up
  EXPECT_EQ(notifier->Count(), 1u);

  // At 08:01 the stored next run is tomorrow, so this tick generates nothing.
  clock->Advance(std::chrono::minutes(1));
  scheduler.runDueReports(base::Context::Background());
  EXPECT_EQ(Stored().History().size(), 1u);
  // The clock stands exactly on the next run time, which counts as due.
  clock->Set(Time::FromCivil(2025, 3, 2, 8));
  scheduler.runDueReports(base::Context::Background());
  EXPECT_EQ(Stored().History().size(), 2u);
  EXPECT_EQ(notifier->Count(), 2u);
}

// Each definition fails a different part of the due check: one is a second early, one is overdue
// but disabled, and one has no next run.
TEST_F(SchedulerTest, NotDueLeavesTheFileAlone) {
  Time now = clock->Now();
  ReportDefinition later = Scheduled("report-later", now.Add(std::chrono::seconds(1)));
  ReportDefinition off = Scheduled("report-off", now.Add(std::chrono::hours(-1)));
  off.enabled = false;
  ReportDefinition manual = Scheduled("report-manual", std::nullopt);
  manual.schedule = "manual";
  Store({later, off, manual});
  auto before = base::ReadFile(path);
  ReportScheduler scheduler(src, path);
  scheduler.runDueReports(base::Context::Background());
  EXPECT_EQ(base::ReadFile(path).value(), before.value());
  EXPECT_EQ(notifier->Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "reports"));
}

// While the file cannot be written, a report that ran keeps its new run time in memory: it is
// not generated and mailed again at the next ticks, and its entry reaches the file once the file
// can be written.
TEST_F(SchedulerTest, WriteFailureDoesNotRemail) {
  Time now = clock->Now();
  Store({Scheduled("report-due", now)});
  auto before = base::ReadFile(path).value();
  // A directory standing at the temporary path makes opening it as a file fail, while the report
  // file itself stays readable.
  ASSERT_TRUE(base::MakeDirs(path + ".tmp", 0700));  // the replacement cannot be written

  ReportScheduler scheduler(src, path);
  // The tick at 08:00 generates and mails; those at 08:01 and 08:02 find the run time in memory
  // and merely try the write again.
  for (int tick = 0; tick < 3; ++tick) {
    scheduler.runDueReports(base::Context::Background());
    clock->Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(notifier->Count(), 1u);
  EXPECT_EQ(base::ReadFile(path).value(), before);

  // Clears the obstacle. The tick at 08:03 has nothing due but still writes what is pending, with
  // the times of the 08:00 run.
  std::filesystem::remove(path + ".tmp");
  scheduler.runDueReports(base::Context::Background());
  auto s = Stored();
  ASSERT_EQ(s.History().size(), 1u);
  EXPECT_EQ(s.History()[0].generated_at, now);
  ASSERT_TRUE(s.Definitions()[0].next_run_at);
  EXPECT_EQ(*s.Definitions()[0].next_run_at, Time::FromCivil(2025, 3, 2, 8));
  EXPECT_EQ(*s.Definitions()[0].last_run_at, now);
  EXPECT_EQ(notifier->Count(), 1u);

  // Pending results were cleared by the successful write, so another tick must not append the
  // entry a second time.
  clock->Advance(std::chrono::minutes(1));
  scheduler.runDueReports(base::Context::Background());
  EXPECT_EQ(notifier->Count(), 1u);
  EXPECT_EQ(Stored().History().size(), 1u);
}

// Two definitions fail under a clock that does not move, so their ids can differ only through what
// historyTime does with the same time. The third is sound and shows that a failure does not stop
// the rest of the tick.
TEST_F(SchedulerTest, FailuresOfOneTickGetDistinctIds) {
  Time now = clock->Now();
  ReportDefinition a = Scheduled("report-a", now);
  a.type = "bogus";  // only a hand-edited file holds such a type
  ReportDefinition b = a;
  b.id = "report-b";
  ReportDefinition c = Scheduled("report-c", now);
  Store({a, b, c});
  ReportScheduler scheduler(src, path);
  scheduler.runDueReports(base::Context::Background());

  auto s = Stored();
  ASSERT_EQ(s.History().size(), 3u);
  std::set<std::string> ids;
  for (const auto& h : s.History()) ids.insert(h.id);
  EXPECT_EQ(ids.size(), 3u);
  // Entries are appended in the order of the definitions, so the first belongs to report-a.
  const auto& failed = s.History()[0];
  EXPECT_EQ(failed.report_id, "report-a");
  EXPECT_EQ(failed.rows, 0);
  EXPECT_EQ(failed.csv_path, "");
  EXPECT_EQ(failed.delivery_status, "failed");
  EXPECT_EQ(failed.delivery_error, "unsupported report type");
  EXPECT_EQ(failed.generated_at, now);
  // A failed run moves on to the next day as well; otherwise report-b would be tried again at
  // every tick.
  EXPECT_EQ(*s.Definitions()[1].next_run_at, Time::FromCivil(2025, 3, 2, 8));
  EXPECT_EQ(notifier->Count(), 1u);
}

// A request that changes the file while the scheduler generates keeps its change.
TEST_F(SchedulerTest, ChangesDuringARunSurvive) {
  Time now = clock->Now();
  Store({Scheduled("report-due", now), Scheduled("report-doomed", now)});
  // A notifier that edits the report file from inside a send, while the scheduler is between its
  // load and its write. The update would deadlock if the scheduler held the file lock while
  // generating.
  struct Meddler final : notify::notificationSender {
    std::string path;
    bool done = false;
    base::Status Send(const std::string&, const std::string&) override { return {}; }
    base::Status SendOnce(const std::string&, const std::string&, const std::string&) override {
      return {};
    }
    base::Status SendTo(const std::vector<std::string>&, const std::string&,
                        const std::string&) override {
      // The edit happens at the first send alone; a second would add report-new twice.
      if (std::exchange(done, true)) return {};
      return ReportFile(path)
                     .Update([](ReportState& s) {
                       auto& defs = s.Definitions();
                       std::erase_if(defs, [](const auto& d) { return d.id == "report-doomed"; });
                       ReportDefinition created;
                       created.id = "report-new";
                       defs.push_back(created);
                       return base::Ok();
                     })
                     .ok()
                 ? base::Status()
                 : base::Error("update failed");
    }
  };
  auto meddler = std::make_shared<Meddler>();
  meddler->path = path;
  src.notifier = meddler;
  ReportScheduler scheduler(src, path);
  scheduler.runDueReports(base::Context::Background());

  auto s = Stored();
  ASSERT_EQ(s.Definitions().size(), 2u);
  EXPECT_EQ(s.Definitions()[0].id, "report-due");
  // Run times are merged by id into the state as it is now, so report-due gets its time and
  // report-new, which never ran, gets none.
  EXPECT_TRUE(s.Definitions()[0].last_run_at);
  EXPECT_EQ(s.Definitions()[1].id, "report-new");
  EXPECT_FALSE(s.Definitions()[1].last_run_at);
  EXPECT_EQ(s.History().size(), 2u);  // the deleted definition's run is still recorded
}

// Nothing runs at start: a due definition waits for the first tick, one period later, so a
// loop whose context ends within its first period has run nothing.
TEST_F(SchedulerTest, NoRunAtStart) {
  Store({Scheduled("report-due", clock->Now())});
  // The context ends after one second of an hour's wait, so the loop returns from its first sleep
  // without a tick.
  RunReportScheduler(base::Context::Background().WithTimeout(std::chrono::seconds(1)),
                     std::chrono::hours(1), src, path);
  EXPECT_EQ(notifier->Count(), 0u);
  EXPECT_TRUE(Stored().History().empty());
}

// The loop ticks every 5 ms of real time while the fixture's clock stands still, so after the
// first run the next one stays a day away and the count holds at one however many ticks follow.
TEST_F(SchedulerTest, LoopTicksUntilStopped) {
  Store({Scheduled("report-due", clock->Now())});
  auto sources = src;
  std::string p = path;
  {
    std::jthread task = base::startTask([sources, p](const base::Context& ctx) {
      RunReportScheduler(ctx, std::chrono::milliseconds(5), sources, p);
    });
    // Waits for the first mail, for about ten seconds at most (2000 times 5 ms).
    for (int i = 0; i < 2000 && notifier->Count() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }  // stops the loop and joins it
  EXPECT_EQ(notifier->Count(), 1u);
  // The mail goes out before the tick writes its entry, so the entry is sure to be in the file
  // only because the task was joined first.
  EXPECT_EQ(Stored().History().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::reports
