// Every configured connector built in a fixed order and registered under its name, as the server
// start-up and the administration tool need them.
#pragma once

#include <chrono>

#include "src/base/error.h"
#include "src/ca/provider.h"
#include "src/config/config.h"

namespace tarnwick::ca {

// Builds the connectors of `loaded` in the start-up's order. Every connector but Sectigo shares
// one HTTP client with an overall time-out of twice the poll interval; Sectigo gets its own.
// Secrets are read through `loaded.Secret` (a pending value first, else the file with the
// secret-file rules); a failure (a constructor's refusal, a secret,
// a repeated acme_providers or generic_providers name: "duplicate CA provider %q") is returned.
base::Result<ca::ProviderMap> BuildProviders(const config::Loaded& loaded);

}  // namespace tarnwick::ca
