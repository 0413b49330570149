/*
 * Starts real programs through RunProcess and compares exit codes, signals, captured output and
 * error texts with exact expected values. A run that started yields a result even when the program
 * fails or is killed; an error is expected where the program could not be started or the context
 * was already done. The timing tests repeat a run with growing deadlines or wait for a file that
 * the child creates, so they do not depend on machine speed. The shutdown tests work in forked
 * processes and leave their evidence in files, since nothing they change in memory comes back.
 */
#include "src/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/testsupport.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::TempDir;

// One row of the table. A program that ends by itself has signal 0; one ended by a signal has
// exit_code -1 and the signal's number. The texts are compared byte for byte, final newline
// included.
struct Case {
  std::string name;
  ProcessOptions options;
  int exit_code;
  int signal;
  std::string stdout_text;
  std::string stderr_text;
  std::string exit_text;
};

TEST(RunProcess, Table) {
  auto opts = [](std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"path lookup", opts({"echo", "hello", "world"}), 0, 0, "hello world\n", "",
                   "exit status 0"});
  cases.push_back({"exit code", opts({"sh", "-c", "exit 3"}), 3, 0, "", "", "exit status 3"});
  cases.push_back({"separate streams", opts({"sh", "-c", "echo out; echo err >&2"}), 0, 0, "out\n",
                   "err\n", "exit status 0"});
  {
    // The expected order out, err, out2 holds only if both streams are captured together; two
    // separate captures joined afterwards would give out, out2, err.
    auto o = opts({"sh", "-c", "echo out; echo err >&2; echo out2"});
    o.combine_output = true;
    cases.push_back({"combined output", o, 0, 0, "out\nerr\nout2\n", "", "exit status 0"});
  }
  {
    auto o = opts({"cat"});
    // cat ends when its input ends, so this row also needs the child's stdin to be closed once the
    // data is written. The missing final newline must survive.
    o.stdin_data = "line one\nline two";
    cases.push_back({"stdin data", o, 0, 0, "line one\nline two", "", "exit status 0"});
  }
  // Without stdin_data cat has to see the end of its input at once; reading the test's own stdin
  // could block it until the deadline.
  cases.push_back({"stdin is /dev/null", opts({"cat"}), 0, 0, "", "", "exit status 0"});
  {
    auto o = opts({"sh", "-c", "printf '%s|%s' \"$TW_ADDED\" \"$TW_TWICE\""});
    // Of two additions with the same name the later one counts, hence "yes|second".
    o.env_add = {"TW_ADDED=yes", "TW_TWICE=first", "TW_TWICE=second"};
    cases.push_back({"env additions", o, 0, 0, "yes|second", "", "exit status 0"});
  }
  {
    ::setenv("TW_PROCESS_TEST_INHERITED", "parent", 1);
    // `env` replaces the inherited environment and env_add then goes on top: ONLY is 1, the
    // parent's variable is empty and PATH is /nowhere, which prints "1||/nowhere". The shell is
    // named by its full path because that PATH could not find it.
    auto o = opts(
        {"/bin/sh", "-c", "printf '%s|%s|%s' \"$ONLY\" \"$TW_PROCESS_TEST_INHERITED\" \"$PATH\""});
    o.env = std::vector<std::string>{"ONLY=1"};
    o.env_add = {"PATH=/nowhere"};
    cases.push_back({"env replaced", o, 0, 0, "1||/nowhere", "", "exit status 0"});
  }
  {
    auto o = opts({"pwd"});
    o.dir = "/tmp";
    cases.push_back({"working directory", o, 0, 0, "/tmp\n", "", "exit status 0"});
  }
  // "$$" is the shell's own process id, so the direct child dies by the signal instead of turning
  // it into an exit code.
  cases.push_back({"killed by signal", opts({"sh", "-c", "kill -TERM $$"}), -1, SIGTERM, "", "",
                   "signal: terminated"});
  // printf repeats its format for each further argument, so three arguments give three lines. A
  // shell in between would have split "a b" and expanded the other two.
  cases.push_back({"arguments are not split or expanded",
                   opts({"printf", "%s\n", "a b", "$HOME", "*"}), 0, 0, "a b\n$HOME\n*\n", "",
                   "exit status 0"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Context::Background().WithTimeout(30s), c.options);
    // ASSERT leaves the whole test here, because the lines below read through r, which holds no
    // result after an error.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->stdout_text, c.stdout_text);
    EXPECT_EQ(r->stderr_text, c.stderr_text);
    EXPECT_EQ(r->ExitText(), c.exit_text);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->success(), c.exit_code == 0);
    EXPECT_EQ(r->status().ok(), c.exit_code == 0);
    // A failed run gives the same words through status() as through ExitText(): "exit status 3"
    // for the row that exits with 3.
    if (!r->success()) {
      EXPECT_EQ(r->status().error().text(), c.exit_text);
    }
  }
}

TEST(RunProcess, StartFailures) {
  struct F {
    ProcessOptions o;
    std::string text;
  };
  std::vector<F> cases;
  // A bare name is searched for in PATH; the next case has a slash in its name and is checked
  // directly, which is why its error speaks of stat.
  cases.push_back({{.argv = {"tw-no-such-program-anywhere"}},
                   "exec: \"tw-no-such-program-anywhere\": executable file not found in $PATH"});
  cases.push_back(
      {{.argv = {"/nonexistent/tool"}},
       "exec: \"/nonexistent/tool\": stat /nonexistent/tool: no such file or directory"});
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir =
      std::filesystem::temp_directory_path() / ("tw-process-fail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string plain = (dir / "plain").string(), garbage = (dir / "garbage").string();
  std::ofstream(plain) << "data\n";
  std::ofstream(garbage) << "\x01\x02 not a program\n";
  ::chmod(plain.c_str(), 0644);
  ::chmod(garbage.c_str(), 0755);
  cases.push_back({{.argv = {plain}}, "exec: \"" + plain + "\": permission denied"});
  // This file has its execute bit, so it gets past the check that stops `plain` and fails only
  // when the kernel is asked to execute it. The failure still comes back as an error, not as an
  // exit code.
  cases.push_back({{.argv = {garbage}}, "fork/exec " + garbage + ": exec format error"});
  // The program exists here, and the error names the directory that could not be entered.
  cases.push_back({{.argv = {"true"}, .dir = "/nonexistent-dir"},
                   "chdir /nonexistent-dir: no such file or directory"});
  cases.push_back({{.argv = {}}, "exec: no command"});
  // The explicit length 3 keeps the NUL inside the string. Program arguments end at their first
  // NUL, so the child would otherwise receive just "a".
  cases.push_back({{.argv = {"echo", std::string("a\0b", 3)}}, "exec: argument contains NUL"});
  for (const auto& c : cases) {
    auto r = RunProcess(Context::Background(), c.o);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  std::filesystem::remove_all(dir);
  auto nf = RunProcess(Context::Background(), {.argv = {"tw-no-such-program-anywhere"}});
  EXPECT_TRUE(nf.error().is(ErrorKind::kNotFound));
}

TEST(RunProcess, StubProgramsFirstOnPath) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tw-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  {
    // Not executable: skipped by the lookup.
    std::ofstream(dir / "a" / "tw-stub") << "#!/bin/sh\necho wrong\n";
    // The temporary stream closes at the end of the statement. Linux refuses to execute a file
    // that is still open for writing, so this has to happen before the run.
    std::ofstream(dir / "b" / "tw-stub") << "#!/bin/sh\necho stub \"$@\"\n";
  }
  ::chmod((dir / "b" / "tw-stub").c_str(), 0755);
  ProcessOptions o{.argv = {"tw-stub", "x y"}};
  // The lookup has to use the PATH given to the child, not the test's own. Directory a comes first
  // but its file is not executable, and the empty and the relative entry must not end the search
  // before b is reached.
  o.env_add = {"PATH=" + (dir / "a").string() + "::relative:" + (dir / "b").string() +
               ":/usr/bin:/bin"};
  auto r = RunProcess(Context::Background().WithTimeout(30s), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stdout_text, "stub x y\n");

  auto found = LookPath("tw-stub", (dir / "a").string() + ":" + (dir / "b").string());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (dir / "b" / "tw-stub").string());
  EXPECT_FALSE(LookPath("tw-stub", "").ok());
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, LargeOutputIsCapped) {
  // 20 MB of output, then a marker: the default keeps the last 16 MiB.
  ProcessOptions o{.argv = {"sh", "-c", "head -c 20000000 /dev/zero; printf END; echo err >&2"}};
  auto r = RunProcess(Context::Background().WithTimeout(60s), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The child writes 20,000,003 bytes and 16,777,216 are kept, so the first 3,222,787 are dropped
  // and END survives. The limit counts per stream: the four bytes on stderr are neither lost nor
  // marked as truncated.
  EXPECT_EQ(r->stdout_text.size(), std::size_t{16} << 20);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_TRUE(r->stdout_text.ends_with("END"));
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->stderr_truncated);

  // With keep_tail off the first 10 of the 16 bytes stay; the case after it leaves the default and
  // keeps the last 4.
  ProcessOptions head{
      .argv = {"sh", "-c", "printf 0123456789abcdef"}, .max_output_bytes = 10, .keep_tail = false};
  r = RunProcess(Context::Background().WithTimeout(30s), head);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "0123456789");
  EXPECT_TRUE(r->stdout_truncated);

  ProcessOptions tail{.argv = {"sh", "-c", "printf 0123456789abcdef"}, .max_output_bytes = 4};
  r = RunProcess(Context::Background().WithTimeout(30s), tail);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "cdef");
}

TEST(RunProcess, LargeStdinAndOutputTogether) {
  // cat writes while we are still writing: both directions must make progress together.
  std::string data(8 << 20, 'x');
  // A letter every 4093 bytes makes lost or swapped blocks visible: position 0 gets 'a', position
  // 4093 gets 'l' (4093 % 26 is 11). The step is not a divisor of common buffer sizes, so the
  // marks shift from block to block.
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  ProcessOptions o{.argv = {"cat"}, .stdin_data = data};
  auto r = RunProcess(Context::Background().WithTimeout(60s), o);
  ASSERT_TRUE(r.ok());
  // Compared inside EXPECT_TRUE so that a failure does not print 8 MiB twice.
  EXPECT_TRUE(r->stdout_text == data);
}

TEST(RunProcess, ChildNotReadingStdin) {
  // 4 MiB do not fit into a pipe of default size, so the write breaks off when `true` exits
  // without reading. That must neither fail the run nor kill the test through SIGPIPE.
  ProcessOptions o{.argv = {"true"}, .stdin_data = std::string(4 << 20, 'x')};
  auto r = RunProcess(Context::Background().WithTimeout(30s), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
}

// True once the process is gone or only a zombie waiting for its new parent to reap it.
bool GoneOrZombie(pid_t pid) {
  // Up to 200 looks, 20 ms apart, give the process about four seconds to disappear.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, which is why its state is read below.
    if (::kill(pid, 0) != 0) return true;
    std::string text;
    try {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::ios_base::failure&) {
      return true;  // reaped while its file was read
    }
    // The line looks like "4242 (sleep) Z 1": the state stands two characters after the closing
    // parenthesis. The search runs from the end because the program name may itself contain
    // parentheses. An empty text finds none and leads to another round.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs `o` under a deadline that starts at `first` and doubles until the child had printed what
// `reached` looks for before the deadline ended it: on a busy machine the shell may not even have
// started within a short deadline, and what these tests check is what the deadline does after
// that point.
template <class Reached>
Result<ProcessResult> RunUntilReached(const ProcessOptions& o, std::chrono::milliseconds first,
                                      Reached reached) {
  for (auto deadline = first;; deadline *= 2) {
    auto r = RunProcess(Context::Background().WithTimeout(deadline), o);
    // From 500 ms the deadlines are 0.5, 1, 2, 4, 8 and 16 seconds, so six runs at most. The last
    // result is returned even if `reached` is still false, and the caller's own checks then report
    // it.
    if (!r.ok() || reached(*r) || deadline >= 16s) return r;
  }
}

TEST(RunProcess, DeadlineKillsGroupWhileGrandchildHoldsPipe) {
  // The background sleep inherits stdout and stays in the shell's process group. If the deadline
  // killed just the shell, the pipe would stay open for up to 30 seconds.
  ProcessOptions o{.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"}};
  auto r = RunUntilReached(o, 500ms, [](const ProcessResult& p) { return !p.stdout_text.empty(); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->ExitText(), "signal: killed");
  EXPECT_TRUE(r->status().error().is(ErrorKind::kTimeout));
  EXPECT_FALSE(r->success());
  // atoi stops at the newline and gives 0 for text without a number. The check below matters
  // because kill with process id 0 addresses the caller's own group.
  pid_t grandchild = std::atoi(r->stdout_text.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_text;
  EXPECT_TRUE(GoneOrZombie(grandchild));
}

TEST(RunProcess, LeaderExitedButGrandchildKeepsPipe) {
  // The leader exits at once; its background child holds stdout until the deadline kills it.
  ProcessOptions o{.argv = {"sh", "-c", "echo started; sleep 30 &"}};
  // exit_code 0 shows that the shell had ended by itself before the deadline. The run still counts
  // as timed out, since the pipe was open until then.
  auto r = RunUntilReached(o, 500ms, [](const ProcessResult& p) { return p.exit_code == 0; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_text, "started\n");

  // With a wait delay the run ends soon after the leader, without a deadline.
  o.wait_delay = 100ms;
  r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text, "started\n");
}

TEST(RunProcess, StopTokenKillsProcess) {
  TempDir tmp;
  const std::string mark = tmp / "begun";
  std::stop_source stop;
  // The stop comes once the child is under way (it has printed its line), however long the
  // machine takes to start it.
  std::jthread stopper([&] {
    // After 6000 rounds of 10 ms, about a minute, the stop is requested anyway.
    for (int i = 0; i < 6000 && !std::filesystem::exists(mark); ++i)
      std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  // The line is printed before the file is created, so it is already in the pipe when the stop
  // comes and the exact comparison of the output is reliable.
  ProcessOptions o{.argv = {"sh", "-c", "echo begun; : > " + mark + "; sleep 30"}};
  auto r = RunProcess(Context::Background().WithStop(stop.get_token()), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->stdout_text, "begun\n");
  EXPECT_TRUE(r->status().error().is(ErrorKind::kCancelled));
}

TEST(RunProcess, DoneContextStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto r = RunProcess(Context::Background().WithStop(stop.get_token()), {.argv = {"true"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // A negative timeout puts the deadline in the past. As with the stop above, the answer is an
  // error and not a result marked as timed out.
  r = RunProcess(Context::Background().WithTimeout(-1s), {.argv = {"true"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
}

// The end of the process, each in a child process of its own (a death test), since it ends the
// process and makes RunProcess refuse for good.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked at the statement, so the child shares this directory's name.
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-process-shutdown-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left; an old `child` file would end
    // the wait in StartHangingChild too early.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a child on another thread, as the server's tasks do, that hangs with a child of its
  // own in its process group; returns once both have noted their process ids.
  void StartHangingChild() {
    // RunProcess blocks until the child ends, so it needs its own thread. The path is copied into
    // it because a detached thread may outlive the fixture.
    std::thread([d = dir_.string()] {
      // The grandchild's id is written first, and the child's id is renamed into place once
      // complete. The appearance of `child` therefore means that both files can be read.
      ProcessOptions o{.argv = {"sh", "-c",
                                "sleep 600 & echo $! > " + d + "/grandchild; echo $$ > " + d +
                                    "/child.tmp; mv " + d + "/child.tmp " + d + "/child; wait"}};
      base::Discard(RunProcess(Context::Background(), o),
                    "the child hangs until the shutdown ends it; the test looks at the processes");
    }).detach();
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "child"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  pid_t Pid(const char* name) {
    std::ifstream in(dir_ / name);
    pid_t pid = 0;
    in >> pid;
    // Still 0 when the file is missing or holds no number, which the callers' ASSERT_GT catches.
    return pid;
  }

  std::filesystem::path dir_;
};

TEST_F(Shutdown, EndsTheChildGroupsThenRunsTheRegisteredWork) {
  EXPECT_EXIT(
      {
        StartHangingChild();
        AtShutdown([d = dir_] {
          // The children were ended before the work runs.
          std::ifstream in(d / "child");
          pid_t child = 0;
          in >> child;
          // The finding goes into a file because this runs in the forked process, whose memory the
          // test cannot see.
          std::ofstream(d / "work") << (GoneOrZombie(child) ? "done" : "child still running");
        });
        ExitAfterShutdown(7);
      },
      ::testing::ExitedWithCode(7), "");
  pid_t child = Pid("child"), grandchild = Pid("grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneOrZombie(child));
  EXPECT_TRUE(GoneOrZombie(grandchild));
  std::ifstream work(dir_ / "work");
  std::string text((std::istreambuf_iterator<char>(work)), {});
  EXPECT_EQ(text, "done");
}

TEST_F(Shutdown, NothingStartsOnceTheChildrenWereEnded) {
  // Both findings travel in the exit code: 0 needs the other thread's run refused as cancelled and
  // this thread's own run successful. `other` starts at -1, so a thread that stored nothing also
  // fails the test.
  EXPECT_EXIT(
      {
        EndChildProcesses();
        // On another thread: refused. On the thread that ends the process: still allowed, for
        // its own clean-up.
        int other = -1;
        std::thread([&] {
          auto r = RunProcess(Context::Background(), {.argv = {"true"}});
          other = !r && r.error().is(ErrorKind::kCancelled) ? 0 : 1;
        }).join();
        auto own = RunProcess(Context::Background(), {.argv = {"true"}});
        std::_Exit(other == 0 && own && own->success() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunProcess, ManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 10; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        // The argument after the script becomes $0, so each run expects its own mark on both
        // streams: thread 3, round 7 wants "3-7" and "3-7\n". A stdin pipe leaked into a child
        // started at the same moment could keep cat waiting.
        auto r =
            RunProcess(Context::Background().WithTimeout(30s),
                       {.argv = {"sh", "-c", "cat; echo \"$0\" >&2", want}, .stdin_data = want});
        if (r.ok() && r->stdout_text == want && r->stderr_text == want + "\n" && r->success())
          ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final: 8 threads with 10 runs each make
  // 80.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace tarnwick::base
