// The server's periodic background tasks: the control loop, the deployment-target health checks
// and the certificate-expiry check, each run by base::runPeriodic on a thread of its own (in the
// server they never end). No task reports its failures: each pass drops its errors and the next
// one starts afresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/periodic.h"
#include "src/base/time.h"
#include "src/control/service.h"
#include "src/identity/store.h"
#include "src/model/repository.h"
#include "src/notify/sender.h"
#include "src/targets/health.h"

namespace tarnwick::server {

// ---- control loop ------------------------------------------------------------------------------

// One pass: due schedules become renewal jobs, then due jobs run, at most 100 of each. Once
// `drain` is requested the pass reaches no further job (the job under way ends as usual).
void controlPass(const base::Context& ctx, const control::Service& service,
                 std::stop_token drain = {});

// ---- target health checks ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kTargetCheckTimeout{20};
inline constexpr std::chrono::seconds kTargetHealthPeriod{300};

// One pass: checks every target and mails each target whose check has just turned "failed"
// (only with a mailer and `job_failures` on).
void targetHealthPass(const base::Context& ctx, targets::TargetHealthChecker& targets,
                      notify::notificationSender* mailer, bool job_failures);
void runTargetHealthChecks(const base::Context& ctx,
                           std::shared_ptr<targets::TargetHealthChecker> targets,
                           std::shared_ptr<notify::notificationSender> mailer, bool job_failures,
                           std::chrono::nanoseconds period);

// ---- certificate expiry check ------------------------------------------------------------------

inline constexpr std::chrono::seconds kExpiryPeriod{300};
inline constexpr std::chrono::seconds kMinimumExpiryPeriod{60};

// The mail of one certificate on one pass, or none.
struct ExpiryMail {
  std::string key;
  std::string subject;
  std::string body;
};
// The day count, threshold, key, subject and body for a certificate at `now`; nothing for a
// certificate without an expiry or more than 30 days from it.
std::optional<ExpiryMail> expiryMailFor(const model::Certificate& cert, base::Time now);

// One pass at `now`: for every organisation of the identity state, every certificate inside an
// expiry band is mailed once per band and expiry date. Does nothing with `expiry` off.
void notificationPass(const base::Context& ctx, notify::notificationSender& mailer,
                      const identity::Store& store, model::Repository& repository, bool expiry,
                      base::Time now);
// `clock` null means the system clock; a period below 60 s counts as 60 s.
void runNotificationChecks(const base::Context& ctx,
                           std::shared_ptr<notify::notificationSender> mailer,
                           std::shared_ptr<const identity::Store> store,
                           std::shared_ptr<model::Repository> repository, bool expiry,
                           std::chrono::nanoseconds period,
                           std::shared_ptr<const base::Clock> clock = nullptr);

}  // namespace tarnwick::server
