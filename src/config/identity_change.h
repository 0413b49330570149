// The sign-in settings: the `ldap` and `oidc` objects of the configuration file, read afresh at
// every use by the directory sign-in, the single sign-on and the setup status, and the change of
// both by an identity settings save, for config::rewriteConfigFile, which checks and writes it.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/config/config.h"
#include "src/config/rewrite.h"

namespace tarnwick::config {

// The two sections as the configuration declares them; `admin_domains` lower-cased when read.
struct IdentitySettings {
  LDAP ldap;
  OIDC oidc;
};

// Reads the two objects from the configuration file at `config_path` as their records: strings
// trimmed, missing or mistyped members empty, booleans true only for JSON true, lists of their
// non-empty trimmed strings, no defaults. Fails only when the file cannot be read or is not a JSON
// object.
base::Result<IdentitySettings> identitySettings(const std::string& config_path);
// The same from configuration text.
base::Result<IdentitySettings> parseIdentitySettings(std::string_view text);

// An identity settings save as submitted; undeclared members are refused.
struct LDAPUpdate {
  bool enabled = false;
  std::string url, base_dn, bind_dn, user_filter, email_attribute, name_attribute, bind_password;
};
TW_JSON(LDAPUpdate, TW_M(enabled), TW_M(url), TW_M(base_dn), TW_M(bind_dn), TW_M(user_filter),
        TW_M(email_attribute), TW_M(name_attribute), TW_M(bind_password));
struct OIDCUpdate {
  bool enabled = false;
  bool require_mfa = false;
  std::string authorization_url, token_url, userinfo_url, client_id, redirect_url, client_secret;
  std::optional<std::vector<std::string>> scopes, admin_domains;
};
TW_JSON(OIDCUpdate, TW_M(enabled), TW_M(require_mfa), TW_M(authorization_url), TW_M(token_url),
        TW_M(userinfo_url), TW_M(client_id), TW_M(redirect_url), TW_M(client_secret), TW_M(scopes),
        TW_M(admin_domains));
struct IdentityUpdate {
  LDAPUpdate ldap;
  OIDCUpdate oidc;
};
TW_JSON(IdentityUpdate, TW_M(ldap), TW_M(oidc));

// The checks of a save that need no file, in this order: 400 "invalid_ldap_url" (an LDAP URL
// that is not ldap:// or ldaps://), "invalid_identity_url" (an OIDC URL that is not https://),
// "ldap_incomplete", "oidc_incomplete" (an enabled section without its required members).
std::optional<SettingsFailure> CheckIdentityUpdate(const IdentityUpdate& in);

// Changes `root` for the save: both sections rewritten from the submitted settings (texts
// trimmed, the LDAP attributes defaulted to "mail" and "displayName", a list the save did not
// send written as null), the secrets it carries named in `secrets` under `ldap_secret` and
// `oidc_secret`. An enabled section without a secret sent now or stored earlier is refused: 400
// "ldap_secret_required" or "oidc_secret_required".
std::optional<SettingsFailure> ApplyIdentityChange(const IdentityUpdate& in,
                                                   const std::string& ldap_secret,
                                                   const std::string& oidc_secret,
                                                   boost::json::object& root,
                                                   PendingSecrets& secrets);

}  // namespace tarnwick::config
