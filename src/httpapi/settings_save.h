// The settings saves that end in a restart (the connector switch, the provider settings, the
// notification settings and the identity settings) write only a configuration that the start-up
// accepts: before anything is written, the changed configuration goes through the start-up's own
// checks, with the secrets the save is about to write standing in for their files. Otherwise the
// restarted server would refuse to start and the service manager would start it again and again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/config/rewrite.h"

namespace tarnwick::httpapi {

// The start-up's checks of a configuration text, short of opening the stores and listening: the
// strict decoding and the required members, the Sectigo secret, the identity and control state
// paths, every connector built with its secrets (and no name twice), and with notifications on
// the mail settings with their secret and the ledger. A refusal is 400 `code` with "the server
// would not start with these settings: " and the reason, which names the member or the secret
// file at fault.
std::optional<config::SettingsFailure> startupDryRun(const std::string& text,
                                                     const config::PendingSecrets& secrets,
                                                     std::string_view code);

// config::rewriteConfigFile with the start-up dry run as its check: a save refused by it
// changes no file.
std::optional<config::SettingsFailure> saveConfiguration(
    const std::string& path, const config::ConfigChange& change, std::string_view refusal_code,
    config::InvalidFileAnswer invalid = config::InvalidFileAnswer::kInvalid);

}  // namespace tarnwick::httpapi
