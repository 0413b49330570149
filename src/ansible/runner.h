// The one way every part of the server and the administration tool runs Ansible.
//
// A service account usually has no writable home directory, and Ansible writes into the home, its
// own configuration directory, a local temporary directory and the SSH control-socket directory
// on every run. All of them are pointed below one working directory, created 0700 when missing,
// so a run never depends on the account's home.
//
// What belongs to one run (the target's inventory with its credential, the extra variables with
// passwords and plugin secrets, playbook copies, the SSH connection cache, Ansible's local
// temporary directory) lives in the run directory below the working directory, which nothing
// else reads: each run removes its own files, and the server empties the directory when it
// starts and when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace tarnwick::ansible {

struct AnsibleRun {
  // argv[0] is "ansible-playbook", "ansible" or "ansible-galaxy", looked up on the search path.
  std::vector<std::string> argv;
  // Zero: no deadline of its own (the context's still holds).
  std::chrono::nanoseconds deadline{0};
  // Additions to the fixed environment; a later entry replaces an earlier one with the same key.
  std::vector<std::pair<std::string, std::string>> env;
};

struct AnsibleOutcome {
  // Exit status of the program, or -1 when a signal ended it.
  int exit_code = -1;
  // The run's deadline (or the context's) passed and the program was killed.
  bool timed_out = false;
  // Standard output and standard error together, in the order they were written.
  std::string output;
};

// Where the runner keeps Ansible's writable directories below `work_dir`.
struct AnsibleDirs {
  std::string home;     // HOME
  std::string ansible;  // ANSIBLE_HOME
  // Where versions before each run had a local temporary directory of its own pointed
  // ANSIBLE_LOCAL_TEMP; Ansible's "ansible-local-*" directories that runs left there are removed
  // with the run directory's files.
  std::string local_temp;
  // The files of single runs; the server's is config::paths::kAnsibleRunDir.
  std::string run;
};
AnsibleDirs AnsibleDirsUnder(const std::string& work_dir);

// The run directory below `work_dir`, created with mode 0700 when missing (and set to 0700).
base::Result<std::string> RunDirectory(const std::string& work_dir);

// Creates a new file "<prefix><random><suffix>" in `dir` (never an existing file, no link
// followed), mode 0600 set before `data` is written, and returns its path; on a failure nothing
// is left behind. The caller removes the file when its run has ended.
base::Result<std::string> WriteRunFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix, std::string_view data);

// Empties the run directory below `work_dir` (when it exists): the SSH connections that cut-off
// runs left open are closed and every file is removed, and so are the "ansible-local-*"
// directories that runs of earlier versions left in `local_temp`. For the start and the end of
// the server, when no run of this process can be using it.
void ClearRunDirectory(const std::string& work_dir);

// Runs the program through base/process (an argument vector, never a shell) with this process's
// environment plus HOME and ANSIBLE_HOME under `work_dir` (the server passes
// config::paths::kAnsibleDir), then `run.env`. The directories are created 0700 when missing.
// The run gets an SSH connection cache of its own (ANSIBLE_SSH_CONTROL_PATH_DIR, a fresh
// directory in the run directory), closed and removed when the run ends: a master connection that
// one target's credential opened never serves a run with another credential, not even for the
// same host, port and user. Its local temporary directory (ANSIBLE_LOCAL_TEMP, where Ansible
// makes an "ansible-local-*" directory in each of its processes and does not always remove it)
// is a fresh directory in the run directory too, removed with everything in it when the run
// ends. The error result is for a run that could not start at all (no
// program, a directory that cannot be made, a context already done); a program that ran and
// failed is an outcome with its exit code.
base::Result<AnsibleOutcome> RunAnsible(const base::Context& ctx, const AnsibleRun& run,
                                        const std::string& work_dir);

// The output tail: trimmed of surrounding white space, cut to its last `limit` bytes.
std::string OutputTail(std::string_view output, size_t limit = 2048);

}  // namespace tarnwick::ansible
