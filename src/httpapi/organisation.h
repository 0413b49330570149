// The organisation family: the certificate-signing profile of the caller's organisation (the CSR
// subject fields and its master domain), and the rule that keeps names within a master domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/httpserver.h"
#include "src/vendor/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET and POST "/api/admin/organisation-profile"; HEAD is answered like GET.
void organisationProfile(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const vendor::Identity& who);

// A DNS name as compared: trimmed, one trailing "." removed, lower-cased.
std::string normaliseDNSName(std::string_view name);

// Whether `name` is one of the master domains or lies below one of them, compared as text in
// normalised form (a wildcard "*.corp.test" lies within "corp.test"); false for an empty list.
bool withinMasterDomain(std::string_view name, const std::vector<std::string>& master_domains);

}  // namespace tarnwick::httpapi
