// Bulk certificate operations: renew, migrate, revoke or reclassify many certificates of the
// caller's organisation at once, previewed (judged only) or executed (judged, then performed row
// by row within the request).
#pragma once

#include <cstddef>

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The most certificates one bulk request may select, in either mode. An execution works within
// the request, one certificate after another: a renewal or migration rewrites the whole control
// state file two to three times per certificate (about 28 ms a certificate on an estate of 10,000
// in bench/bulk), and a revocation calls the certificate authority. Unbounded, one request over a
// large estate would hold the repository for many minutes; a larger selection is refused with
// 400 "selection_too_large" and must be narrowed by its selector.
inline constexpr size_t kMaxBulkSelection = 1000;
// The largest body the bulk route reads.
inline constexpr size_t kBulkBodyLimit = 128 << 10;

// POST "/api/admin/bulk-certificates".
void bulkCertificates(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);

}  // namespace tarnwick::httpapi
