// The organisation family: the organisation's certificate-signing profile and its master domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The normalised form of a DNS name: trimmed, one trailing "." removed, lower-cased.
std::string normalizeDNSName(std::string_view name);

// Whether `name` lies at or below one of `master_domains` (both compared in their normalised
// form). Only the text is compared: "*.corp.test" lies within "corp.test".
bool withinMasterDomain(std::string_view name, const std::vector<std::string>& master_domains);

// GET and POST "/api/admin/organisation-profile": the caller's organisation record, and its
// replacement by an administrator.
void organisationProfile(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const identity::Identity& who);

}  // namespace tarnwick::httpapi
