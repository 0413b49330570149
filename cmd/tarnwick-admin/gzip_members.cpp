/*
 * Buffers a byte stream into chunks of up to 4 MiB and compresses a batch of them in parallel, one
 * gzip member per chunk. Write fills the last chunk and flushes only when more data arrives and
 * all slots are full, so Finish must be called to emit the rest. The calling thread alone writes
 * to the descriptor, in chunk order.
 */
#include "cmd/tarnwick-admin/gzip_members.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "src/base/files.h"

namespace tarnwick::admin {
namespace {

// 4 MiB of input a member: the dictionary restarts per member, which costs well under 0.1 %.
constexpr size_t kChunkBytes = size_t{4} << 20;
constexpr size_t kMaxThreads = 4;

// One gzip member of `in`, at zlib's default level; empty on failure.
std::string compressMember(const std::string& in) {
  z_stream z{};
  // Window bits of 15 plus 16 select the largest window and a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // The bound is taken after initialisation, so the single Z_FINISH call below has room to end the
  // stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  out.resize(produced);
  return out;
}

}  // namespace

GzipMembers::GzipMembers(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      threads_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads)) {}

base::Status GzipMembers::Write(const char* data, size_t n) {
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
      // With four threads, nine full chunks plus 12345 bytes go out as batches of 4, 4 and 2, the
      // last from Finish.
      if (chunks_.size() == threads_) TW_CHECK(flushBatch());
      chunks_.emplace_back();
      chunks_.back().reserve(kChunkBytes);
    }
    std::string& open = chunks_.back();
    size_t take = std::min(n, kChunkBytes - open.size());
    open.append(data, take);
    data += take;
    n -= take;
  }
  return {};
}

base::Status GzipMembers::flushBatch() {
  std::vector<std::string> members(chunks_.size());
  {
    std::vector<std::jthread> workers;
    // Chunk 0 is compressed on the calling thread; leaving this block joins the workers, so
    // chunks_ must not be cleared earlier.
    for (size_t i = 1; i < chunks_.size(); ++i)
      workers.emplace_back([&, i] { members[i] = compressMember(chunks_[i]); });
    if (!chunks_.empty()) members[0] = compressMember(chunks_[0]);
  }
  chunks_.clear();
  for (const auto& m : members) {
    if (m.empty()) return base::Error("gzip compression failed for " + path_);
    const char* p = m.data();
    size_t left = m.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::PathError("write", path_, errno);
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  return {};
}

base::Status GzipMembers::Finish() {
  if (chunks_.empty()) chunks_.emplace_back();  // an empty stream is still one gzip member
  return flushBatch();
}

}  // namespace tarnwick::admin
