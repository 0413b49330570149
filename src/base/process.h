// Running outside programs: an argument vector (never a shell), a deadline, captured output.
//
// The child is started with posix_spawn as the leader of a new process group, with a reset signal
// mask and default signal dispositions, every descriptor above 2 closed, and standard input from
// the given data or /dev/null. When the context's deadline passes or its stop token fires, the
// whole group gets SIGKILL and reading stops at once, even when a grandchild still holds an output
// pipe open. Many threads may run processes at once: no SIGCHLD handler is installed and only the
// started child is waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace tarnwick::base {

struct ProcessOptions {
  // argv[0] is looked up on the PATH of the child's environment unless it contains a "/".
  std::vector<std::string> argv{};
  // The child's environment: this process's own when absent, else exactly these "KEY=VALUE"
  // entries.
  std::optional<std::vector<std::string>> env{};
  // "KEY=VALUE" entries added on top of that environment; a later entry replaces an earlier one
  // with the same key.
  std::vector<std::string> env_add{};
  // Working directory; empty keeps this process's own.
  std::string dir{};
  // Written to the child's standard input, which is then closed; absent means /dev/null.
  std::optional<std::string> stdin_data{};
  // Standard output and standard error go to one pipe, read into `stdout_text` in the order the
  // child wrote them (`stderr_text` stays empty).
  bool combine_output = false;
  // At most this many bytes are kept of each stream; the rest is read and dropped.
  std::size_t max_output_bytes = 16 << 20;
  // Which part of an overlong stream is kept: the last bytes (default, where the interesting
  // failure message usually is) or the first ones.
  bool keep_tail = true;
  // After the child itself has exited, how long to go on reading output that its own children
  // may still write; absent waits for end of file (or the deadline).
  std::optional<std::chrono::milliseconds> wait_delay{};
};

struct ProcessResult {
  // Exit code when the child exited, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  bool core_dumped = false;
  // The context's deadline passed before the run was complete, and the group was killed.
  bool timed_out = false;
  // The context's stop token fired before the run was complete, and the group was killed.
  bool cancelled = false;
  std::string stdout_text{};
  std::string stderr_text{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  // True when the child exited with status 0 and the run was neither timed out nor cancelled.
  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
  // How the child ended, in the usual words: "exit status 2", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string ExitText() const;
  // Ok on success, otherwise an error whose text is ExitText() (kind kTimeout or kCancelled when
  // the context ended the run).
  Status status() const;
};

// Runs the program to completion, or until the context ends it. The error result is only for a
// program that could not be started: `exec: "name": executable file not found in $PATH`,
// "fork/exec /path: permission denied", "chdir /dir: no such file or directory", and so on. A
// context that is already done starts nothing and returns its error.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

// ---- the end of the process ----
// A program that ends while children run (the server stopped by its service manager, or ending
// itself after a settings save) must not leave them running orphaned, nor their files behind.

// Ends with SIGKILL the process group of every child that RunProcess started and that has not
// been reaped yet. From then on RunProcess starts nothing (an error of kind kCancelled), except on
// the thread that called this, and a child started just before is ended as soon as it is noted.
void EndChildProcesses();
// Registers work for the end of the process, such as removing the files of runs cut off.
void AtShutdown(std::function<void()> fn);
// Once per process (later calls wait for the first, then return): EndChildProcesses, then the
// registered work in the order it was registered.
void Shutdown();
// Shutdown, then ends the process with `status` at once (no destructors or exit handlers run).
[[noreturn]] void ExitAfterShutdown(int status);

// Finds an executable regular file called `name` in the directories of `path_list` (a
// colon-separated list like $PATH; empty and relative entries are skipped). A name containing "/"
// is checked as it stands. The error is `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name, const std::string& path_list);

}  // namespace tarnwick::base
