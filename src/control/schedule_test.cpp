// Schedule times, maintenance windows, the schedule pass and approvals.
#include "src/control/schedule.h"

#include <gtest/gtest.h>

#include "src/base/strings.h"
#include "src/control/service_fixture_test.h"

namespace tarnwick::control {
namespace {

using testing::ServiceTest;
using namespace std::chrono_literals;

// Turns an RFC 3339 literal into a time and dereferences the parse result unchecked, so callers
// must pass valid text. The first tests feed such times straight into the stateless time rules,
// mostly as tables with one row per boundary. The ServiceTest cases below drive a service instead:
// they store certificates and schedules, run passes against the fixture's clock, then read back
// jobs, schedules and journal events. Their due times are offsets from Now(), so what a pass finds
// due depends on that clock.
base::Time T(const char* text) { return *base::ParseRFC3339(text); }

// The monthly rows pin the carry: month plus one turns 31 January 2023 into "31 February", three
// days past the 28th, hence 3 March; in leap year 2024 it is two days past the 29th, hence 2
// March. December becomes month 13 and rolls into the next year, with the half second kept. The
// custom row starts at 10:15+01:00, which is 09:15 UTC, so 60 seconds later is 09:16 UTC.
TEST(NextRun, Frequencies) {
  struct Case {
    std::string frequency;
    int64_t interval;
    const char* after;
    const char* want;  // empty: zero time
    // Null for rows that must succeed; rows that set it leave `want` null.
    const char* error;
  } cases[] = {
      {"once", 0, "2024-03-30T10:15:00Z", "", nullptr},
      {"hourly", 0, "2024-03-30T10:15:00Z", "2024-03-30T11:15:00Z", nullptr},
      {"daily", 0, "2024-03-30T10:15:00Z", "2024-03-31T10:15:00Z", nullptr},
      {"weekly", 0, "2024-03-30T10:15:00Z", "2024-04-06T10:15:00Z", nullptr},
      {"monthly", 0, "2023-01-31T08:00:00Z", "2023-03-03T08:00:00Z", nullptr},
      {"monthly", 0, "2024-01-31T08:00:00Z", "2024-03-02T08:00:00Z", nullptr},
      {"monthly", 0, "2024-12-15T08:00:00.5Z", "2025-01-15T08:00:00.5Z", nullptr},
      {"custom", 60, "2024-03-30T10:15:00+01:00", "2024-03-30T09:16:00Z", nullptr},
      {"custom", 59, "2024-03-30T10:15:00Z", nullptr,
       "custom schedule interval must be at least 60 seconds"},
      {"Daily", 0, "2024-03-30T10:15:00Z", nullptr, "unsupported schedule frequency"},
      {"", 0, "2024-03-30T10:15:00Z", nullptr, "unsupported schedule frequency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency + " " + c.after);
    model::Schedule s;
    s.frequency = c.frequency;
    s.interval_seconds = c.interval;
    auto got = NextRun(s, T(c.after));
    // Failing rows have to be split off first, because the other branch dereferences `want`.
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // An empty text cannot go through T, so its first character picks the zero time instead.
      EXPECT_EQ(*got, *c.want ? T(c.want) : base::Time());
    }
  }
}

// The lead is taken off as whole 24-hour steps, which in UTC land on the same time of day. Zero
// stands for 30 days: 30 June back to 31 May. The last case steps over the end of a 28-day
// February.
TEST(RenewalAt, SubtractsCalendarDaysWithThirtyAsDefault) {
  EXPECT_EQ(RenewalAt(T("2025-06-30T12:00:00Z"), 0), T("2025-05-31T12:00:00Z"));
  EXPECT_EQ(RenewalAt(T("2025-06-30T12:00:00Z"), 1), T("2025-06-29T12:00:00Z"));
  EXPECT_EQ(RenewalAt(T("2025-03-01T00:00:00Z"), 1), T("2025-02-28T00:00:00Z"));
}

// Times are compared as whole minutes of the UTC day, so seconds never push a time over the end.
// For 22:00 to 02:00 the limits are 1320 and 120: 01:59:59 counts as 119 and is inside, 02:00 is
// 120 and outside. A window with only one text set restricts nothing.
TEST(MaintenanceWindow, InsideOutsideAndNextStart) {
  struct Case {
    const char *start, *end, *at;
    bool inside;
  } cases[] = {
      {"22:00", "02:00", "2025-01-01T21:59:59Z", false},
      {"22:00", "02:00", "2025-01-01T22:00:00Z", true},
      {"22:00", "02:00", "2025-01-01T01:59:59Z", true},
      {"22:00", "02:00", "2025-01-01T02:00:00Z", false},
      {"09:00", "17:00", "2025-01-01T09:00:00Z", true},
      {"09:00", "17:00", "2025-01-01T16:59:59Z", true},
      {"09:00", "17:00", "2025-01-01T17:00:00Z", false},
      {"09:00", "09:00", "2025-01-01T03:00:00Z", true},
      {"", "", "2025-01-01T03:00:00Z", true},
      {"9:05", "", "2025-01-01T03:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " + c.at);
    EXPECT_EQ(withinMaintenanceWindow(T(c.at), c.start, c.end), c.inside);
  }
  EXPECT_EQ(nextMaintenanceWindow(T("2025-01-01T17:00:00Z"), "09:00"), T("2025-01-02T09:00:00Z"));
  EXPECT_EQ(nextMaintenanceWindow(T("2025-01-01T12:00:00Z"), "22:00"), T("2025-01-01T22:00:00Z"));
  // A time exactly on the start is not before it, so the answer is a whole day later, not the same
  // moment.
  EXPECT_EQ(nextMaintenanceWindow(T("2025-01-01T22:00:00Z"), "22:00"), T("2025-01-02T22:00:00Z"));
  // Crosses the year, takes a one-digit hour, and drops the 10 seconds of the input.
  EXPECT_EQ(nextMaintenanceWindow(T("2025-12-31T23:30:10Z"), "9:05"), T("2026-01-01T09:05:00Z"));
}

// The bad rows fail at different checks. "100:00" and " 10:00" have the colon at index 3, beyond
// the two hour digits allowed; "09:5" and "10:00Z" have the wrong length after the colon; "+1:00"
// passes both and is stopped only by the digit check.
TEST(MaintenanceWindow, Validation) {
  struct Case {
    const char *start, *end, *error;
  } cases[] = {
      {"", "", nullptr},
      {"9:05", "17:00", nullptr},
      {"00:00", "23:59", nullptr},
      {"09:00", "", "maintenance window requires both start and end"},
      {"", "09:00", "maintenance window requires both start and end"},
      {"09:5", "10:00", "maintenance window must use HH:MM UTC"},
      {"24:00", "10:00", "maintenance window must use HH:MM UTC"},
      {"10:00", "10:60", "maintenance window must use HH:MM UTC"},
      {" 10:00", "11:00", "maintenance window must use HH:MM UTC"},
      {"10:00Z", "11:00", "maintenance window must use HH:MM UTC"},
      {"100:00", "11:00", "maintenance window must use HH:MM UTC"},
      {"+1:00", "11:00", "maintenance window must use HH:MM UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end);
    auto st = validateMaintenanceWindow(c.start, c.end);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST_F(ServiceTest, CreateSchedule) {
  auto c = Make({});
  auto s = svc_.CreateSchedule({}, {"org-1", c.id, "daily", 0, {}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->next_run_at, Now());  // due at once
  EXPECT_TRUE(base::HasPrefix(s->id, "schedule-"));

  // The 60-second minimum binds "custom" alone, so an interval of 5 is stored as given. The first
  // run is compared as an instant: 10:00+02:00 is 08:00 UTC.
  auto once = svc_.CreateSchedule({}, {"org-1", c.id, "once", 5, T("2030-01-01T10:00:00+02:00")});
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->interval_seconds, 5);
  EXPECT_EQ(once->next_run_at, T("2030-01-01T08:00:00Z"));

  // A repeating schedule is tried through NextRun before it is saved, so a bad frequency or
  // interval is refused here rather than at its first pass.
  EXPECT_EQ(svc_.CreateSchedule({}, {"org-1", c.id, "yearly", 0, {}}).error().text(),
            "unsupported schedule frequency");
  EXPECT_EQ(svc_.CreateSchedule({}, {"org-1", c.id, "custom", 59, {}}).error().text(),
            "custom schedule interval must be at least 60 seconds");
  EXPECT_EQ(svc_.CreateSchedule({}, {"org-1", "cert-nope", "daily", 0, {}}).error().text(),
            "record not found");
  // The three refusals above left nothing behind.
  EXPECT_EQ(Schedules().size(), 2u);
}

TEST_F(ServiceTest, ADueOnceScheduleGivesOneRenewalAndEndsDisabled) {
  auto c = Make({});
  base::Time due = Now().Add(-10min);
  auto s = svc_.CreateSchedule({}, {"org-1", c.id, "once", 0, due});
  ASSERT_TRUE(s.ok());
  auto pass = svc_.ProcessSchedules({}, 100);
  EXPECT_TRUE(pass.error.ok());
  EXPECT_EQ(pass.count, 1);
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].operation, "renew");
  // The job carries the time the schedule was due, not the time of the pass ten minutes later.
  EXPECT_EQ(jobs[0].run_at, due);
  auto stored = Schedules().at(0);
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.last_run_at, due);
  // "once" has no following run, so the schedule is disabled and its run time stays where it was.
  EXPECT_EQ(stored.next_run_at, due);
  EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 0);
}

// Each pass moves the schedule one hour on from its own run time, not from the clock. Starting 270
// minutes ago, the runs fall at 270, 210, 150, 90 and 30 minutes ago, which takes five passes; the
// next lies 30 minutes ahead, so the sixth finds nothing.
TEST_F(ServiceTest, AMissedHourlyScheduleGivesOneJobPerPass) {
  auto c = Make({});
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", c.id, "hourly", 0, Now().Add(-270min)}).ok());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 1) << i;
  EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 0);
  EXPECT_EQ(Jobs().size(), 5u);
  EXPECT_EQ(Schedules().at(0).next_run_at, Now().Add(30min));
}

TEST_F(ServiceTest, ApprovalModeParksTheRenewalUntilApproved) {
  CreateCertificateInput in;
  in.RenewalMode = "approval";
  auto c = Make(in);
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", c.id, "once", 0, Now().Add(-1min)}).ok());
  ASSERT_EQ(svc_.ProcessSchedules({}, 100).count, 1);
  auto parked = Jobs().at(0);
  EXPECT_EQ(parked.status, "pending_approval");
  EXPECT_EQ(parked.stage, "awaiting_approval");
  EXPECT_EQ(parked.status_message, "Renewal is waiting for operator approval");
  EXPECT_EQ(CountEvents("renewal.approval_required"), 1u);
  // A parked job is not in the queued state, so the run pass must leave it alone.
  EXPECT_EQ(svc_.RunDueWithPolicy({}, 100).count, 0);

  // Moves the clock so that the run time set by the approval differs from the one the schedule
  // gave.
  clock_->Advance(2h);
  auto approved = svc_.ApprovePendingRenewal({}, "org-1", c.id);
  ASSERT_TRUE(approved.ok()) << approved.error().text();
  EXPECT_EQ(approved->id, parked.id);
  EXPECT_EQ(approved->status, "queued");
  EXPECT_EQ(approved->stage, "queued");
  EXPECT_EQ(approved->status_message, "Approved and waiting to run");
  EXPECT_EQ(approved->run_at, Now());
  EXPECT_EQ(Job(parked).status, "queued");
  EXPECT_EQ(CountEvents("renewal.approved"), 1u);
  // The job is queued by now, so the search for a parked renewal passes over it.
  EXPECT_EQ(svc_.ApprovePendingRenewal({}, "org-1", c.id).error().text(),
            "no renewal is waiting for approval");
}

TEST_F(ServiceTest, ApprovalTakesTheOldestParkedRenewalFirst) {
  CreateCertificateInput in;
  in.RenewalMode = "approval";
  auto c = Make(in);
  // Due 90 and 30 minutes ago, so two passes park two renewals for the same certificate.
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", c.id, "hourly", 0, Now().Add(-90min)}).ok());
  ASSERT_EQ(svc_.ProcessSchedules({}, 100).count, 1);
  clock_->Advance(1s);
  ASSERT_EQ(svc_.ProcessSchedules({}, 100).count, 1);
  auto jobs = Jobs();  // newest first
  ASSERT_EQ(jobs.size(), 2u);
  // The list is walked from its end, which makes the oldest parked job the first one approved.
  EXPECT_EQ(svc_.ApprovePendingRenewal({}, "org-1", c.id)->id, jobs[1].id);
  EXPECT_EQ(svc_.ApprovePendingRenewal({}, "org-1", c.id)->id, jobs[0].id);
}

TEST_F(ServiceTest, AFailingScheduleDoesNotStopThePass) {
  // Earliest: a schedule of a certificate revoked since; then one whose certificate is gone
  // (another organisation's id); behind them, schedules of two organisations.
  auto revoked = Make({});
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", revoked.id, "daily", 0, Now().Add(-3h)}).ok());
  // Revoked after scheduling, so the failure arises in the pass, when the renewal is refused.
  Edit(revoked, [](auto& x) { x.status = "revoked"; });
  model::Schedule orphan;
  orphan.id = "schedule-orphan";
  orphan.owner_id = "org-9";
  orphan.certificate_id = revoked.id;
  orphan.frequency = "daily";
  orphan.enabled = true;
  orphan.next_run_at = Now().Add(-150min);
  // Stored directly, since CreateSchedule looks the certificate up under the given owner and would
  // refuse this one.
  ASSERT_TRUE(repo_->CreateSchedule({}, orphan).ok());
  auto a = Make({});
  CreateCertificateInput other;
  other.OwnerID = "org-2";
  auto b = Make(other);
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-1", a.id, "once", 0, Now().Add(-2h)}).ok());
  ASSERT_TRUE(svc_.CreateSchedule({}, {"org-2", b.id, "once", 0, Now().Add(-1h)}).ok());

  auto pass = svc_.ProcessSchedules({}, 100);
  // Only schedules that went through are counted; the two failures show in the error and the
  // journal.
  EXPECT_EQ(pass.count, 2);
  ASSERT_FALSE(pass.error.ok());
  // The pass keeps its first error, here that of the schedule due three hours ago; the orphan's
  // later one reaches only the journal.
  EXPECT_EQ(pass.error.error().text(), "revoked certificates cannot be issued or renewed");
  EXPECT_EQ(Jobs("org-1").size(), 1u);
  EXPECT_EQ(Jobs("org-2").size(), 1u);
  EXPECT_EQ(CountEvents("schedule.failed"), 2u);
  // Both set aside, so the next pass has nothing left to do.
  EXPECT_FALSE(repo_->DueSchedules({}, Now(), 0)->size());
  for (const auto& s : Schedules("org-9")) EXPECT_FALSE(s.enabled);
}

TEST_F(ServiceTest, AScheduleWithoutANextRunIsDisabledBeforeItQueuesAnything) {
  auto c = Make({});
  // Forms only a hand-edited file can hold: CreateSchedule refuses both.
  model::Schedule daily;
  daily.id = "schedule-capital";
  daily.owner_id = "org-1";
  daily.certificate_id = c.id;
  daily.frequency = "Daily";
  daily.enabled = true;
  daily.next_run_at = Now().Add(-2h);
  model::Schedule fast = daily;
  fast.id = "schedule-fast";
  fast.frequency = "custom";
  fast.interval_seconds = 30;
  fast.next_run_at = Now().Add(-1h);
  ASSERT_TRUE(repo_->CreateSchedule({}, daily));
  ASSERT_TRUE(repo_->CreateSchedule({}, fast));

  // Repeated passes show that the failure does not recur: the first disables both schedules, so
  // the event count stays at two.
  for (int pass = 0; pass < 3; ++pass)
    base::Discard(
        svc_.ProcessSchedules({}, 100),
        "the test reads the jobs, schedules and events afterwards, not the pass's result");
  // Holds because the next run is worked out before the renewal is queued.
  EXPECT_TRUE(Jobs().empty());
  for (const auto& s : Schedules()) EXPECT_FALSE(s.enabled) << s.id;
  EXPECT_EQ(CountEvents("schedule.failed"), 2u);
}

TEST_F(ServiceTest, ARenewalTimeWithoutItsScheduleIsArmedAgain) {
  // Ten days ahead, so a schedule armed for it is not yet due in the passes below.
  base::Time renew_at = Now().Add(240h);
  auto set_renewal = [&](const model::Certificate& c, std::string status = "active") {
    Edit(c, [&](auto& x) {
      x.status = status;
      x.next_renewal_at = renew_at;
    });
  };
  // Lost its schedule: a success whose final saves failed.
  auto lost = Make({});
  set_renewal(lost);
  // Its one-shot schedule already ran at that time (the renewal is queued or has failed).
  CreateCertificateInput in;
  in.CommonName = "ran.example.com";
  auto ran = Make(in);
  set_renewal(ran, "error");
  model::Schedule done;
  done.id = "schedule-done";
  done.owner_id = "org-1";
  done.certificate_id = ran.id;
  done.frequency = "once";
  done.enabled = false;
  // Equal to the certificate's renewal time, which marks that renewal as already run; arming it
  // again would repeat it.
  done.next_run_at = renew_at;
  done.last_run_at = renew_at;
  ASSERT_TRUE(repo_->CreateSchedule({}, done));
  // Revoked: never renewed again.
  in.CommonName = "revoked.example.com";
  auto revoked = Make(in);
  set_renewal(revoked, "revoked");

  // A repair is not counted as a processed schedule, and the repaired one is not due yet.
  EXPECT_EQ(svc_.ProcessSchedules({}, 100).count, 0);
  auto schedules = Schedules();
  ASSERT_EQ(schedules.size(), 2u);
  for (const auto& s : schedules) {
    if (s.id == done.id) {
      EXPECT_FALSE(s.enabled);
      continue;
    }
    EXPECT_EQ(s.certificate_id, lost.id);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.frequency, "once");
    EXPECT_EQ(s.next_run_at, renew_at);
  }
  EXPECT_EQ(CountEvents("schedule.repaired"), 1u);
  base::Discard(svc_.ProcessSchedules({}, 100),
                "the test counts the repairs afterwards, not the pass's result");
  // The first pass armed the lost schedule, so the second finds nothing to repair.
  EXPECT_EQ(CountEvents("schedule.repaired"), 1u);
}

}  // namespace
}  // namespace tarnwick::control
