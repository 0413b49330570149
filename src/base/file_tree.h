// Operations on whole directory trees: listing a directory, resolving and comparing paths,
// removing, emptying, copying and moving trees (mount points inside them kept), making
// directories without following links, private temporary directories, and what a tree takes of
// its file system. None follows a symbolic link inside a tree: a link is a file like any other.
// Every failure names the path and the operation, as PathError does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::base {

// The owner that copied, moved or created entries are given.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// The names in a directory, without "." and "..", in byte order.
Result<std::vector<std::string>> EntryNames(const std::string& dir);

// `path` made absolute against the working directory, and cleaned (CleanPath).
Result<std::string> AbsolutePath(const std::string& path);
// `path` (absolute and clean) with its longest existing leading part resolved through symbolic
// links, so that a path reached through a link into a tree is seen inside that tree; the path
// itself when no part of it can be resolved.
std::string ResolvedPath(const std::string& path);
// Whether the path `path` is `root` or lies below it (compared as texts; both clean).
bool InsideTree(std::string_view path, std::string_view root);

// Removes a tree the caller made itself (a staging directory) with everything in it; nothing
// there is no error. A mount point inside it fails the removal (busy) and is left emptied.
Status RemoveTree(const std::string& path);
// Empties the directory `dir`, which itself stays (it may be a mount point), except for its
// entries named in `keep`. Mount points inside it, and the directories leading to one, are
// emptied and kept. The entries two levels down are shared out among a few threads, since
// removing files one after another waits on the file system far more than it works.
Status ClearTree(const std::string& dir, const std::vector<std::string>& keep);

// Creates the missing directories of the relative path `rel` below `base_dir` (which exists) with
// `mode`, given to `owner` when set, never following a symbolic link: an entry of the path that
// is not a directory fails with "mkdir <path>: not a directory". `known` (when given) holds
// relative paths already made or checked by the caller, which are not looked at again; `rel` is
// added to it.
Status MakeDirsBelow(const std::string& base_dir, const std::string& rel, mode_t mode,
                     const std::optional<FileOwner>& owner = std::nullopt,
                     std::unordered_set<std::string>* known = nullptr);
// A new directory in `dir` named `prefix` followed by six random characters, mode 0700 whatever
// the umask, owned by the caller.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Copies the tree `src` to `dst` (whose parent is made when missing), directories and regular
// files only, with their permission bits; every copied entry belongs to `owner` (when set) from
// its creation on. An existing directory at `dst` takes the copy into it; an existing file there
// fails the copy. Any other file type fails with "unsupported restore file type: <path>".
Status CopyTree(const std::string& src, const std::string& dst,
                const std::optional<FileOwner>& owner);
// Moves the entries of the directory `src` into the directory `dst`: a rename (through
// FileSyscalls) where both lie on one mount, a copy made for `owner` (CopyTree) where they do
// not. A directory still standing in `dst` (a mount point that ClearTree kept, or one that leads
// to one) takes the moved contents into it, with the moved directory's permission bits and
// `owner`; any other entry in the way fails with "restore target <path> is in the way".
Status MoveInto(const std::string& src, const std::string& dst,
                const std::optional<FileOwner>& owner);
// Gives the tree `path`, itself included, to the owner (links themselves, not what they name).
Status ChownTree(const std::string& path, const FileOwner& owner);

// Bytes free to an unprivileged writer on the file system of `dir`; -1 when it cannot be read.
int64_t FreeBytes(const std::string& dir);
// Adds what the tree `path` takes to `bytes` and `inodes`: each entry one inode. Without `dev`,
// each entry's size rounded up to whole blocks of `block` plus one block (what a copy would take
// on a file system of that block size); with `dev`, the blocks each entry holds now, only for
// entries on that device (a file system mounted below is another one).
Status AddTreeUsage(const std::string& path, int64_t block, std::optional<dev_t> dev,
                    int64_t& bytes, int64_t& inodes);

}  // namespace tarnwick::base
