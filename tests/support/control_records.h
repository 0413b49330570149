// Control records that the end-to-end tests write into the real server's control state before it
// starts: certificates in the few shapes the tests need, and a job waiting in the queue.
#pragma once

#include <string>

#include "src/base/time.h"
#include "src/model/records.h"

namespace tarnwick::testing {

// A certificate of `owner` for `common_name` (its one name) waiting for its first issuance
// through the connector `provider`: renewed automatically 30 days ahead, a failed run tried again
// three times an hour apart, created at `now`.
model::Certificate PendingCertificate(const std::string& id, const std::string& owner,
                                      const std::string& common_name, const std::string& provider,
                                      base::Time now);

// An issued certificate of `owner` for `common_name` through "letsencrypt", its file under the
// artifact root's directory of the name, expiring 20 days after `now`, so that its automatic
// renewal (30 days ahead) is due; its maintenance window is one minute twelve hours away from
// `now`, so that a control pass only postpones the renewal, cheaply.
model::Certificate RenewalHeldCertificate(const std::string& id, const std::string& owner,
                                          const std::string& common_name, base::Time now);

// A job of `owner` doing `operation` ("issue", "renew") for the certificate `certificate_id`,
// queued and waiting to run at `run_at`, created at `now`.
model::Job QueuedJob(const std::string& id, const std::string& owner,
                     const std::string& certificate_id, const std::string& operation,
                     base::Time run_at, base::Time now);

}  // namespace tarnwick::testing
