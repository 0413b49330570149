// The activity log of the console: the access log (sign-ins and sign-outs) and the audit log
// (changes) of the identity state, filtered, newest first, on screen and as a CSV download.
#pragma once

#include <vector>

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The events a staff member of `who`'s organisation may see that pass the query filters "q",
// "type", "outcome" and "limit", each list newest first and cut to the limit.
struct ActivityLists {
  std::vector<identity::AccessEvent> access_events;
  std::vector<identity::AuditEvent> audit_events;
};
ActivityLists filteredActivity(const base::http::Request& req, const identity::State& state,
                               const identity::Identity& who);

// GET "/api/admin/activity" and "/api/admin/activity/export.csv".
void listActivity(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);
void exportActivityCSV(const Server& s, base::http::Request& req, base::http::Response& resp,
                       const identity::Identity& who);

}  // namespace tarnwick::httpapi
