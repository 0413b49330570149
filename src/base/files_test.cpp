#include "src/base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "src/base/ids.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/traced_files.h"

namespace tarnwick::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tw-files-" + RandomHex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  int Entries() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  mode_t Mode(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicReplaceSetsModeAndLeavesNoTemporary) {
  std::string p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileInPlace(p, "old", 0644));
  ASSERT_TRUE(ReplaceFileAtomic(p, "new", 0600));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(), 1);
}

TEST_F(FilesTest, AtomicReplaceFailureKeepsOldFile) {
  std::string p = dir_ / "missing-dir" / "x";
  EXPECT_FALSE(ReplaceFileAtomic(p, "data", 0600));
  EXPECT_EQ(Entries(), 0);
}

TEST_F(FilesTest, AtomicReplaceTemporaryEndsInItsRandomPart) {
  // A directory in the way makes the rename fail; the error names the temporary.
  std::string p = dir_ / "state.json";
  std::filesystem::create_directories(dir_ / "state.json" / "inside");
  auto st = ReplaceFileAtomic(p, "x", 0600, true, ".state-");
  ASSERT_FALSE(st);
  std::string text = st.error().text();
  auto at = text.find("/.state-");
  ASSERT_NE(at, std::string::npos) << text;
  std::string name = text.substr(at + 1, text.find(':', at) - at - 1);
  EXPECT_EQ(name.size(), std::string(".state-").size() + 16) << name;
  EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_EQ(Entries(), 1);  // only the directory: the temporary is gone
}

// The durable replace: the temporary's data reaches the disk before the rename can expose it,
// and the directory, flushed after the rename, makes the new name itself survive a power cut.
// Without the flush (the vendor networks file) nothing is flushed at all.
TEST_F(FilesTest, AtomicReplaceFlushesTheDataThenRenamesThenFlushesTheDirectory) {
  const std::string p = dir_ / "state.json";
  const std::string dir = dir_.string();
  struct Row {
    bool sync;
    int pieces;
  } rows[] = {{true, 1}, {true, 3}, {false, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "sync " << row.sync << ", pieces " << row.pieces);
    std::vector<std::string> traced;
    Status st;
    {
      testing::TracedFileCalls calls;
      st = row.pieces == 1
               ? ReplaceFileAtomic(p, "data", 0600, row.sync, ".state-")
               : ReplaceFileAtomicPieces(p, {"da", "", "ta"}, 0600, row.sync, ".state-");
      traced = calls.Calls();
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*ReadFile(p), "data");
    if (!row.sync) {
      ASSERT_EQ(traced.size(), 1u);
      EXPECT_TRUE(traced[0].starts_with("rename " + dir + "/.state-")) << traced[0];
      continue;
    }
    ASSERT_EQ(traced.size(), 3u) << ::testing::PrintToString(traced);
    // The temporary's own flush, while it still has its temporary name.
    EXPECT_TRUE(traced[0].starts_with("sync " + dir + "/.state-")) << traced[0];
    const std::string tmp = traced[0].substr(5);
    EXPECT_EQ(traced[1], "rename " + tmp + " " + p);
    EXPECT_EQ(traced[2], "sync " + dir);
  }
  EXPECT_EQ(Entries(), 1);
}

// A durable append: each append is flushed before it returns (a file it creates, its directory
// entry too), and one that the disk refuses part-way is cut off again, so that a later reader
// never finds a whole line of an append that was reported as failed.
TEST_F(FilesTest, AppendFileFlushesEachAppendAndCutsOffAFailedOne) {
  const std::string p = dir_ / "state.json.journal";
  AppendFile file;
  Status opened, first;
  std::vector<std::string> traced;
  {
    testing::TracedFileCalls calls;
    opened = file.Open(p, 0600);
    first = file.Append("one\n");
    traced = calls.Calls();
  }
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(traced, (std::vector<std::string>{"sync " + dir_.string(), "sync " + p}));
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(file.size(), 4u);
  {
    // Room for six more bytes: "two\nth" reaches the file before the disk refuses the rest.
    testing::FileSizeLimit full(10);
    EXPECT_FALSE(file.Append("two\nthree\n"));
  }
  EXPECT_EQ(*ReadFile(p), "one\n");
  EXPECT_EQ(file.size(), 4u);
  ASSERT_TRUE(file.Append("four\n"));
  EXPECT_EQ(*ReadFile(p), "one\nfour\n");
  ASSERT_TRUE(file.Reset("head\n"));
  EXPECT_EQ(*ReadFile(p), "head\n");
  ASSERT_TRUE(file.Append("five\n"));
  EXPECT_EQ(*ReadFile(p), "head\nfive\n");
  // Opened again, it goes on at the end of what is there.
  ASSERT_TRUE(::chmod(p.c_str(), 0644) == 0);
  AppendFile again;
  ASSERT_TRUE(again.Open(p, 0600));
  EXPECT_EQ(again.size(), 10u);
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_TRUE(again.Append("six\n"));
  EXPECT_EQ(*ReadFile(p), "head\nfive\nsix\n");
}

TEST_F(FilesTest, RemoveStaleTemporariesTakesOnlyItsOwnPattern) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".vendor-state-0123456789abcdef", true},
      {".vendor-state-0123456789abcdef.tmp", true},  // the older form
      {".vendor-state-0123456789abcde", false},      // one digit short
      {".vendor-state-0123456789abcdeF", false},     // upper case is not ours
      {".vendor-state-0123456789abcdef0", false},
      {".vendor-state-0123456789abcdef.bak", false},
      {".state-0123456789abcdef", false},  // another store's
      {"vendor-state.json", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(WriteFileInPlace(dir_ / c.name, "x", 0600));
  EXPECT_EQ(RemoveStaleTemporaries(dir_, ".vendor-state-"), 2);
  for (const auto& c : cases) EXPECT_EQ(FileExists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_EQ(RemoveStaleTemporaries(dir_, ""), 0);
}

TEST_F(FilesTest, TmpRenameAndInPlaceModes) {
  std::string p = dir_ / "h.json";
  ASSERT_TRUE(WriteFileInPlace(p, "x", 0644));
  ASSERT_TRUE(WriteFileTmpRename(p, "y\n", 0600));
  EXPECT_EQ(*ReadFile(p), "y\n");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_FALSE(FileExists(p + ".tmp"));
  ASSERT_TRUE(WriteFileInPlace(p, "z", 0600));
  EXPECT_EQ(Mode(p), 0600u);
  // The temporary of a write cut off before its rename goes; anything else of that name stays.
  ASSERT_TRUE(WriteFileInPlace(p + ".tmp", "{\"cut", 0600));
  RemoveStaleTmp(p);
  EXPECT_FALSE(FileExists(p + ".tmp"));
  EXPECT_EQ(*ReadFile(p), "z");
  ASSERT_TRUE(MakeDirs(p + ".tmp", 0700));
  RemoveStaleTmp(p);
  EXPECT_TRUE(FileExists(p + ".tmp"));
}

TEST_F(FilesTest, ReadFileLimitAndErrors) {
  std::string p = dir_ / "big";
  ASSERT_TRUE(WriteFileInPlace(p, std::string(1000, 'a'), 0600));
  EXPECT_FALSE(ReadFile(p, 999));
  EXPECT_TRUE(ReadFile(p, 1000));
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
  EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos);
}

TEST_F(FilesTest, MakeDirs) {
  std::string p = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(p, 0700));
  EXPECT_EQ(Mode(p), 0700u);
  ASSERT_TRUE(MakeDirs(p, 0700));
}

TEST(Ids, Shapes) {
  auto id = NewID("cert");
  EXPECT_EQ(id.size(), 5u + 24u);
  EXPECT_EQ(id.substr(0, 5), "cert-");
  EXPECT_NE(NewID("cert"), id);
  EXPECT_EQ(TimeID("req", Time::FromUnix(1704164645, 5)), "req-20240102T030405.000000005");
}

TEST(Ids, FallBackToTheClockWhenTheRandomSourceFails) {
  Time t = Time::FromUnix(1704164645, 5);
  EXPECT_EQ(NewIDFrom("job", std::nullopt, t), "job-1704164645000000005");
  EXPECT_EQ(NewIDFrom("job", std::string("\x01\xab"), t), "job-01ab");
}

}  // namespace
}  // namespace tarnwick::base
