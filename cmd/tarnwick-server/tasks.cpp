/*
 * Does one round of control, target-health or expiry work per pass function, each taking its
 * collaborators as arguments so that a round can run without a thread. The two run functions hold
 * the shared owners and hand a pass to base::runPeriodic. For expiry, a pure function first
 * decides whether a certificate gets a mail and under which key, and the pass then hands that to
 * the mailer.
 */
#include "cmd/tarnwick-server/tasks.h"

#include <fmt/format.h>

#include <cmath>

#include "src/base/periodic.h"

namespace tarnwick::server {

// ---- control loop ----------------------------------------------------------------------------

void controlPass(const base::Context& ctx, const control::Service& service, std::stop_token drain) {
  // ProcessSchedules gets no stop token, so this check alone keeps a pass that starts during a
  // drain from turning schedules into new jobs.
  if (drain.stop_requested()) return;
  base::Discard(service.ProcessSchedules(ctx, 100),
                "each schedule's outcome is on its own record; the next pass starts afresh");
  base::Discard(service.RunDueWithPolicy(ctx, 100, drain),
                "each job's outcome is on its own record; the next pass starts afresh");
}

// ---- target health checks --------------------------------------------------------------------

void targetHealthPass(const base::Context& ctx, targets::TargetHealthChecker& targets,
                      notify::notificationSender* mailer, bool job_failures) {
  // The checks come before the mail conditions, so targets are checked even when no mail can go
  // out.
  auto results = targets.CheckAllHealth(ctx, kTargetCheckTimeout);
  if (!mailer || !job_failures) return;
  for (const auto& r : results) {
    // These mails carry no key, so this comparison alone stops a target that stays down from being
    // mailed on each pass: healthy, failed, failed gives one mail. An empty previous status counts
    // as a fresh failure.
    if (r.Status != "failed" || r.PreviousStatus == "failed") continue;
    std::string subject = "Tarnwick target unavailable: " + r.ID;
    std::string body = "Deployment target " + r.ID +
                       " failed its management-channel health check.\n\n" + r.Message +
                       "\n\nCheck the target from Deployment targets in Tarnwick.";
    base::Discard(mailer->Send(subject, body),
                  "the health check's result is stored; its mail is a notice beside it");
  }
}

void runTargetHealthChecks(const base::Context& ctx,
                           std::shared_ptr<targets::TargetHealthChecker> targets,
                           std::shared_ptr<notify::notificationSender> mailer, bool job_failures,
                           std::chrono::nanoseconds period) {
  if (!targets) return;
  base::runPeriodic(ctx, period, true,
                    [&] { targetHealthPass(ctx, *targets, mailer.get(), job_failures); });
}

// ---- certificate expiry check ----------------------------------------------------------------

std::optional<ExpiryMail> expiryMailFor(const model::Certificate& cert, base::Time now) {
  if (cert.expires_at.IsZero()) return std::nullopt;
  const double hours =
      std::chrono::duration<double, std::ratio<3600>>(cert.expires_at.Sub(now)).count();
  // Truncation is towards zero: 6 days 23 hours gives 6, 20 hours past expiry gives 0 and 30 hours
  // past gives -1.
  const int64_t days = static_cast<int64_t>(std::trunc(hours / 24));
  int64_t threshold = -1;
  // Ascending order makes the first match the tightest band: 20 days lands in 30, 7 in 7, and a
  // negative count in 0.
  for (int64_t t : {0, 1, 7, 14, 30}) {
    if (t >= days) {
      threshold = t;
      break;
    }
  }
  if (threshold < 0) return std::nullopt;
  const auto civil = cert.expires_at.UTC();
  ExpiryMail mail;
  // The key is the same on each pass within a band, which is what lets SendOnce drop repeats. A
  // changed expiry date or a tighter band gives a new key and so a new mail.
  mail.key = fmt::format("cert:{}:expiry:{:04d}{:02d}{:02d}:{}", cert.id, civil.year, civil.month,
                         civil.day, threshold);
  mail.subject = days < 0 ? "Tarnwick: Certificate expired - " + cert.common_name
                          : fmt::format("Tarnwick: Certificate expires in {} day(s) - {}", days,
                                        cert.common_name);
  mail.body =
      fmt::format("Certificate: {}\nExpires: {}\nDays remaining: {}\nTarget: {}\nProvider: {}\n",
                  cert.common_name, cert.expires_at.TruncateToSeconds().RFC3339(), days,
                  cert.target, cert.provider);
  return mail;
}

void notificationPass(const base::Context& ctx, notify::notificationSender& mailer,
                      const identity::Store& store, model::Repository& repository, bool expiry,
                      base::Time now) {
  if (!expiry) return;
  auto snap = store.Snapshot();
  for (const auto& org : snap->organisations) {
    auto certs = repository.ListCertificates(ctx, org.id);
    // An organisation whose certificates can't be listed is passed over, and the others still get
    // their mails.
    if (!certs) continue;
    for (const auto& cert : *certs) {
      if (auto mail = expiryMailFor(cert, now))
        base::Discard(mailer.SendOnce(mail->key, mail->subject, mail->body),
                      "a mail not sent is not marked sent, so the next pass tries it again");
    }
  }
}

void runNotificationChecks(const base::Context& ctx,
                           std::shared_ptr<notify::notificationSender> mailer,
                           std::shared_ptr<const identity::Store> store,
                           std::shared_ptr<model::Repository> repository, bool expiry,
                           std::chrono::nanoseconds period,
                           std::shared_ptr<const base::Clock> clock) {
  if (!mailer || !store || !repository) return;
  if (period < kMinimumExpiryPeriod) period = kMinimumExpiryPeriod;
  base::runPeriodic(ctx, period, false, [&] {
    // The clock is read once per pass, so all certificates of a pass are measured against the same
    // instant.
    notificationPass(ctx, *mailer, *store, *repository, expiry, base::NowFrom(clock.get()));
  });
}

}  // namespace tarnwick::server
