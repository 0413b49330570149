// The reports family: saved report definitions of the caller's organisation, their runs, and the
// downloads of the generated files. Generation and the scheduler live in src/reports.
#pragma once

#include "src/base/httpserver.h"
#include "src/identity/state.h"
#include "src/reports/generate.h"

namespace tarnwick::httpapi {

struct Server;

// GET /api/admin/reports: the organisation's definitions and its newest 50 history entries.
void listReports(const Server& s, base::http::Request& req, base::http::Response& resp,
                 const identity::Identity& who);
// POST /api/admin/reports: stores a new definition (administrators).
void createReport(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);
// POST /api/admin/reports/<id>/<action>: "run" (staff), "toggle" and "delete" (administrators).
void reportAction(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);
// GET /api/admin/reports/export?history_id=...&format=pdf|csv: one generated file.
void exportReport(const Server& s, base::http::Request& req, base::http::Response& resp,
                  const identity::Identity& who);

// What report generation reads and where it writes, taken from the server value.
reports::Sources reportSources(const Server& s);

}  // namespace tarnwick::httpapi
