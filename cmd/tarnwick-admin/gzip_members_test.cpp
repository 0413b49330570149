// The multi-core gzip writer's output is one gzip file to gzip itself and to libarchive, whether
// the stream fills several members, exactly one, or none.
#include "cmd/tarnwick-admin/gzip_members.h"

#include <archive.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::admin {
namespace {

std::string gunzip(const std::string& path) {
  base::ProcessOptions o;
  o.argv = {"gzip", "-dc", path};
  o.max_output_bytes = size_t{64} << 20;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(60)), o);
  EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error().text());
  return r ? r->stdout_text : "";
}

std::string libarchiveRead(const std::string& path) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  EXPECT_EQ(archive_read_open_filename(a.get(), path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  std::string out;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return out;
  char buf[1 << 16];
  for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(GzipMembers, OutputReadsBackWhole) {
  tarnwick::testing::TempDir dir;
  // Text of the kind a backup holds (base64 of random bytes), in pieces of uneven sizes.
  std::string base64_like;
  for (int i = 0; i < 4096; ++i) base64_like += base::RandomHex(32) + "\n";
  struct Case {
    const char* name;
    size_t bytes;
  } cases[] = {
      {"empty", 0},
      {"small", 1000},
      {"one member exactly", size_t{4} << 20},
      {"several batches", (size_t{4} << 20) * 9 + 12345},
  };
  for (const auto& c : cases) {
    std::string want;
    while (want.size() < c.bytes) want += base64_like;
    want.resize(c.bytes);
    const std::string path = dir / (std::string(c.name) + ".gz");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    GzipMembers gz(fd, path);
    for (size_t off = 0, step = 1; off < want.size(); off += step, step = step * 7 % 100003 + 1)
      ASSERT_TRUE(gz.Write(want.data() + off, std::min(step, want.size() - off))) << c.name;
    ASSERT_TRUE(gz.Finish()) << c.name;
    ::close(fd);
    auto size = base::ReadFile(path, 1 << 30);
    ASSERT_TRUE(size);
    EXPECT_LT(size->size(), want.size() + 64) << c.name;
    EXPECT_TRUE(gunzip(path) == want) << c.name;
    // libarchive's raw reader finds no entry in an empty stream.
    if (!want.empty()) EXPECT_TRUE(libarchiveRead(path) == want) << c.name;
  }
}

TEST(GzipMembers, WriteFailureIsReported) {
  // A descriptor open for reading only cannot take the members.
  tarnwick::testing::TempDir dir;
  const std::string path = dir.Write("read-only.gz", "");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GzipMembers gz(fd, path);
  ASSERT_TRUE(gz.Write("data", 4));
  auto st = gz.Finish();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(path), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace tarnwick::admin
