// The piece of backup and restore that is tested on its own: the archive writer.
#pragma once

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

}  // namespace tarnwick::admin
