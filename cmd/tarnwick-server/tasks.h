// The server's periodic background tasks: the control loop, the deployment-target health checks
// and the certificate-expiry check.
//
// Each task is a blocking function meant for a thread of its own; it runs a pass, waits for the
// next tick of its periodic timer and runs the next pass until its context ends (in the server it
// never does). The timer keeps its own rhythm: a pass that overruns the period is followed at
// once by the next one, and ticks missed meanwhile are not made up. No task reports its failures:
// each pass drops its errors and the next one starts afresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/time.h"
#include "src/control/service.h"
#include "src/httpapi/server.h"
#include "src/model/repository.h"
#include "src/vendor/store.h"

namespace tarnwick::server {

// Runs `pass` periodically until `ctx` ends. With `pass_before_timer` the first pass runs before
// the timer is created (so the rhythm starts after it); otherwise the timer is created first.
// An exception escaping a pass is dropped.
void runPeriodic(const base::Context& ctx, std::chrono::nanoseconds period, bool pass_before_timer,
                 const std::function<void()>& pass);

// Starts `task` on a thread of its own with a context that ends when the thread is asked to stop.
std::jthread startTask(std::function<void(const base::Context&)> task);

// ---- control loop ------------------------------------------------------------------------------

// One pass: due schedules become renewal jobs, then due jobs run, at most 100 of each.
void controlPass(const base::Context& ctx, const control::Service& service);
void runControl(const base::Context& ctx, std::shared_ptr<const control::Service> service,
                std::chrono::nanoseconds period);

// ---- target health checks ----------------------------------------------------------------------

// One check outcome, as the health task reads it.
struct TargetHealthResult {
  std::string ID;
  std::string Status;  // "healthy" or "failed"
  std::string Message;
  std::string PreviousStatus;  // empty for a target never checked before
};

// What the health task needs of the target store: check every target, one after another in the
// order of the target file, each within `per_check`, and record each outcome.
class TargetHealthChecker {
 public:
  virtual ~TargetHealthChecker() = default;
  virtual std::vector<TargetHealthResult> CheckAllHealth(const base::Context& ctx,
                                                         std::chrono::nanoseconds per_check) = 0;
};

inline constexpr std::chrono::seconds kTargetCheckTimeout{20};
inline constexpr std::chrono::seconds kTargetHealthPeriod{300};

// One pass: checks every target and mails each target whose check has just turned "failed"
// (only with a mailer and `job_failures` on).
void targetHealthPass(const base::Context& ctx, TargetHealthChecker& targets,
                      httpapi::notificationSender* mailer, bool job_failures);
void runTargetHealthChecks(const base::Context& ctx, std::shared_ptr<TargetHealthChecker> targets,
                           std::shared_ptr<httpapi::notificationSender> mailer, bool job_failures,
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
void notificationPass(const base::Context& ctx, httpapi::notificationSender& mailer,
                      const vendor::Store& store, model::Repository& repository, bool expiry,
                      base::Time now);
// `clock` null means the system clock; a period below 60 s counts as 60 s.
void runNotificationChecks(const base::Context& ctx,
                           std::shared_ptr<httpapi::notificationSender> mailer,
                           std::shared_ptr<const vendor::Store> store,
                           std::shared_ptr<model::Repository> repository, bool expiry,
                           std::chrono::nanoseconds period,
                           std::shared_ptr<const base::Clock> clock = nullptr);

}  // namespace tarnwick::server
