// The vendor administration family: onboarding a vendor with its identity, assignment, policy
// and one-time activation token; the vendor list; enabling, disabling and resetting a vendor's
// access; and the vendor's activation with its token from an approved network. Every change of
// vendors or assignments is followed by a rewrite of the approved networks file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/httpapi/request.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET "/api/admin/vendors".
void listVendors(const Server& s, Request& req, Response& resp, const identity::Identity& who);
// POST "/api/admin/vendors".
void createVendor(const Server& s, Request& req, Response& resp, const identity::Identity& who);
// POST "/api/admin/vendors/{id}/{enable|disable|reset-access|rotate-key}".
void vendorAction(const Server& s, Request& req, Response& resp, const identity::Identity& who);
// POST "/api/vendor/activation-identity" (no sign-in).
void vendorActivationIdentity(const Server& s, Request& req, Response& resp);
// POST "/api/vendor/activate" (no sign-in).
void activateVendor(const Server& s, Request& req, Response& resp);

// When the last rewrite of the approved networks file at `s.VendorACLPath` failed, rewrites it
// (Server::SyncVendorACL) and returns that rewrite's result; otherwise does nothing. The
// start-up runs it every kVendorACLRetryPeriod, so a rewrite that a full disk refused lands once
// there is room again, even when no vendor changes.
base::Status retryVendorACL(const Server& s);
inline constexpr std::chrono::seconds kVendorACLRetryPeriod{10};

}  // namespace tarnwick::httpapi
