// File helpers: the two ways of replacing a file, and bounded reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::base {

// Replaces `path` through a temporary file in the same directory: the temporary is named
// `prefix` followed by 16 random lower-case hex digits (nothing after them, so a store can
// recognise its own leftovers exactly) and gets `mode` before any byte is written, is written,
// flushed to disk (unless `sync` is false), closed and renamed over `path`; then the directory is
// flushed. The temporary is removed on every way out. `prefix` names the temporary (default: "." +
// file name + ".").
Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         bool sync = true, std::string_view prefix = {});

// As ReplaceFileAtomic for content given in pieces, sent to the kernel in gathered writes so the
// whole text is never assembled in one buffer. When `replaced` is given, the file that the rename
// replaces is held open across the rename and its descriptor handed back there (-1 when there was
// none) for the caller to close: freeing a large file's blocks and cached pages takes
// milliseconds, and that work then happens at the close, not while the caller waits.
Status ReplaceFileAtomicPieces(const std::string& path, const std::vector<std::string_view>& pieces,
                               mode_t mode, bool sync = true, std::string_view prefix = {},
                               int* replaced = nullptr);

// Removes the temporaries that ReplaceFileAtomic calls with `prefix` left in `dir` when the
// process was killed mid-write: names of exactly `prefix` and 16 lower-case hex digits (and the
// same followed by ".tmp", the form earlier versions wrote). Best effort; returns how many were
// removed. Nothing else in the directory is touched.
int RemoveStaleTemporaries(const std::string& dir, std::string_view prefix);

// Writes `data` whole to `path` + ".tmp" with `mode` (set explicitly, also on an existing file)
// and renames it over `path`.
Status WriteFileTmpRename(const std::string& path, std::string_view data, mode_t mode);
// Removes the `path` + ".tmp" that WriteFileTmpRename leaves when the process dies between its
// write and its rename: the next write of the file would replace it, but a file that is never
// written again would keep it for ever. For the file's owner when it opens the file, holding the
// lock that its writes hold (or before anything can write it), so that no write in progress
// loses its temporary. Best effort: a file that is not there, or cannot go, is no error.
void RemoveStaleTmp(const std::string& path);

// Writes `data` in place, creating the file with `mode` and setting `mode` explicitly also on an
// existing file (secret files are written this way, mode 0600).
Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// A file that only grows by durable appends, for a log of changes beside a file that is replaced
// whole: each Append is written and flushed to disk before it returns, and one that fails is cut
// off again, so the file never keeps a part of an append it reported as failed (unless the cut
// fails too, which `Append` then says). Used by one writer at a time.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it with `mode` (set explicitly, also on an existing
  // file); a file it creates has its directory entry flushed too.
  Status Open(const std::string& path, mode_t mode);
  bool is_open() const { return fd_ >= 0; }
  // Bytes in the file.
  size_t size() const { return size_; }
  // Writes `data` at the end and flushes it to disk; refused for a file removed since it was
  // opened.
  Status Append(std::string_view data);
  // Makes `data` the whole content, flushed to disk. A failure may leave the file empty or cut
  // anywhere in `data`.
  Status Reset(std::string_view data);

 private:
  Status Write(std::string_view data);
  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
};

// Reads a whole file; a file larger than `limit` bytes is an error.
Result<std::string> ReadFile(const std::string& path, size_t limit = 256u << 20);

// The system's error text for errno `e` with the operation and path in Go's form:
// "open /x/y: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int e);
// The system's text for errno `e`, starting in lower case ("permission denied").
std::string SysErrorText(int e);

bool FileExists(const std::string& path);
// Creates a directory and its parents with `mode` (existing ones are left as they are).
Status MakeDirs(const std::string& path, mode_t mode);
// Flushes a directory's entries to disk.
Status SyncDir(const std::string& dir);

// The calls through which the atomic replace, and every other write of a file that must survive
// a power cut, flushes and puts files in place, so that a test can see their order (a flush that
// is dropped, or a directory flushed before the rename, is invisible to anything short of a power
// cut). Every member is the system call of the same name.
struct FileSyscalls {
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
};
// The system's calls.
const FileSyscalls& SystemFileSyscalls();
// The calls in use: the system's, or those a test set. Code outside this file that flushes or
// renames where durability is decided calls through this table, so that the same trace sees it.
const FileSyscalls& FileSyscallsInUse();
// Makes the file helpers call `calls` (nullptr: the system's again) and returns the table that
// was in use. For tests; the table must outlive its use.
const FileSyscalls* SetFileSyscallsForTesting(const FileSyscalls* calls);

// The directory part of a path: everything before the last "/" ("/" for a file in the root,
// "." for a bare file name).
std::string DirName(std::string_view path);

}  // namespace tarnwick::base
