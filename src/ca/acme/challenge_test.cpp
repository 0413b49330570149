/*
 * Runs the challenge file functions against real files in a temporary directory that each test
 * gets for itself. The tests compare the exact bytes and modes written, then the handling of
 * unparsable and unreadable files, and finally changes made at once by threads and a second
 * process.
 */
#include "src/ca/acme/challenge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "src/base/files.h"

namespace tarnwick::ca::acme {
namespace {

namespace fs = std::filesystem;

class ChallengeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The "sub" directory is not
    // created here, so the first setChallenge has to make it.
    dir_ = fs::temp_directory_path() /
           ("acme-challenge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "acme-http01.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string content() { return base::ReadFile(path_).value_or(std::string("<missing>")); }

  fs::path dir_;
  std::string path_;
};

TEST_F(ChallengeFileTest, SetAndRemoveKeepOtherTokensInByteOrder) {
  EXPECT_FALSE(ChallengeValue(path_, "t").has_value());  // missing file
  ASSERT_TRUE(setChallenge(path_, "tok-b", "tok-b.thumb").ok());
  ASSERT_TRUE(setChallenge(path_, "tok-a", "").ok());
  // tok-b was stored first, yet tok-a comes first in the file: the order is that of the bytes, not
  // of insertion.
  EXPECT_EQ(content(), "{\"tok-a\":\"\",\"tok-b\":\"tok-b.thumb\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_EQ(ChallengeValue(path_, "tok-a"), std::optional<std::string>(""));  // found, empty
  EXPECT_EQ(ChallengeValue(path_, "tok-b"), std::optional<std::string>("tok-b.thumb"));
  removeChallenge(path_, "tok-b");
  EXPECT_EQ(content(), "{\"tok-a\":\"\"}\n");
  removeChallenge(path_, "tok-a");
  EXPECT_EQ(content(), "{}\n");
}

TEST_F(ChallengeFileTest, UnparsableFileIsReplacedBySetLeftAloneByRemove) {
  // An array, broken JSON, and an object whose value is a number rather than a text all count as
  // unparsable. The last one does have a member "a", and removeChallenge must still leave it
  // alone.
  for (const char* bad : {"[]", "{not json", "{\"a\":1}"}) {
    fs::create_directories(dir_ / "sub");
    ASSERT_TRUE(base::WriteFileInPlace(path_, bad, 0640).ok());
    EXPECT_FALSE(ChallengeValue(path_, "a").has_value()) << bad;
    removeChallenge(path_, "a");
    EXPECT_EQ(content(), bad);
    ASSERT_TRUE(setChallenge(path_, "new", "v").ok());
    EXPECT_EQ(content(), "{\"new\":\"v\"}\n");
  }
}

TEST_F(ChallengeFileTest, UnreadableFileIsAnErrorNotAnEmptySet) {
  // A directory in the file's place cannot be read as a file.
  fs::create_directories(path_);
  auto st = setChallenge(path_, "t", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("read ACME challenge file"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(ChallengeValue(path_, "t").has_value());
}

TEST_F(ChallengeFileTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  ASSERT_TRUE(setChallenge(path_, "seed", "s").ok());
  constexpr int kPerWriter = 25;
  // The fork comes before the threads start. A child inherits only the calling thread, so a
  // process mutex held by another thread at that moment would stay locked in the child for good.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the rest of the test nor the exit handlers
  // of the parent's test program. Its exit status is how a failed write reaches the parent.
  if (child == 0) {
    for (int i = 0; i < kPerWriter; ++i)
      if (!setChallenge(path_, "proc-" + std::to_string(i), "v")) ::_exit(1);
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i)
        ASSERT_TRUE(
            setChallenge(path_, "thr" + std::to_string(t) + "-" + std::to_string(i), "v").ok());
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One seed, 25 tokens from the child and 3 times 25 from the threads make 101 members. A
  // read-change-write that was not serialised would drop some of them.
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_TRUE(ChallengeValue(path_, "proc-" + std::to_string(i)).has_value()) << i;
    for (int t = 0; t < 3; ++t)
      EXPECT_TRUE(ChallengeValue(path_, "thr" + std::to_string(t) + "-" + std::to_string(i)));
  }
  EXPECT_TRUE(ChallengeValue(path_, "seed").has_value());
}

}  // namespace
}  // namespace tarnwick::ca::acme
