// The certificates family: the certificate inventory with its jobs and schedules, and the actions
// on one certificate. Also the guard that the policy, bulk and overview families share,
// `requireControl`.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/identity/state.h"
#include "src/model/records.h"

namespace tarnwick::httpapi {

struct Server;

// True when the handler may go on; otherwise answers 403 "staff_required" (caller not staff) or
// 503 "control_unavailable" (no control service or repository), in that order.
bool requireControl(const Server& s, base::http::Response& resp, const identity::Identity& who);

// GET and POST "/api/admin/certificates".
void listCertificates(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);
void createCertificate(const Server& s, base::http::Request& req, base::http::Response& resp,
                       const identity::Identity& who);
// POST "/api/admin/certificates/{id}/{action}": classification, ownership, policy,
// approve-renewal, revoke, renew.
void certificateAction(const Server& s, base::http::Request& req, base::http::Response& resp,
                       const identity::Identity& who);
// GET "/api/admin/jobs".
void listJobs(const Server& s, base::http::Request& req, base::http::Response& resp,
              const identity::Identity& who);
// GET and POST "/api/admin/schedules".
void listSchedules(const Server& s, base::http::Request& req, base::http::Response& resp,
                   const identity::Identity& who);
void createSchedule(const Server& s, base::http::Request& req, base::http::Response& resp,
                    const identity::Identity& who);

}  // namespace tarnwick::httpapi
