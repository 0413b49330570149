// The time rules of automatic renewal: when a schedule runs next, when a certificate is due for
// renewal, and the maintenance windows (times of day in UTC) within which renewals may run.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/model/records.h"

namespace tarnwick::control {

// The next run of `schedule` after `t` (converted to UTC): the zero time for "once"; an hour,
// one calendar day, seven calendar days or one calendar month later (a day beyond the end of the
// month carried into the next) for "hourly", "daily", "weekly" and "monthly"; `interval_seconds`
// later for "custom", which must be at least 60 ("custom schedule interval must be at least 60
// seconds"). Any other frequency, letter case included, is "unsupported schedule frequency".
base::Result<base::Time> NextRun(const model::Schedule& schedule, base::Time t);

// The expiry minus `renewal_before_days` calendar days (0 counts as 30).
base::Time RenewalAt(base::Time expires_at, int64_t renewal_before_days);

// When a certificate issued at `issued_at` and expiring at `expires_at` is renewed next: at
// RenewalAt, unless that is not after the issuance (a lead as long as the certificate's
// validity would make every new certificate due at once); then at two thirds of its validity,
// counted from the issuance, and `shortened` is set. A certificate that is not valid after its
// issuance at all is renewed one day later, so that it is not ordered again and again.
struct RenewalTime {
  base::Time at;
  bool shortened = false;
};
RenewalTime RenewalAfterIssuance(base::Time issued_at, base::Time expires_at,
                                 int64_t renewal_before_days);

// Both empty is fine; exactly one empty fails with "maintenance window requires both start and
// end"; each must be hours (one or two digits, 0 to 23), ":" and two digits of minutes (00 to
// 59), nothing else ("maintenance window must use HH:MM UTC"); the start is checked first.
base::Status validateMaintenanceWindow(std::string_view start, std::string_view end);

// Whether `t` (its UTC hour and minute) lies inside the window from `start` included to `end`
// excluded. No window (either text empty) and equal start and end mean always; an end before the
// start is a window across midnight.
bool withinMaintenanceWindow(base::Time t, std::string_view start, std::string_view end);

// The next start of the window: the start's hour and minute on t's UTC day (seconds zero) when
// that is after t, else the same time one day later.
base::Time nextMaintenanceWindow(base::Time t, std::string_view start);

}  // namespace tarnwick::control
