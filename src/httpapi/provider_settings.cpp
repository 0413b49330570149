/*
 * Answers the administrator's read and save of the certificate authority connector settings. The
 * read parses the configuration file anew on each request, lets ConfiguredProvider pick one
 * section and passes it through sanitizedSettings before replying. The save decodes the body into
 * a ProviderUpdate and hands saveConfiguration a callback that applies it to the parsed document.
 * Both check the caller's role before they touch the file or the body, and only a successful save
 * schedules a restart.
 */
#include "src/httpapi/provider_settings.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/ca/letsencrypt/client.h"
#include "src/config/config.h"
#include "src/config/provider_change.h"
#include "src/config/rewrite.h"
#include "src/config/section.h"
#include "src/httpapi/identity_settings.h"
#include "src/httpapi/server.h"
#include "src/httpapi/settings_save.h"

namespace tarnwick::httpapi {

namespace {

using config::SettingsFailure;

struct settingsView {
  std::string provider;
  // Holds the already filtered section, because this struct is written to the reply as it stands.
  boost::json::object provider_settings;
  // A raw JSON value, so that whatever type the file holds is shown unchanged; it stays null when
  // the member is absent.
  boost::json::value external_requester;
  bool vendor_enabled = false;
  bool ldap_configured = false;
  bool sso_configured = false;
  bool mfa_configured = false;
};
TW_JSON(settingsView, TW_M(provider), TW_M(provider_settings), TW_M(external_requester),
        TW_M(vendor_enabled), TW_M(ldap_configured), TW_M(sso_configured), TW_M(mfa_configured));

// The switches of the sign-in sections that the read shows.
struct signInSwitches {
  bool enabled = false;
  bool require_mfa = false;
};
TW_JSON(signInSwitches, TW_M(enabled), TW_M(require_mfa));

}  // namespace

boost::json::object sanitizedSettings(const boost::json::value& settings) {
  boost::json::object out;
  if (!settings.is_object()) return out;
  for (const auto& kv : settings.get_object()) {
    // Only the comparison uses the lower-cased copy: "Client_Secret" is matched as
    // "client_secret", while a key that is kept goes out in its own spelling.
    const std::string key = base::ToLower(std::string_view(kv.key().data(), kv.key().size()));
    if (base::HasSuffix(key, "_file") || key.find("secret") != std::string::npos ||
        key.find("token") != std::string::npos || key.find("api_key") != std::string::npos)
      continue;
    out[kv.key()] = kv.value();
  }
  return out;
}

void getSettings(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "super administrator required")) return;
  auto text = base::ReadFile(s.ConfigPath, config::kMaxConfigFileBytes);
  if (!text) return writeError(resp, 500, "configuration_unavailable", text.error().text());
  auto doc = config::ConfigDocument::Parse(*text);
  if (!doc) return writeError(resp, 500, "configuration_invalid", "configuration is invalid");
  const boost::json::object& root = doc->root();
  auto [provider, section] = config::ConfiguredProvider(root);
  settingsView view;
  view.provider = provider;
  view.provider_settings = sanitizedSettings(section);
  if (auto it = root.find("external_requester"); it != root.end())
    view.external_requester = it->value();
  view.vendor_enabled = config::SectionOf<config::VendorPortal>(root, "vendor_portal").enabled;
  view.ldap_configured = config::SectionOf<signInSwitches>(root, "ldap").enabled;
  const auto oidc = config::SectionOf<signInSwitches>(root, "oidc");
  view.sso_configured = oidc.enabled;
  // A require_mfa left over in a disabled oidc section does not count, since nobody signs in
  // through it.
  view.mfa_configured = oidc.enabled && oidc.require_mfa;
  writeJSON(resp, 200, view);
}

void updateSettings(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "super administrator required")) return;
  config::ProviderUpdate in;
  if (!decodeBody(req, resp, in,
                  {.limit = kProviderSettingsBodyLimit, .message = "invalid settings request"}))
    return;
  // " SECTIGO " selects the branch "sectigo"; the spelling as sent stays in the update.
  const std::string provider = base::ToLower(base::TrimSpace(in.provider));
  // The callback captures the server by reference, so the context must not outlive this call.
  const config::ProviderContext context{
      .secret_path = [&s](std::string_view name) { return s.secretPath(name); },
      .letsencrypt_directory = std::string(ca::letsencrypt::kProductionDirectoryURL)};
  // The callback edits the parsed root in place and collects credentials in secrets; a failure it
  // returns becomes the error reply.
  auto failure = saveConfiguration(
      s.ConfigPath,
      [&](boost::json::object& root,
          config::PendingSecrets& secrets) -> std::optional<SettingsFailure> {
        return config::ApplyProviderChange(context, in, provider, root, secrets);
      },
      // A configuration that the start-up would refuse is answered as every other save that
      // restarts answers it; the branches' own refusals keep provider_incomplete and
      // provider_invalid.
      "configuration_refused");
  if (failure) return writeError(resp, failure->status, failure->code, failure->message);
  // The reply is written before the restart is scheduled, so the client hears of the outcome
  // first.
  writeJSON(resp, 200, boost::json::object{{"saved", true}, {"restarting", true}});
  config::scheduleRestart();
}

}  // namespace tarnwick::httpapi
