// The identity settings endpoints and the reading of the sign-in settings.
#include "src/httpapi/identity_settings.h"

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/config/rewrite.h"
#include "src/config/section.h"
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
TW_JSON(OIDCView, TW_M(enabled), TW_M(authorization_url), TW_M(token_url), TW_M(userinfo_url),
        TW_M(client_id), TW_M(redirect_url), TW_MN(scopes), TW_MN(admin_domains),
        TW_M(require_mfa));
struct SettingsView {
  LDAPView ldap;
  OIDCView oidc;
};
TW_JSON(SettingsView, TW_M(ldap), TW_M(oidc));

// The POST body.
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
struct SettingsUpdate {
  LDAPUpdate ldap;
  OIDCUpdate oidc;
};
TW_JSON(SettingsUpdate, TW_M(ldap), TW_M(oidc));

boost::json::value listValue(const std::optional<std::vector<std::string>>& items) {
  if (!items) return nullptr;
  boost::json::array a;
  for (const auto& s : *items) a.emplace_back(s);
  return a;
}

}  // namespace

base::Result<IdentitySettings> parseIdentitySettings(std::string_view text) {
  TW_TRY(config::ConfigDocument doc, config::ConfigDocument::Parse(text));
  IdentitySettings out;
  out.ldap = config::TrimmedSectionOf<config::LDAP>(doc.root(), "ldap");
  out.oidc = config::TrimmedSectionOf<config::OIDC>(doc.root(), "oidc");
  for (auto& d : out.oidc.admin_domains) d = base::ToLower(d);
  return out;
}

base::Result<IdentitySettings> identitySettings(const std::string& config_path) {
  TW_TRY(std::string text, base::ReadFile(config_path, config::kMaxConfigFileBytes));
  return parseIdentitySettings(text);
}

void getIdentitySettings(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (who.role != identity::kRoleOrganisationAdmin)
    return writeError(resp, 403, "admin_required", "administrator required");
  auto settings = identitySettings(s.ConfigPath);
  if (!settings) return writeError(resp, 500, "configuration_unavailable", settings.error().text());
  const auto& l = settings->ldap;
  const auto& o = settings->oidc;
  SettingsView view{
      {l.enabled, l.url, l.base_dn, l.bind_dn, l.user_filter, l.email_attribute, l.name_attribute},
      {o.enabled, o.authorization_url, o.token_url, o.userinfo_url, o.client_id, o.redirect_url,
       o.scopes, o.admin_domains, o.require_mfa}};
  writeJSON(resp, 200, view);
}

void updateIdentitySettings(const Server& s, Request& req, Response& resp,
                            const identity::Identity& who) {
  if (who.role != identity::kRoleOrganisationAdmin)
    return writeError(resp, 403, "admin_required", "administrator required");
  SettingsUpdate in;
  if (!decodeBody(req, resp, in,
                  {.limit = kIdentitySettingsBodyLimit, .message = "invalid identity settings"}))
    return;
  const LDAPUpdate& l = in.ldap;
  const OIDCUpdate& o = in.oidc;
  if (!l.url.empty() && !urlAllowed(l.url, {"ldap", "ldaps"}, false))
    return writeError(resp, 400, "invalid_ldap_url", "LDAP URL must use ldap:// or ldaps://");
  for (const std::string* u :
       {&o.authorization_url, &o.token_url, &o.userinfo_url, &o.redirect_url}) {
    if (!u->empty() && !urlAllowed(*u, {"https"}, true))
      return writeError(resp, 400, "invalid_identity_url", "OIDC URLs must use HTTPS");
  }
  if (l.enabled &&
      (l.url.empty() || l.base_dn.empty() || l.bind_dn.empty() || l.user_filter.empty()))
    return writeError(resp, 400, "ldap_incomplete",
                      "LDAP URL, base DN, bind DN and user filter are required");
  if (o.enabled && (o.authorization_url.empty() || o.token_url.empty() || o.userinfo_url.empty() ||
                    o.client_id.empty() || o.redirect_url.empty() || !o.admin_domains ||
                    o.admin_domains->empty()))
    return writeError(resp, 400, "oidc_incomplete",
                      "OIDC endpoints, client ID, redirect URL and an administrator domain are "
                      "required");

  const std::string ldap_secret = s.secretPath(kLDAPSecretFile);
  const std::string oidc_secret = s.secretPath(kOIDCSecretFile);
  auto failure = saveConfiguration(
      s.ConfigPath,
      [&](boost::json::object& doc,
          config::PendingSecrets& secrets) -> std::optional<config::SettingsFailure> {
        // The secrets are written by the rewrite once every check below has passed.
        if (!l.bind_password.empty()) secrets[ldap_secret] = l.bind_password;
        if (!o.client_secret.empty()) secrets[oidc_secret] = o.client_secret;
        if (l.enabled && l.bind_password.empty() && !config::secretPresent(ldap_secret))
          return config::SettingsFailure{
              400, "ldap_secret_required",
              "LDAP bind password is required the first time LDAP is enabled"};
        if (o.enabled && o.client_secret.empty() && !config::secretPresent(oidc_secret))
          return config::SettingsFailure{
              400, "oidc_secret_required",
              "OIDC client secret is required the first time SSO is enabled"};
        auto trimmed = [](const std::string& s) { return std::string(base::TrimSpace(s)); };
        auto orDefault = [&](const std::string& s, const char* d) {
          std::string t = trimmed(s);
          return t.empty() ? std::string(d) : t;
        };
        doc["ldap"] = config::SectionValue(config::LDAP{
            .enabled = l.enabled,
            .url = trimmed(l.url),
            .base_dn = trimmed(l.base_dn),
            .bind_dn = trimmed(l.bind_dn),
            .bind_password_file = ldap_secret,
            .user_filter = trimmed(l.user_filter),
            .email_attribute = orDefault(l.email_attribute, "mail"),
            .name_attribute = orDefault(l.name_attribute, "displayName"),
        });
        auto oidc = config::SectionValue(config::OIDC{
            .enabled = o.enabled,
            .require_mfa = o.require_mfa,
            .authorization_url = trimmed(o.authorization_url),
            .token_url = trimmed(o.token_url),
            .userinfo_url = trimmed(o.userinfo_url),
            .client_id = trimmed(o.client_id),
            .client_secret_file = oidc_secret,
            .redirect_url = trimmed(o.redirect_url),
            .scopes = {},
            .admin_domains = {},
        });
        // A list the request did not send is written as null, one it sent as it was sent.
        oidc["scopes"] = listValue(o.scopes);
        oidc["admin_domains"] = listValue(o.admin_domains);
        doc["oidc"] = std::move(oidc);
        return std::nullopt;
      },
      "configuration_refused");
  if (failure) return writeError(resp, failure->status, failure->code, failure->message);
  writeJSON(resp, 200, boost::json::object{{"saved", true}, {"restarting", true}});
  config::scheduleRestart();
}

}  // namespace tarnwick::httpapi
