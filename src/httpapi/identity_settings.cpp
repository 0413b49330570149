// The identity settings endpoints.
#include "src/httpapi/identity_settings.h"

#include "src/config/rewrite.h"
#include "src/httpapi/server.h"
#include "src/httpapi/settings_save.h"

namespace tarnwick::httpapi {

namespace {

// The GET answer: the settings without the secret file paths.
struct LDAPView {
  bool enabled = false;
  std::string url, base_dn, bind_dn, user_filter, email_attribute, name_attribute;
};
TW_JSON(LDAPView, TW_M(enabled), TW_M(url), TW_M(base_dn), TW_M(bind_dn), TW_M(user_filter),
        TW_M(email_attribute), TW_M(name_attribute));
struct OIDCView {
  bool enabled = false;
  std::string authorization_url, token_url, userinfo_url, client_id, redirect_url;
  std::vector<std::string> scopes, admin_domains;
  bool require_mfa = false;
};
// An empty list under TW_MN goes out as null rather than [], so a client reading scopes or
// admin_domains has to accept both forms.
TW_JSON(OIDCView, TW_M(enabled), TW_M(authorization_url), TW_M(token_url), TW_M(userinfo_url),
        TW_M(client_id), TW_M(redirect_url), TW_MN(scopes), TW_MN(admin_domains),
        TW_M(require_mfa));
struct SettingsView {
  LDAPView ldap;
  OIDCView oidc;
};
TW_JSON(SettingsView, TW_M(ldap), TW_M(oidc));

}  // namespace

void getIdentitySettings(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (who.role != identity::kRoleOrganisationAdmin)
    return writeError(resp, 403, "admin_required", "administrator required");
  auto settings = identitySettings(s.ConfigPath);
  if (!settings) return writeError(resp, 500, "configuration_unavailable", settings.error().text());
  const auto& l = settings->ldap;
  const auto& o = settings->oidc;
  // The views are filled by position, so this order must match the member order of LDAPView and
  // OIDCView. Two strings swapped here would still compile and only show up in the answer.
  SettingsView view{
      {l.enabled, l.url, l.base_dn, l.bind_dn, l.user_filter, l.email_attribute, l.name_attribute},
      {o.enabled, o.authorization_url, o.token_url, o.userinfo_url, o.client_id, o.redirect_url,
       o.scopes, o.admin_domains, o.require_mfa}};
  writeJSON(resp, 200, view);
}

// Each check that fails answers and returns, so the file is touched only after the role, the body
// and the submitted values have passed, and a restart is scheduled only after a successful save.
void updateIdentitySettings(const Server& s, Request& req, Response& resp,
                            const identity::Identity& who) {
  if (who.role != identity::kRoleOrganisationAdmin)
    return writeError(resp, 403, "admin_required", "administrator required");
  config::IdentityUpdate in;
  // A false return means the refusal is already in resp, so nothing more is written here. The
  // limit is 128 << 10, or 131072 bytes.
  if (!decodeBody(req, resp, in,
                  {.limit = kIdentitySettingsBodyLimit, .message = "invalid identity settings"}))
    return;
  if (auto refused = config::CheckIdentityUpdate(in))
    return writeError(resp, refused->status, refused->code, refused->message);
  const std::string ldap_secret = s.secretPath(kLDAPSecretFile);
  const std::string oidc_secret = s.secretPath(kOIDCSecretFile);
  auto failure = saveConfiguration(
      s.ConfigPath,
      [&](boost::json::object& root,
          config::PendingSecrets& secrets) -> std::optional<config::SettingsFailure> {
        // Edits the parsed configuration in root and leaves new secrets in the pending set. A
        // failure returned from here comes back through saveConfiguration as the answer.
        return config::ApplyIdentityChange(in, ldap_secret, oidc_secret, root, secrets);
      },
      "configuration_refused");
  if (failure) return writeError(resp, failure->status, failure->code, failure->message);
  writeJSON(resp, 200, boost::json::object{{"saved", true}, {"restarting", true}});
  // The answer is sent only after this handler returns, so the restart has to be scheduled rather
  // than carried out on the spot.
  config::scheduleRestart();
}

}  // namespace tarnwick::httpapi
