// Crash safety: a child process that changes the repository in a loop (appends to the journal
// file, and now and then a rewrite of the state file) is killed with SIGKILL at random moments;
// every time, the state file that remains must parse, the files must hold either the state of
// the last change the child saw succeed or that of the change in flight, and the next Open and
// write must leave no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "src/base/json.h"
#include "src/repository/jsonfile/repository.h"
#include "src/repository/jsonfile/test_util.h"

namespace tarnwick::repository::jsonfile {
namespace {

using namespace testing;  // NOLINT
namespace json = base::json;

constexpr int kSeedCertificates = 300;

// A state file of some size, so that a kill often lands in the middle of a write.
std::string SeedFile() {
  std::string text = R"({"certificates": {)";
  for (int i = 0; i < kSeedCertificates; ++i) {
    auto c = MakeCert("cert-seed-" + std::to_string(i), "org-1", "n" + std::to_string(i));
    for (int k = 0; k < 8; ++k) c.metadata["key" + std::to_string(k)] = std::string(200, 'v');
    if (i) text += ",";
    text += json::Quoted(c.id) + ":" + json::Encode(c);
  }
  text += "," + json::Quoted("cert-counter") + ":" +
          json::Encode(MakeCert("cert-counter", "org-1", "counter"));
  text += "}}";
  return text;
}

void WriteValue(int fd, int64_t v) {
  base::Discard(
      ::write(fd, &v, sizeof v),
      "the parent reads the pipe; a report that was not written is a value it never sees");
}

// The child: opens the repository, reports the counter, then increments it forever, reporting
// each value once the update has returned.
[[noreturn]] void Writer(const std::string& path, int fd) {
  auto repo = Repository::Open(path);
  if (!repo) ::_exit(2);
  base::Context ctx;
  auto c = (*repo)->GetCertificate(ctx, "org-1", "cert-counter");
  if (!c) ::_exit(3);
  WriteValue(fd, c->renewal_retry_count);
  for (int i = 0; i < 100000; ++i) {
    auto r = (*repo)->UpdateCertificate(ctx, "org-1", "cert-counter", [](model::Certificate& c) {
      ++c.renewal_retry_count;
      return base::Status();
    });
    if (!r) ::_exit(4);
    WriteValue(fd, r->renewal_retry_count);
    // Now and then the state file is written whole, which starts the journal file afresh: a
    // kill may land in that too.
    if (i % 50 == 49 && !(*repo)->Checkpoint(ctx)) ::_exit(5);
  }
  ::_exit(0);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  return out;
}

TEST(DurabilityTest, KilledWriterLeavesOldOrNewState) {
  TempDir dir;
  std::string path = dir / "control.json";
  ASSERT_TRUE(base::WriteFileInPlace(path, SeedFile(), 0600));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 40000);
  const base::Context ctx;

  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(path, fds[1]);
    }
    ::close(fds[1]);
    int64_t start = -1;
    ASSERT_EQ(::read(fds[0], &start, sizeof start), static_cast<ssize_t>(sizeof start))
        << "writer failed to start in round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    int64_t acked = start, v = 0;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
    ::close(fds[0]);

    // Whatever was left must parse and hold the acknowledged state or the one in flight.
    auto content = base::ReadFile(path);
    ASSERT_TRUE(content);
    auto parsed = json::Parse(*content);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
    auto repo = Repository::Open(path);
    ASSERT_TRUE(repo) << repo.error().text();
    auto counter = (*repo)->GetCertificate(ctx, "org-1", "cert-counter");
    ASSERT_TRUE(counter);
    int64_t got = counter->renewal_retry_count;
    EXPECT_TRUE(got == acked || got == acked + 1)
        << "round " << round << ": file holds " << got << ", writer acknowledged " << acked;
    EXPECT_EQ((*repo)->ListCertificates(ctx, "org-1")->size(), kSeedCertificates + 1u);

    // The next write leaves only the state file and its journal file.
    ASSERT_TRUE((*repo)->AppendEvent(ctx, MakeEvent("evt-" + std::to_string(round))));
    auto entries = DirEntries(dir.path());
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<std::string>{"control.json", "control.json.journal"}));
  }
}

}  // namespace
}  // namespace tarnwick::repository::jsonfile
