#include "src/control/schedule.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "src/control/service.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

// Minutes since midnight of an "H:MM" or "HH:MM" text, or nothing.
std::optional<int> ParseTimeOfDay(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2) return std::nullopt;
  if (s.size() != colon + 3) return std::nullopt;
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    hour = hour * 10 + (s[i] - '0');
  }
  if (s[colon + 1] < '0' || s[colon + 1] > '9' || s[colon + 2] < '0' || s[colon + 2] > '9')
    return std::nullopt;
  int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

}  // namespace

base::Result<base::Time> NextRun(const model::Schedule& s, base::Time t) {
  if (s.frequency == model::kFrequencyOnce) return base::Time();
  if (s.frequency == model::kFrequencyHourly) return t.Add(1h);
  if (s.frequency == model::kFrequencyDaily) return t.AddDays(1);
  if (s.frequency == model::kFrequencyWeekly) return t.AddDays(7);
  if (s.frequency == model::kFrequencyMonthly) {
    auto c = t.UTC();
    return base::Time::FromCivil(c.year, c.month + 1, c.day, c.hour, c.minute, c.second, c.nsec);
  }
  if (s.frequency == model::kFrequencyCustom) {
    if (s.interval_seconds < 60)
      return base::Invalid("custom schedule interval must be at least 60 seconds");
    return t.Add(std::chrono::seconds(s.interval_seconds));
  }
  return base::Invalid("unsupported schedule frequency");
}

base::Time RenewalAt(base::Time expires_at, int64_t renewal_before_days) {
  int64_t days = renewal_before_days == 0 ? 30 : renewal_before_days;
  return expires_at.Add(-std::chrono::hours(24) * days);
}

RenewalTime RenewalAfterIssuance(base::Time issued_at, base::Time expires_at,
                                 int64_t renewal_before_days) {
  base::Time at = RenewalAt(expires_at, renewal_before_days);
  if (at.After(issued_at)) return {at, false};
  base::Time two_thirds = issued_at.Add(expires_at.Sub(issued_at) * 2 / 3);
  if (!two_thirds.After(issued_at)) return {issued_at.Add(24h), true};
  return {two_thirds, true};
}

base::Status validateMaintenanceWindow(std::string_view start, std::string_view end) {
  if (start.empty() && end.empty()) return {};
  if (start.empty() || end.empty())
    return base::Invalid("maintenance window requires both start and end");
  if (!ParseTimeOfDay(start) || !ParseTimeOfDay(end))
    return base::Invalid("maintenance window must use HH:MM UTC");
  return {};
}

bool withinMaintenanceWindow(base::Time t, std::string_view start, std::string_view end) {
  if (start.empty() || end.empty()) return true;
  auto s = ParseTimeOfDay(start);
  auto e = ParseTimeOfDay(end);
  // A stored window is checked when the certificate is created; one that cannot be read does
  // not hold renewals back for ever.
  if (!s || !e) return true;
  auto c = t.UTC();
  int n = c.hour * 60 + c.minute;
  if (*s == *e) return true;
  if (*s < *e) return *s <= n && n < *e;
  return n >= *s || n < *e;
}

base::Time nextMaintenanceWindow(base::Time t, std::string_view start) {
  int minutes = ParseTimeOfDay(start).value_or(0);
  auto c = t.UTC();
  base::Time candidate = base::Time::FromCivil(c.year, c.month, c.day, minutes / 60, minutes % 60);
  if (candidate.After(t)) return candidate;
  return candidate.AddDays(1);
}

// ---- operations of Service -------------------------------------------------------------------

base::Result<model::Schedule> Service::CreateSchedule(const base::Context& ctx,
                                                      const CreateScheduleInput& in) const {
  TW_CHECK(Repository->GetCertificate(ctx, in.OwnerID, in.CertificateID));
  base::Time t = now();
  model::Schedule s;
  s.id = newID(model::kScheduleIDPrefix);
  s.owner_id = in.OwnerID;
  s.certificate_id = in.CertificateID;
  s.frequency = in.Frequency;
  s.interval_seconds = in.IntervalSeconds;
  s.enabled = true;
  s.next_run_at = in.FirstRunAt.IsZero() ? t : in.FirstRunAt;
  s.created_at = t;
  s.updated_at = t;
  if (s.frequency != model::kFrequencyOnce) {
    TW_CHECK(NextRun(s, s.next_run_at));
  }
  if (auto saved = Repository->CreateSchedule(ctx, s); !saved) return StorageFailure(saved.error());
  return s;
}

namespace {

// Whether a schedule's failure will repeat at every pass: its certificate is gone (or belongs
// to another organisation) or can no longer be renewed.
bool PermanentScheduleFailure(const base::Error& e) {
  return model::IsRecordNotFound(e) || e.text() == kMessageRevokedQueue;
}

}  // namespace

void Service::repairRenewalSchedules(const base::Context& ctx, int limit) const {
  auto unarmed = Repository->UnscheduledRenewals(ctx, limit);
  if (!unarmed) return;
  for (const auto& cert : *unarmed) {
    auto st = ensureRenewalSchedule(ctx, cert, cert.next_renewal_at);
    model::Job subject;  // the journal entry names the certificate, and no job
    subject.owner_id = cert.owner_id;
    subject.certificate_id = cert.id;
    model::EventData data{{"next_run_at", boost::json::value(cert.next_renewal_at.RFC3339())}};
    if (!st) data["error"] = boost::json::value(st.error().text());
    event(ctx, "schedule.repaired", std::move(data), subject);
  }
}

PassOutcome Service::ProcessSchedules(const base::Context& ctx, int limit) const {
  PassOutcome out;
  {
    // The pass's changes are written together when it ends: the state file holds every change
    // up to a point, so a crash loses a tail of the pass, which the next pass makes again.
    model::DeferredWrites deferred;
    processSchedules(ctx, limit, out);
  }
  auto flushed = Repository->Flush(ctx);
  if (!flushed && out.error.ok()) out.error = std::move(flushed);
  return out;
}

void Service::processSchedules(const base::Context& ctx, int limit, PassOutcome& out) const {
  repairRenewalSchedules(ctx, limit);
  base::Time t = now();
  auto due = Repository->DueSchedules(ctx, t, limit);
  if (!due) {
    out.error = std::move(due).error();
    return;
  }
  for (auto& s : *due) {
    // One schedule's renewal. A failure is kept for the pass's result and recorded, and the pass
    // goes on with the schedules behind it.
    bool permanent = false;
    auto step = [&]() -> base::Status {
      // The next run is known before anything is queued: a schedule that can have none would
      // otherwise queue a renewal (with its own retries) at every pass.
      auto next = NextRun(s, s.next_run_at);
      if (!next) {
        permanent = true;
        return std::move(next).error();
      }
      auto cert = Repository->GetCertificate(ctx, s.owner_id, s.certificate_id);
      if (!cert) {
        permanent = PermanentScheduleFailure(cert.error());
        return std::move(cert).error();
      }
      auto job = Queue(ctx, s.owner_id, s.certificate_id, std::string(model::kOperationRenew),
                       s.next_run_at);
      if (!job) {
        permanent = PermanentScheduleFailure(job.error());
        return std::move(job).error();
      }
      if (cert->renewal_mode == model::kRenewalApproval) {
        job->status = model::kJobPendingApproval;
        job->stage = kStageAwaitingApproval;
        job->status_message = "Renewal is waiting for operator approval";
        job->updated_at = now();
        TW_CHECK(Repository->SaveJob(ctx, *job));
        event(ctx, "renewal.approval_required", {}, *job);
      }
      s.last_run_at = s.next_run_at;
      if (next->IsZero())
        s.enabled = false;
      else
        s.next_run_at = *next;
      s.updated_at = now();
      return Repository->SaveSchedule(ctx, s);
    };
    auto st = step();
    if (st) {
      ++out.count;
      continue;
    }
    const base::Error& err = st.error();
    model::EventData data{{"schedule_id", boost::json::value(s.id)},
                          {"error", boost::json::value(err.text())}};
    if (permanent) {
      // It would fail again at every pass and, staying the earliest due schedule, crowd out
      // the others: set it aside.
      auto disabled = Repository->UpdateSchedule(ctx, s.owner_id, s.id, [&](model::Schedule& x) {
        x.enabled = false;
        x.updated_at = now();
        return base::Status{};
      });
      data["disabled"] = boost::json::value(disabled.ok());
    }
    model::Job subject;  // the journal entry names the certificate, and no job
    subject.owner_id = s.owner_id;
    subject.certificate_id = s.certificate_id;
    event(ctx, "schedule.failed", std::move(data), subject);
    if (out.error.ok()) out.error = err;
  }
}

PassOutcome Service::RunDueWithPolicy(const base::Context& ctx, int limit,
                                      std::stop_token drain) const {
  PassOutcome out;
  auto due = Repository->DueJobs(ctx, now(), limit);
  if (!due) {
    out.error = std::move(due).error();
    return out;
  }
  // The jobs run one after another, each judged when the pass reaches it: its maintenance and
  // renewal windows at that time, and its claim on the certificate taken then (see run), so a
  // long pass neither runs a job after its window closed nor holds up a revocation of a
  // certificate whose job has not begun.
  for (const auto& listed : *due) {
    if (ctx.done() || drain.stop_requested()) {
      // The server stops: the jobs not reached stay queued as they are.
      out.error = ctx.done() ? ctx.err()
                             : base::Status(base::Error("the control loop is stopping",
                                                        base::ErrorKind::kCancelled));
      break;
    }
    // As stored now: an earlier job of the pass may have taken a while.
    auto job = Repository->GetJob(ctx, listed.owner_id, listed.id);
    if (!job || job->status != model::kJobQueued) continue;
    bool store_refused = false;
    auto st = run(ctx, *job, &store_refused);
    if (!st && (ctx.done() || store_refused)) {
      // Stopped, or the disk refuses the starts: the rest waits for a later pass.
      out.error = std::move(st);
      break;
    }
    ++out.count;
  }
  // Each job's outcome is on disk already; the journal entries of the last one follow with the
  // next write. A stopped pass writes what it queued again before it returns.
  if (!out.error.ok())
    base::Discard(Repository->Flush(ctx),
                  "each job's outcome is on disk already; the stopped pass's journal entries "
                  "follow with the next write");
  return out;
}

base::Status Service::ensureRenewalSchedule(const base::Context& ctx,
                                            const model::Certificate& cert,
                                            base::Time renewal_at) const {
  TW_TRY(auto schedules, Repository->CertificateSchedules(ctx, cert.owner_id, cert.id));
  base::Time t = now();
  for (auto& s : schedules) {
    if (s.certificate_id != cert.id) continue;
    s.frequency = model::kFrequencyOnce;
    s.enabled = true;
    s.next_run_at = renewal_at;
    s.updated_at = t;
    return Repository->SaveSchedule(ctx, s);
  }
  model::Schedule s;
  s.id = newID(model::kScheduleIDPrefix);
  s.owner_id = cert.owner_id;
  s.certificate_id = cert.id;
  s.frequency = model::kFrequencyOnce;
  s.enabled = true;
  s.next_run_at = renewal_at;
  s.created_at = t;
  s.updated_at = t;
  return Repository->CreateSchedule(ctx, s);
}

base::Status Service::RearmRenewalSchedule(const base::Context& ctx,
                                           const model::Certificate& cert) const {
  if (cert.status == model::kCertificateRevoked || cert.next_renewal_at.IsZero()) return {};
  return ensureRenewalSchedule(ctx, cert, cert.next_renewal_at);
}

base::Result<model::Job> Service::ApprovePendingRenewal(const base::Context& ctx,
                                                        const std::string& owner_id,
                                                        const std::string& certificate_id) const {
  TW_TRY(auto jobs, Repository->ListJobs(ctx, owner_id));
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    const model::Job& j = *it;
    if (j.certificate_id != certificate_id || j.operation != model::kOperationRenew ||
        j.status != model::kJobPendingApproval)
      continue;
    base::Time t = now();
    // The approval and its journal entry are one write.
    model::OneWrite together(*Repository);
    // Approved under the repository's lock, so two approvals at once cannot both take it.
    bool taken = false;
    auto approved = Repository->UpdateJob(ctx, owner_id, j.id, [&](model::Job& x) -> base::Status {
      if (x.status != model::kJobPendingApproval) return base::Error("approval raced");
      taken = true;
      x.status = model::kJobQueued;
      x.stage = kStageQueued;
      x.status_message = "Approved and waiting to run";
      x.run_at = t;
      x.updated_at = t;
      return {};
    });
    if (!approved) {
      if (!taken) continue;  // approved or changed by another task meanwhile
      return StorageFailure(approved.error());
    }
    event(ctx, "renewal.approved", {}, *approved);
    if (auto st = together.Commit(ctx); !st) return StorageFailure(st.error());
    return *approved;
  }
  return base::NotFound("no renewal is waiting for approval");
}

}  // namespace tarnwick::control
