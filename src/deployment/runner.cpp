/*
 * Runs an Ansible command as a child process whose home, temporary and SSH control directories all
 * lie under one work directory, and returns its exit code, timeout flag and merged output, which
 * OutputTail can shorten.
 */
#include "src/deployment/runner.h"

#include <string_view>

#include "src/base/files.h"
#include "src/base/process.h"
#include "src/base/strings.h"

namespace tarnwick::deployment {

// An empty work_dir would give "/home" and "/tmp" at the filesystem root, so RunAnsible refuses it
// first. Trailing slashes are dropped: "/var/a//" gives "/var/a/tmp".
AnsibleDirs AnsibleDirsUnder(const std::string& work_dir) {
  std::string base = work_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return AnsibleDirs{
      .home = base + "/home",
      .ansible = base + "/home/.ansible",
      .local_temp = base + "/tmp",
      .control = base + "/cp",
  };
}

base::Result<AnsibleOutcome> RunAnsible(const base::Context& ctx, const AnsibleRun& run,
                                        const std::string& work_dir) {
  if (run.argv.empty()) return base::Invalid("ansible run without a program");
  if (work_dir.empty()) return base::Invalid("ansible run without a working directory");
  AnsibleDirs dirs = AnsibleDirsUnder(work_dir);
  for (const std::string* d : {&dirs.home, &dirs.ansible, &dirs.local_temp, &dirs.control}) {
    TW_CHECK(base::MakeDirs(*d, 0700));
  }

  base::ProcessOptions opts;
  opts.argv = run.argv;
  opts.env_add = {
      "HOME=" + dirs.home,
      "ANSIBLE_HOME=" + dirs.ansible,
      "ANSIBLE_LOCAL_TEMP=" + dirs.local_temp,
      "ANSIBLE_SSH_CONTROL_PATH_DIR=" + dirs.control,
  };
  for (const auto& [k, v] : run.env) opts.env_add.push_back(k + "=" + v);
  opts.combine_output = true;
  // An SSH control master left behind may keep the output pipe open: once Ansible itself has
  // exited, read on only briefly.
  opts.wait_delay = std::chrono::seconds(2);

  // With a deadline of zero or less, the caller's context alone bounds the run.
  base::Context run_ctx = run.deadline.count() > 0 ? ctx.WithTimeout(run.deadline) : ctx;
  TW_TRY(base::ProcessResult r, base::RunProcess(run_ctx, opts));
  AnsibleOutcome out;
  // A non-zero exit code or a timeout is not turned into an error here, so callers must check both
  // fields even when the Result holds a value.
  out.exit_code = r.exit_code;
  out.timed_out = r.timed_out;
  out.output = std::move(r.stdout_text);
  return out;
}

std::string OutputTail(std::string_view output, size_t limit) {
  std::string_view t = base::TrimSpace(output);
  // The limit counts bytes after trimming: "abcdef" with limit 4 gives "cdef". The cut may split a
  // UTF-8 character.
  if (t.size() > limit) t.remove_prefix(t.size() - limit);
  return std::string(t);
}

}  // namespace tarnwick::deployment
