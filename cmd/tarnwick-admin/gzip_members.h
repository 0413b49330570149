// A gzip writer that compresses on several cores: the stream is cut into chunks, each chunk
// becomes a gzip member of its own (compressed at once with the others of its batch), and the
// members are written in order. Concatenated members are one valid gzip file (RFC 1952), read
// whole by gzip, tar and libarchive alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::admin {

class GzipMembers {
 public:
  // Writes to `fd` (not closed here) under the name `path` (for errors).
  GzipMembers(int fd, std::string path);

  base::Status Write(const char* data, size_t n);
  // Compresses and writes what is left; the first error of any write, if one happened.
  base::Status Finish();

 private:
  base::Status flushBatch();

  int fd_;
  std::string path_;
  size_t threads_;
  std::vector<std::string> chunks_;  // the batch being filled; the last one is open
};

}  // namespace tarnwick::admin
