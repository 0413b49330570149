// Bulk certificate operations: renew, migrate, revoke or reclassify many certificates of the
// caller's organisation at once, previewed (judged only) or executed (judged, then performed row
// by row within the request).
#pragma once

#include <cstddef>

#include "src/base/httpserver.h"
#include "src/control/bulk_execution.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The most certificates one bulk request may select, in either mode; a larger selection is
// refused with 400 "selection_too_large".
inline constexpr size_t kMaxBulkSelection = control::kMaxBulkSelection;
// The largest body the bulk route reads.
inline constexpr size_t kBulkBodyLimit = 128 << 10;

// POST "/api/admin/bulk-certificates".
void bulkCertificates(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);

}  // namespace tarnwick::httpapi
