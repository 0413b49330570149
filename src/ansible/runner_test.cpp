#include "src/ansible/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "tests/support/testsupport.h"

namespace tarnwick::ansible {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::TempDir;

// A stub "ansible" first on the search path; the rest of the path stays usable for sh and sleep.
std::pair<std::string, std::string> StubPath(const TempDir& tmp, const std::string& script) {
  tmp.Write("bin/ansible", "#!/bin/sh\n" + script, 0755);
  const char* path = std::getenv("PATH");
  return {"PATH", tmp / "bin" + ":" + (path ? path : "/usr/bin:/bin")};
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RunAnsible, WritableDirectoriesUnderTheWorkDir) {
  TempDir tmp;
  std::string work = tmp / "state/ansible";  // parents missing too
  AnsibleRun run;
  run.argv = {"ansible", "all", "-m", "ping"};
  run.env = {StubPath(tmp,
                      "printf 'args=%s\\n' \"$*\"\n"
                      "printf 'home=%s\\nah=%s\\ntmp=%s\\ncp=%s\\nextra=%s\\n' \"$HOME\" "
                      "\"$ANSIBLE_HOME\" \"$ANSIBLE_LOCAL_TEMP\" \"$ANSIBLE_SSH_CONTROL_PATH_DIR\" "
                      "\"$TW_EXTRA\"\n"
                      "echo to-stderr >&2\nexit 3\n"),
             {"TW_EXTRA", "given"}};
  auto out = RunAnsible(base::Context::Background(), run, work);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->timed_out);
  // The SSH connection cache and the local temporary directory are the run's own directories
  // in the run directory.
  auto value = [&](const std::string& name) {
    const std::string prefix = "\n" + name + "=";
    const size_t at = out->output.find(prefix);
    if (at == std::string::npos) return std::string();
    const size_t end = out->output.find('\n', at + 1);
    return out->output.substr(at + prefix.size(), end - at - prefix.size());
  };
  const std::string cp = value("cp"), local = value("tmp");
  EXPECT_TRUE(cp.starts_with(work + "/run/ssh-")) << out->output;
  EXPECT_TRUE(local.starts_with(work + "/run/local-")) << out->output;
  EXPECT_EQ(out->output, "args=all -m ping\nhome=" + work + "/home\nah=" + work +
                             "/home/.ansible\ntmp=" + local + "\ncp=" + cp +
                             "\nextra=given\nto-stderr\n");
  for (const char* d : {"", "/home", "/home/.ansible", "/run"}) {
    EXPECT_EQ(ModeOf(work + d), 0700u) << d;
  }
  EXPECT_FALSE(base::FileExists(cp)) << "the connection cache outlived its run";
  EXPECT_FALSE(base::FileExists(local)) << "the local temporary directory outlived its run";
  EXPECT_FALSE(base::FileExists(work + "/tmp")) << "a local temporary directory shared by runs";
}

// Ansible makes an "ansible-local-*" directory in its local temporary directory and does not
// always remove it (not in a process that is killed, nor in some that end normally): nothing of
// it outlives the run, neither after a run that ended nor after one cut off at its deadline.
TEST(RunAnsible, NothingOfAnsiblesLocalTemporaryDirectoryOutlivesTheRun) {
  TempDir tmp;
  std::string work = tmp / "ansible";
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    AnsibleRun run;
    run.argv = {"ansible"};
    run.env = {StubPath(tmp,
                        "mkdir \"$ANSIBLE_LOCAL_TEMP/ansible-local-1234abcd\"\n"
                        "echo made\n" +
                            std::string(cut ? "sleep 60\n" : ""))};
    // The deadline doubles until the stub had made its directory before it was cut off: on a
    // busy machine the shell may not even have started within a short one.
    run.deadline = cut ? 300ms : 0ms;
    auto out = RunAnsible(base::Context::Background(), run, work);
    while (cut && out && out->output.empty() && run.deadline < 16s) {
      run.deadline *= 2;
      out = RunAnsible(base::Context::Background(), run, work);
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->output, "made\n");
    EXPECT_EQ(out->timed_out, cut);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work))
      if (e.path().filename().string().starts_with("ansible-local-"))
        left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}

TEST(RunAnsible, EachRunHasAConnectionCacheOfItsOwn) {
  TempDir tmp;
  std::string work = tmp / "ansible";
  AnsibleRun run;
  run.argv = {"ansible"};
  run.env = {StubPath(tmp, "printf '%s' \"$ANSIBLE_SSH_CONTROL_PATH_DIR\"\n")};
  auto first = RunAnsible(base::Context::Background(), run, work);
  auto second = RunAnsible(base::Context::Background(), run, work);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->output.starts_with(work + "/run/ssh-")) << first->output;
  EXPECT_TRUE(second->output.starts_with(work + "/run/ssh-")) << second->output;
  EXPECT_NE(first->output, second->output);
}

TEST(RunDirectory, ClearedOfEverythingAnEarlierProcessLeft) {
  TempDir tmp;
  std::string work = tmp / "ansible";
  auto run = RunDirectory(work);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(*run, work + "/run");
  EXPECT_EQ(ModeOf(*run), 0700u);
  auto inventory = WriteRunFile(*run, "inventory-", ".yml", "secret");
  ASSERT_TRUE(inventory);
  EXPECT_EQ(ModeOf(*inventory), 0600u);
  EXPECT_EQ(*base::ReadFile(*inventory), "secret");
  tmp.Write("ansible/run/tarnwick-extra-vars-1.yaml", "pw");
  tmp.Write("ansible/run/ssh-abc/socket-stand-in", "");
  tmp.Write("ansible/known_hosts", "kept");
  // What runs of earlier versions left in the shared local temporary directory goes too.
  tmp.Write("ansible/tmp/ansible-local-123abc/ansiballz_cache/module.zip", "");
  tmp.Write("ansible/tmp/other", "kept");
  ClearRunDirectory(work);
  EXPECT_TRUE(std::filesystem::is_empty(*run));
  EXPECT_EQ(ModeOf(*run), 0700u);
  EXPECT_EQ(*base::ReadFile(work + "/known_hosts"), "kept");
  EXPECT_FALSE(base::FileExists(work + "/tmp/ansible-local-123abc"));
  EXPECT_EQ(*base::ReadFile(work + "/tmp/other"), "kept");
  ClearRunDirectory(tmp / "missing");  // nothing to do
}

TEST(RunAnsible, ExistingDirectoriesKeepTheirMode) {
  TempDir tmp;
  std::string work = tmp / "ansible";
  ASSERT_TRUE(base::MakeDirs(work, 0750));
  AnsibleRun run;
  run.argv = {"ansible"};
  run.env = {StubPath(tmp, "exit 0\n")};
  auto out = RunAnsible(base::Context::Background(), run, work);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(ModeOf(work), 0750u);
}

TEST(RunAnsible, DeadlineKillsTheRun) {
  TempDir tmp;
  AnsibleRun run;
  run.argv = {"ansible"};
  // The grandchild keeps the output pipe open: the kill of the whole group must still end it.
  run.env = {StubPath(tmp, "echo started\nsleep 60 &\nsleep 60\n")};
  // The deadline doubles until the stub had printed its line before it ended: on a busy machine
  // the shell may not even have started within a short one.
  run.deadline = 300ms;
  auto out = RunAnsible(base::Context::Background(), run, tmp / "work");
  while (out && out->output.empty() && run.deadline < 16s) {
    run.deadline *= 2;
    out = RunAnsible(base::Context::Background(), run, tmp / "work");
  }
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->output, "started\n");
}

TEST(RunAnsible, ProgramMissingIsAnError) {
  TempDir tmp;
  AnsibleRun run;
  run.argv = {"ansible-playbook", "site.yml"};
  run.env = {{"PATH", tmp.path()}};
  auto out = RunAnsible(base::Context::Background(), run, tmp / "work");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exec: \"ansible-playbook\": executable file not found in $PATH");
}

TEST(RunAnsible, WorkDirThatCannotBeMadeIsAnError) {
  TempDir tmp;
  tmp.Write("file", "x");
  AnsibleRun run;
  run.argv = {"ansible"};
  run.env = {StubPath(tmp, "exit 0\n")};
  auto out = RunAnsible(base::Context::Background(), run, tmp / "file");
  EXPECT_FALSE(out);
}

TEST(OutputTail, TrimsAndKeepsTheLastBytes) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 2048, ""},
      {" \n\t ", 2048, ""},
      {"\n  fatal: failed  \n\n", 2048, "fatal: failed"},
      {"abcdef", 4, "cdef"},
      {"  abcdef  ", 6, "abcdef"},
      {std::string(5000, 'x') + "END\n", 2048, std::string(2045, 'x') + "END"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputTail(c.in, c.limit), c.want) << base::GoQuote(c.in);
  }
  EXPECT_EQ(OutputTail(std::string(9000, 'y')).size(), 2048u);
}

}  // namespace
}  // namespace tarnwick::ansible
