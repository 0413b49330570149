#include "src/base/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/ids.h"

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

TEST_F(FilesTest, TmpRenameAndInPlaceModes) {
  std::string p = dir_ / "h.json";
  ASSERT_TRUE(WriteFileInPlace(p, "x", 0644));
  ASSERT_TRUE(WriteFileTmpRename(p, "y\n", 0600));
  EXPECT_EQ(*ReadFile(p), "y\n");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_FALSE(FileExists(p + ".tmp"));
  ASSERT_TRUE(WriteFileInPlace(p, "z", 0600));
  EXPECT_EQ(Mode(p), 0600u);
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

}  // namespace
}  // namespace tarnwick::base
