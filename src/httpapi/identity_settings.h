// The sign-in settings: the `ldap` and `oidc` objects of the configuration file, read afresh at
// every use by the directory sign-in, the single sign-on and the setup status, and rewritten by
// the identity settings endpoint.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/base/json.h"
#include "src/base/netaddr.h"
#include "src/config/identity_change.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The largest body the identity settings save reads.
inline constexpr size_t kIdentitySettingsBodyLimit = 128 << 10;
inline constexpr std::string_view kLDAPSecretFile = "ldap-bind-password";
inline constexpr std::string_view kOIDCSecretFile = "oidc-client-secret";

// The two sections as the configuration declares them, and their reading.
using LDAPSettings = config::LDAP;
using OIDCSettings = config::OIDC;
using config::IdentitySettings;
using config::identitySettings;
using config::parseIdentitySettings;

// GET and POST "/api/admin/identity-settings".
void getIdentitySettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                         const identity::Identity& who);
void updateIdentitySettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                            const identity::Identity& who);

}  // namespace tarnwick::httpapi
