// The change of one certificate authority connector's settings in the configuration document:
// the connector's section or entry rewritten from the submitted settings, its credentials named
// as secret files of their own (kept when a save sends none, required the first time), and the
// vendor portal switch. For config::rewriteConfigFile, which checks and writes the result.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/json.h"
#include "src/config/rewrite.h"

namespace tarnwick::config {

// A connector save as submitted.
struct ProviderUpdate {
  std::string provider;
  std::string external_requester;
  std::string api_base;
  std::string auth_url;
  std::string client_id;
  std::string client_secret;
  boost::json::object provider_settings;
  std::string credential;
  std::string secondary_credential;
  std::optional<bool> vendor_enabled;
};
TW_JSON(ProviderUpdate, TW_M(provider), TW_M(external_requester), TW_M(api_base), TW_M(auth_url),
        TW_M(client_id), TW_M(client_secret), TW_M(provider_settings), TW_M(credential),
        TW_M(secondary_credential), TW_M(vendor_enabled));

// What the change needs of the installation.
struct ProviderContext {
  // The path of the secret file `name` of the installation.
  std::function<std::string(std::string_view name)> secret_path;
  // The Let's Encrypt directory used when the save names none.
  std::string letsencrypt_directory;
};

// Changes `root` for a save of connector `provider` (lower case; "none" or "" changes only the
// vendor portal switch) and names the secret files to write. Refusals are 400 with
// "provider_unsupported", "provider_incomplete", "provider_invalid" or "provider_secret_inline".
std::optional<SettingsFailure> ApplyProviderChange(const ProviderContext& ctx,
                                                   const ProviderUpdate& in,
                                                   const std::string& provider,
                                                   boost::json::object& root,
                                                   PendingSecrets& secrets);

// The connector the configuration names, by the start-up's precedence, with its section or
// entry ("none" and null when there is none).
std::pair<std::string, boost::json::value> ConfiguredProvider(const boost::json::object& root);

}  // namespace tarnwick::config
