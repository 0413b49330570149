/*
 * Exercises the JSON document codec, the read-modify-write of a configuration file, the storing of
 * secret files and the delayed restart. The file cases work on real files in a fresh directory:
 * they seed the state, call the function under test, then compare the bytes and permission bits
 * left on disk. The parsing cases stay in memory, and the restart case puts a callback in place of
 * the process exit.
 */
#include "src/config/rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "src/base/files.h"
#include "src/base/ids.h"

namespace tarnwick::config {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("config-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    // The path is only named here and no file is created; RewriteFailures relies on that for its
    // missing-file case.
    path_ = (dir_ / "config.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The default 0644 is wider than the 0600 expected after a rewrite, so a mode merely carried
  // over would be noticed. A failing ASSERT_TRUE returns from this helper only, and the test goes
  // on.
  void write(const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteFileInPlace(path_, text, mode));
  }
  std::string read() { return *base::ReadFile(path_); }
  static mode_t mode(const std::string& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, EncodesSortedIndentedWithNumbersAsWritten) {
  // The numbers are chosen to lose something in a conversion: 2.50 and 1E3 their spelling as
  // doubles, the thirty-digit one its digits in any 64-bit type, while 18446744073709551615 fits
  // only an unsigned one.
  auto doc = ConfigDocument::Parse(
      R"({"z":{"b":[1,2.50,{}],"a":[]},"poll_seconds":15,"big":123456789012345678901234567890,)"
      R"("exp":1E3,"neg":-0.000001,"html":"<a&b>","u":"\u2028","id":18446744073709551615,)"
      R"("t":true,"n":null})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Encode(),
            "{\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"exp\": 1E3,\n"
            "  \"html\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"id\": 18446744073709551615,\n"
            "  \"n\": null,\n"
            "  \"neg\": -0.000001,\n"
            "  \"poll_seconds\": 15,\n"
            "  \"t\": true,\n"
            "  \"u\": \"\\u2028\",\n"
            "  \"z\": {\n"
            "    \"a\": [],\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // A value added through root() has no source text to reproduce. The expected comma follows
  // because "added" sorts ahead of "big", so other members come after it.
  doc->root()["added"] = 0.5;
  EXPECT_NE(doc->Encode().find("\"added\": 0.5,"), std::string::npos);
}

TEST_F(ConfigFileTest, RefusesWhatIsNotAnObject) {
  // The last text holds two complete objects: content after the first one must be refused, not
  // ignored.
  for (const char* text : {"", "[1]", "{\"a\":", "\"x\"", "{} {}"}) {
    EXPECT_FALSE(ConfigDocument::Parse(text)) << text;
  }
  // The brackets are never closed, so the text is invalid anyway; the point is that deep nesting
  // ends in an error returned to the caller.
  std::string deep(1000, '[');
  EXPECT_FALSE(ConfigDocument::Parse("{\"a\":" + deep));
}

TEST_F(ConfigFileTest, RewriteKeepsOtherKeysAndWrites0600) {
  write(R"({"artifact_root":"/a","ldap":{"old":1},"ratio":0.10})");
  // An empty optional from the callback accepts the edit and lets the write go ahead. Assigning
  // "ldap" replaces the whole member, so "old" must vanish while "ratio" keeps its trailing zero.
  auto failure = rewriteConfigFile(path_, [](boost::json::object& doc) {
    doc["ldap"] = boost::json::object{{"enabled", true}};
    return std::optional<SettingsFailure>();
  });
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(read(),
            "{\n  \"artifact_root\": \"/a\",\n  \"ldap\": {\n    \"enabled\": true\n  },\n"
            "  \"ratio\": 0.10\n}\n");
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_FALSE(base::FileExists(path_ + ".tmp"));
}

TEST_F(ConfigFileTest, RewriteFailures) {
  // Accepts the document unchanged, so a failure seen with it comes from the rewrite itself.
  auto untouched = [](boost::json::object&) { return std::optional<SettingsFailure>(); };
  auto missing = rewriteConfigFile(path_, untouched);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->code, "configuration_unavailable");
  EXPECT_NE(missing->message.find("no such file or directory"), std::string::npos);

  // The first text is not JSON, the second is valid JSON but no object; both must give the same
  // fixed message, without parser detail.
  for (const char* bad : {"{not json", "[]"}) {
    write(bad);
    auto invalid = rewriteConfigFile(path_, untouched);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code, "configuration_invalid");
    EXPECT_EQ(invalid->message, "configuration is invalid");
  }

  write(R"({"a":1})");
  // The callback edits the document before refusing, which shows that its changes stay in memory
  // until it accepts.
  auto refused = rewriteConfigFile(path_, [](boost::json::object& doc) {
    doc["a"] = 2;
    return std::optional<SettingsFailure>(SettingsFailure{400, "nope", "refused"});
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "nope");
  EXPECT_EQ(read(), R"({"a":1})");

  // The ".tmp" path is a directory: the write fails and the file stays as it was.
  std::filesystem::create_directories(path_ + ".tmp");
  auto unwritable = rewriteConfigFile(path_, untouched);
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable->code, "configuration_write_failed");
  EXPECT_EQ(read(), R"({"a":1})");
}

TEST_F(ConfigFileTest, ConcurrentRewritesAllTakeEffect) {
  // Eight threads add one ten times each, so 80 is reached only if every read, edit and write runs
  // as one unit; two rewrites starting from the same count would lose an increment.
  write(R"({"count":0})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto failure = rewriteConfigFile(path_, [](boost::json::object& doc) {
          // as_int64 throws for a value of another kind, so the count must come back from each
          // reread as a signed integer.
          doc["count"] = doc["count"].as_int64() + 1;
          return std::optional<SettingsFailure>();
        });
        EXPECT_FALSE(failure);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read(), "{\n  \"count\": 80\n}\n");
}

TEST_F(ConfigFileTest, SecretFilesAre0600EvenOverAnExistingFile) {
  const std::string secret = (dir_ / "secrets" / "ldap-bind-password").string();
  ASSERT_TRUE(writeSecretFile(secret, "first"));
  EXPECT_EQ(mode((dir_ / "secrets").string()), 0700u);
  // Widened on purpose: a second write that kept the existing mode would leave 0644 and fail the
  // check below.
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  ASSERT_TRUE(writeSecretFile(secret, "second"));
  EXPECT_EQ(*base::ReadFile(secret), "second\n");
  EXPECT_EQ(mode(secret), 0600u);
}

// A stored secret is a regular file with something in it; an empty file, a directory or no file
// at all makes a save that carries no secret ask for one.
TEST_F(ConfigFileTest, SecretPresentWantsANonEmptyRegularFile) {
  const std::string secrets = (dir_ / "secrets").string();
  ASSERT_TRUE(writeSecretFile(secrets + "/stored", "value"));
  ASSERT_TRUE(base::WriteFileInPlace(secrets + "/empty", "", 0600));
  std::filesystem::create_directories(secrets + "/directory");
  const struct {
    std::string name;
    bool present;
  } rows[] = {{"stored", true}, {"empty", false}, {"directory", false}, {"missing", false}};
  for (const auto& row : rows)
    EXPECT_EQ(secretPresent(secrets + "/" + row.name), row.present) << row.name;
}

// A secret is replaced by a rename of a complete temporary file, never truncated and rewritten
// in place: a process killed during the save leaves the old value or the new one. A reader that
// holds the old file open still reads the whole old value.
TEST_F(ConfigFileTest, SecretFileIsReplacedWholeNotTruncated) {
  const std::string secret = (dir_ / "secrets" / "oidc-client-secret").string();
  ASSERT_TRUE(writeSecretFile(secret, "old-secret"));
  // Opened before the second write, so the descriptor stays bound to the old file even after the
  // name points to the new one.
  int fd = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeSecretFile(secret, "new-secret"));
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A rewrite in place would show the new text here. The guard on n keeps a failed read's -1 from
  // turning into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "old-secret\n");
  EXPECT_EQ(*base::ReadFile(secret), "new-secret\n");
  EXPECT_EQ(mode(secret), 0600u);
  // No temporary is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "secrets")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ScheduleRestart, EndsWithStatusOneAfterTheDelay) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  // Must be installed before the restart is scheduled, or the real exit could end the test
  // process.
  setRestartExitForTesting([&](int s) {
    std::lock_guard lock(mu);
    status = s;
    cv.notify_all();
  });
  scheduleRestart(std::chrono::milliseconds(20));
  std::unique_lock lock(mu);
  // The predicate also covers a callback that ran before this wait began. The 30 seconds are only
  // an upper bound for a slow machine; the wait ends once the status is set.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return status.has_value(); }));
  EXPECT_EQ(*status, 1);
}

}  // namespace
}  // namespace tarnwick::config
