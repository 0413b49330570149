/*
 * Works out when a schedule next runs and, at each tick, generates the reports that are due. A
 * tick loads the state, generates without holding the file lock, and collects results in
 * pending_runs_ and pending_history_, which WritePending merges into a freshly read state. Both
 * members survive a failed write, so the next tick looks there before it believes the file's
 * times. WritePending takes no lock itself and relies on runDueReports holding mu_.
 */
#include "src/reports/scheduler.h"

#include "src/base/ids.h"
#include "src/base/periodic.h"

namespace tarnwick::reports {

std::optional<base::Time> nextReportRun(std::string_view schedule, int64_t hour, base::Time now) {
  if (schedule.empty() || schedule == "manual") return std::nullopt;
  if (hour < 0 || hour > 23) hour = 8;
  auto c = now.UTC();
  base::Time candidate = base::Time::FromCivil(c.year, c.month, c.day, static_cast<int>(hour));
  // The candidate must lie strictly after now: a run at exactly 08:00 for hour 8 moves to tomorrow
  // instead of being due again at once.
  if (!candidate.After(now)) candidate = candidate.AddDays(1);
  // Walking by days comes after that step, so Monday 09:00 with hour 8 becomes Tuesday, then the
  // following Monday. Any other schedule text stays daily.
  if (schedule == "weekly") {
    while (candidate.UTC().weekday != 1) candidate = candidate.AddDays(1);
  } else if (schedule == "monthly") {
    while (candidate.UTC().day != 1) candidate = candidate.AddDays(1);
  }
  return candidate;
}

base::Status ReportScheduler::WritePending() {
  auto written = file_.Update([&](ReportState& state) -> base::Status {
    auto& history = state.History();
    history.insert(history.end(), pending_history_.begin(), pending_history_.end());
    // Without definitions there are no run times to set, but the history added above is still
    // saved.
    if (!state.definitions) return {};
    for (auto& def : *state.definitions) {
      auto it = pending_runs_.find(def.id);
      if (it == pending_runs_.end()) continue;  // not run, or deleted meanwhile
      def.last_run_at = it->second.last_run;
      def.next_run_at = it->second.next_run;
    }
    return {};
  });
  // Returning before the clears is what keeps the results for a later tick.
  if (!written) return written.error();
  pending_runs_.clear();
  pending_history_.clear();
  return {};
}

void ReportScheduler::runDueReports(const base::Context& ctx) {
  std::lock_guard l(mu_);
  auto state = file_.Load();
  if (!state) return;
  base::Time now = base::NowFrom(sources_.clock.get());
  bool ran = false;
  for (const auto& stored : state->Definitions()) {
    std::optional<base::Time> next = stored.next_run_at;
    if (auto it = pending_runs_.find(stored.id); it != pending_runs_.end()) {
      // Changed in the file since it ran (toggled or run by hand): the file's times hold.
      if (it->second.stored_next == stored.next_run_at)
        next = it->second.next_run;
      else
        pending_runs_.erase(it);
    }
    if (!stored.enabled || !next || next->After(now)) continue;
    ran = true;
    auto generated = generateReport(sources_, ctx, stored.organisation_id, stored);
    if (generated) {
      pending_history_.push_back(std::move(generated->entry));
    } else {
      ReportHistory failed;
      // Distinct ids for every failure of the tick.
      failed.id = base::TimeID("history", historyTime(now));
      failed.organisation_id = stored.organisation_id;
      failed.report_id = stored.id;
      failed.name = stored.name;
      failed.type = stored.type;
      failed.generated_at = now;
      failed.delivery_status = "failed";
      failed.delivery_error = generated.error().text();
      pending_history_.push_back(std::move(failed));
    }
    // The next run counts from now, so a definition that is days late runs once, not once per
    // missed day. stored_next lets a later tick notice that the file changed meanwhile.
    pending_runs_[stored.id] = PendingRun{
        stored.next_run_at, now, nextReportRun(stored.schedule, stored.schedule_hour_utc, now)};
  }
  // A failed write keeps the entries and run times here for the next tick.
  if (ran || !pending_history_.empty() || !pending_runs_.empty())
    base::Discard(WritePending(),
                  "a failed write keeps the entries and run times here for the next tick");
}

void ReportScheduler::Run(const base::Context& ctx, std::chrono::nanoseconds period) {
  if (period < std::chrono::nanoseconds(1)) period = std::chrono::seconds(60);
  // No run at start: the first tick comes one period after it.
  if (!ctx.SleepFor(period)) return;
  base::runPeriodic(ctx, period, false, [&] { runDueReports(ctx); });
}

void RunReportScheduler(const base::Context& ctx, std::chrono::nanoseconds period, Sources sources,
                        std::string reports_path) {
  ReportScheduler scheduler(std::move(sources), std::move(reports_path));
  scheduler.Run(ctx, period);
}

}  // namespace tarnwick::reports
