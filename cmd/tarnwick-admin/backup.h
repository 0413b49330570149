// The pieces of backup and restore that are tested on their own: the archive writer and the move
// of a staged tree into its live place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwick-admin/tool.h"
#include "src/base/error.h"

namespace tarnwick::admin {

// Writes the backup archive of both trees, /etc/tarnwick and /var/lib/tarnwick, to `path`.
base::Status createBackupArchive(const std::string& path);

// Writes a backup archive of the directories `roots` (absolute paths; a missing one is skipped)
// to `path`, created or truncated with mode 0600: the manifest naming `roots`, an entry for every
// file and directory of each tree, and the trailer. The archive is flushed to disk, and so is its
// directory after it, through base::FileSyscalls.
base::Status writeBackupArchive(const std::string& path, const std::vector<std::string>& roots);

// Moves the entries of the staged directory `src` into the live directory `dst`: a rename (through
// base::FileSyscalls) where both lie on one mount, a copy made for `owner` where they do not. A
// directory still standing in `dst` (a mount point that the clearing kept, or one that leads to
// one) takes the staged contents into it.
base::Status moveInto(const std::string& src, const std::string& dst,
                      const std::optional<Account>& owner);

}  // namespace tarnwick::admin
