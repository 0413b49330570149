// Bulk certificate operations: renew, migrate, revoke or reclassify many certificates of the
// caller's organisation at once, previewed (judged only) or executed (judged, then performed row
// by row within the request).
#pragma once

#include <cstddef>

#include "src/base/httpserver.h"
#include "src/vendor/state.h"

namespace tarnwick::httpapi {

struct Server;

// The most certificates one bulk request may select, in either mode. Executing a renewal costs
// about three whole rewrites of the control state file per certificate, so on an estate of
// 10,000 certificates an unbounded request would hold the repository for most of an hour; a
// larger selection is refused with 400 "selection_too_large" and must be narrowed by selector.
inline constexpr size_t kMaxBulkSelection = 1000;

// POST "/api/admin/bulk-certificates".
void bulkCertificates(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const vendor::Identity& who);

}  // namespace tarnwick::httpapi
