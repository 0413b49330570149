// The vendor portal family, before a request exists: the conversion of a vendor credential into a
// browser session, and the generation of a key and CSR for a name the vendor's policy allows (the
// operation itself is src/handoff/requests.h).
#pragma once

#include "src/handoff/requests.h"
#include "src/httpapi/request.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// What the request operations of src/handoff work with, from the server value.
handoff::RequestServices vendorRequestServices(const Server& s);

// Answers a refused hand-off operation (vendor onboarding and requests) with the status its code
// calls for.
void answerRefusal(Response& resp, const handoff::Refusal& r);

// ---- handlers ----------------------------------------------------------------------------------

// POST "/api/vendor/session": 200 with an empty body and the session cookie.
void vendorSession(const Server& s, Request& req, Response& resp, const identity::Identity& who);
// POST "/api/vendor/generate-csr": a new RSA-4096 key and its CSR, returned once, stored nowhere.
void generateVendorCSR(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who);

}  // namespace tarnwick::httpapi
