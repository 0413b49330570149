// The shell commands an operator pastes on a Linux host to prepare it for the SSH automation key:
// a service account, its authorized key, passwordless sudo and an SSH rule for the account.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace tarnwick::targets {

// The account name when none is asked for.
inline constexpr const char* kDefaultLinuxAccount = "tarnwick";

// Ok for a simple lower-case system user name that is not "root": a lower-case letter or "_",
// then up to 31 lower-case letters, digits, "_" or "-". The two refusals are
// "Linux service account must use a simple lowercase system username" and
// "Linux service account must not be root".
base::Status ValidLinuxAccount(std::string_view name);

// One command: "sudo sh -c '", a line break, the script, and the closing quote. The script stops
// at the first failure, refuses an existing account below the host's UID_MIN (a system account),
// creates the account when missing, adds the key to its authorized_keys only when it is not there
// yet, installs the sudoers rule only after `visudo -cf` has passed it on a temporary file, writes
// the SSH rule, checks the SSH daemon's configuration and reloads it. `account` must have passed
// ValidLinuxAccount; `public_key` is the trimmed text of the public key file.
std::string LinuxBootstrapCommands(const std::string& account, std::string_view public_key);

}  // namespace tarnwick::targets
