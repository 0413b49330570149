/*
 * Reads the sign-in sections as typed settings and applies a requested change to them. For
 * reading, identitySettings loads the file and parseIdentitySettings picks out both sections. For
 * a change, CheckIdentityUpdate judges the request alone, and ApplyIdentityChange then looks for
 * stored secrets and edits the caller's document and secret map in memory. The second does not
 * repeat the URL and completeness checks, so the first has to run before it. Both return a
 * SettingsFailure to refuse and nullopt to go on.
 */
#include "src/config/identity_change.h"

#include "src/base/files.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"
#include "src/config/section.h"

namespace tarnwick::config {

namespace {

// An empty list that was sent becomes [], not null, so the document keeps "sent empty" apart from
// "not sent".
boost::json::value listValue(const std::optional<std::vector<std::string>>& items) {
  if (!items) return nullptr;
  boost::json::array a;
  for (const auto& s : *items) a.emplace_back(s);
  return a;
}

}  // namespace

base::Result<IdentitySettings> parseIdentitySettings(std::string_view text) {
  TW_TRY(ConfigDocument doc, ConfigDocument::Parse(text));
  IdentitySettings out;
  out.ldap = TrimmedSectionOf<LDAP>(doc.root(), "ldap");
  out.oidc = TrimmedSectionOf<OIDC>(doc.root(), "oidc");
  // Domains are lower-cased on reading only: Example.COM stays so in the document and is seen here
  // as example.com.
  for (auto& d : out.oidc.admin_domains) d = base::ToLower(d);
  return out;
}

base::Result<IdentitySettings> identitySettings(const std::string& config_path) {
  TW_TRY(std::string text, base::ReadFile(config_path, kMaxConfigFileBytes));
  return parseIdentitySettings(text);
}

std::optional<SettingsFailure> CheckIdentityUpdate(const IdentityUpdate& in) {
  const LDAPUpdate& l = in.ldap;
  const OIDCUpdate& o = in.oidc;
  // URL forms are checked even for a disabled section, so a bad address cannot be stored for
  // later; an empty one passes here.
  if (!l.url.empty() && !base::urlAllowed(l.url, {"ldap", "ldaps"}, false))
    return SettingsFailure{400, "invalid_ldap_url", "LDAP URL must use ldap:// or ldaps://"};
  for (const std::string* u :
       {&o.authorization_url, &o.token_url, &o.userinfo_url, &o.redirect_url}) {
    if (!u->empty() && !base::urlAllowed(*u, {"https"}, true))
      return SettingsFailure{400, "invalid_identity_url", "OIDC URLs must use HTTPS"};
  }
  // The bind password is not asked for here, since it may already be stored; ApplyIdentityChange
  // settles that.
  if (l.enabled &&
      (l.url.empty() || l.base_dn.empty() || l.bind_dn.empty() || l.user_filter.empty()))
    return SettingsFailure{400, "ldap_incomplete",
                           "LDAP URL, base DN, bind DN and user filter are required"};
  // The domain list must have been sent and hold an entry, while scopes may be left out.
  if (o.enabled && (o.authorization_url.empty() || o.token_url.empty() || o.userinfo_url.empty() ||
                    o.client_id.empty() || o.redirect_url.empty() || !o.admin_domains ||
                    o.admin_domains->empty()))
    return SettingsFailure{400, "oidc_incomplete",
                           "OIDC endpoints, client ID, redirect URL and an administrator domain "
                           "are required"};
  return std::nullopt;
}

std::optional<SettingsFailure> ApplyIdentityChange(const IdentityUpdate& in,
                                                   const std::string& ldap_secret,
                                                   const std::string& oidc_secret,
                                                   boost::json::object& root,
                                                   PendingSecrets& secrets) {
  const LDAPUpdate& l = in.ldap;
  const OIDCUpdate& o = in.oidc;
  // The secrets are written by the rewrite once every check has passed.
  if (!l.bind_password.empty()) secrets[ldap_secret] = l.bind_password;
  // Entries put in the map stay there if a check below refuses the change; root is still untouched
  // at that point.
  if (!o.client_secret.empty()) secrets[oidc_secret] = o.client_secret;
  // The stored file is consulted only when the section is enabled and no new password came with
  // the request.
  if (l.enabled && l.bind_password.empty() && !secretPresent(ldap_secret))
    return SettingsFailure{400, "ldap_secret_required",
                           "LDAP bind password is required the first time LDAP is enabled"};
  if (o.enabled && o.client_secret.empty() && !secretPresent(oidc_secret))
    return SettingsFailure{400, "oidc_secret_required",
                           "OIDC client secret is required the first time SSO is enabled"};
  auto trimmed = [](const std::string& s) { return std::string(base::TrimSpace(s)); };
  // A value of nothing but spaces counts as missing, so "  " for email_attribute gives "mail".
  auto orDefault = [&](const std::string& s, const char* d) {
    std::string t = trimmed(s);
    return t.empty() ? std::string(d) : t;
  };
  // The whole section is replaced, so members of the old one that LDAP does not declare are
  // dropped.
  root["ldap"] = SectionValue(LDAP{
      .enabled = l.enabled,
      .url = trimmed(l.url),
      .base_dn = trimmed(l.base_dn),
      .bind_dn = trimmed(l.bind_dn),
      .bind_password_file = ldap_secret,
      .user_filter = trimmed(l.user_filter),
      .email_attribute = orDefault(l.email_attribute, "mail"),
      .name_attribute = orDefault(l.name_attribute, "displayName"),
  });
  // The two lists stay empty in the record because a plain vector cannot express "not sent"; their
  // members are overwritten below.
  auto oidc = SectionValue(OIDC{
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
  root["oidc"] = std::move(oidc);
  return std::nullopt;
}

}  // namespace tarnwick::config
