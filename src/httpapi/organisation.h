// The organisation family: the organisation's certificate-signing profile and its master domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/httpserver.h"
#include "src/base/netaddr.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// DNS name normalisation and the master-domain rule, shared with vendor onboarding.
using base::normalizeDNSName;
using base::withinMasterDomain;

// GET and POST "/api/admin/organisation-profile": the caller's organisation record, and its
// replacement by an administrator.
void organisationProfile(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const identity::Identity& who);

}  // namespace tarnwick::httpapi
