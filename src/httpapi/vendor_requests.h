// The vendor request family: submission of a CSR under the request policy and the rate limit,
// the request lists, the certificate download and installation confirmation of the vendor, and
// the staff review (approve, reject, notify, remind, verify, complete). The operations themselves
// are src/handoff/requests.h and the identity store's.
#pragma once

#include "src/httpapi/request.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// POST "/api/vendor/requests": 202 (allowed) or 403 (refused) {"request", "decision"}.
void submitVendorRequest(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who);
// GET "/api/vendor/requests": the caller's visible requests.
void listVendorRequests(const Server& s, Request& req, Response& resp,
                        const identity::Identity& who);
// GET "/api/vendor/requests/{id}/certificate".
void downloadCertificate(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who);
// POST "/api/vendor/requests/{id}/installed".
void vendorRequestAction(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who);
// GET "/api/admin/vendor-requests".
void listAdminRequests(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who);
// POST "/api/admin/vendor-requests/{id}/{approve|reject|notify|remind|verify|complete}".
void vendorAdminRequestAction(const Server& s, Request& req, Response& resp,
                              const identity::Identity& who);

}  // namespace tarnwick::httpapi
