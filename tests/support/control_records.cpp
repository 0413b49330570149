/*
 * Fills in control records in memory and returns them by value, without touching a store or
 * reading a clock. The caller's `now` is the one source of time, so created_at and updated_at
 * start out equal and the same arguments give the same record. Members that are not assigned keep
 * the model's defaults.
 */
#include "tests/support/control_records.h"

#include <chrono>
#include <cstdio>

namespace tarnwick::testing {

model::Certificate PendingCertificate(const std::string& id, const std::string& owner,
                                      const std::string& common_name, const std::string& provider,
                                      base::Time now) {
  model::Certificate c;
  c.id = id;
  c.owner_id = owner;
  c.common_name = common_name;
  c.sans = {common_name};
  c.provider = provider;
  c.deployment_owner = std::string(model::kOwnerInternalStaff);
  c.renewal_before_days = 30;
  c.renewal_mode = std::string(model::kRenewalAutomatic);
  c.renewal_retry_count = 3;
  c.renewal_retry_delay_minutes = 60;
  c.status = std::string(model::kCertificatePending);
  c.created_at = c.updated_at = now;
  return c;
}

model::Certificate RenewalHeldCertificate(const std::string& id, const std::string& owner,
                                          const std::string& common_name, base::Time now) {
  // Whole hours are counted, so minutes are dropped: at 15:20 UTC the sum is 15 + 12 = 27, modulo
  // 24 is 3, and the window is 03:00 to 03:01. It opens more than 11 and at most 12 hours after
  // `now`.
  const int hour = static_cast<int>((now.Unix() / 3600 + 12) % 24);
  char start[8], end[8];
  std::snprintf(start, sizeof start, "%02d:00", hour);
  std::snprintf(end, sizeof end, "%02d:01", hour);
  model::Certificate c;
  c.id = id;
  c.owner_id = owner;
  c.common_name = common_name;
  c.sans = {common_name};
  c.provider = "letsencrypt";
  c.deployment_owner = std::string(model::kOwnerInternalStaff);
  c.renewal_before_days = 30;
  c.renewal_mode = std::string(model::kRenewalAutomatic);
  c.maintenance_window_start = start;
  c.maintenance_window_end = end;
  c.status = std::string(model::kCertificateActive);
  // With renewal_before_days at 30, the renewal has been due for ten days at `now`.
  c.expires_at = now.Add(std::chrono::hours(24 * 20));
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + common_name + "/certificate.pem";
  c.created_at = c.updated_at = now;
  return c;
}

model::Job QueuedJob(const std::string& id, const std::string& owner,
                     const std::string& certificate_id, const std::string& operation,
                     base::Time run_at, base::Time now) {
  model::Job j;
  j.id = id;
  j.owner_id = owner;
  j.certificate_id = certificate_id;
  j.operation = operation;
  j.status = std::string(model::kJobQueued);
  j.stage = "queued";
  j.status_message = "Waiting to run";
  // Kept apart from created_at, so a job can be made overdue, due at once or due later.
  j.run_at = run_at;
  j.created_at = j.updated_at = now;
  return j;
}

}  // namespace tarnwick::testing
