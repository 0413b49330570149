#include "src/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/strings.h"

extern char** environ;

namespace tarnwick::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The system's text for an errno value with a lower-case first letter ("no such file or
// directory"), as the other tools of the system print it.
std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  std::string s = d ? d : "errno " + std::to_string(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Collects one output stream under its byte cap, keeping either the head or the tail.
class OutputBuffer {
 public:
  OutputBuffer(std::size_t cap, bool tail) : cap_(cap), tail_(tail) {}
  void Append(const char* p, std::size_t n) {
    if (!tail_) {
      std::size_t room = cap_ - data_.size();
      if (n > room) {
        truncated_ = true;
        n = room;
      }
      data_.append(p, n);
      return;
    }
    data_.append(p, n);
    if (data_.size() > cap_) {
      truncated_ = true;
      // Trim in large steps so that a long stream costs amortised linear time.
      if (data_.size() > 2 * cap_ + 65536) data_.erase(0, data_.size() - cap_);
    }
  }
  std::string Take() {
    if (data_.size() > cap_) data_.erase(0, data_.size() - cap_);
    return std::move(data_);
  }
  bool truncated() const { return truncated_; }

 private:
  std::size_t cap_;
  bool tail_;
  bool truncated_ = false;
  std::string data_;
};

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::eaccess(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Builds the child's environment: the base, then the additions, a later entry for a key
// replacing the earlier one in place.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> in;
  if (o.env) {
    in = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) in.emplace_back(*e);
  }
  in.insert(in.end(), o.env_add.begin(), o.env_add.end());
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& kv : in) {
    std::string key = kv.substr(0, kv.find('='));
    auto it = index.find(key);
    if (it != index.end()) {
      out[it->second] = std::move(kv);
    } else {
      index.emplace(std::move(key), out.size());
      out.push_back(std::move(kv));
    }
  }
  return out;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& kv : env)
    if (kv.size() > key.size() && kv[key.size()] == '=' && kv.compare(0, key.size(), key) == 0)
      return kv.substr(key.size() + 1);
  return {};
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Reads what a non-blocking pipe holds now; false once it reached end of file or failed.
bool Drain(int fd, OutputBuffer& buf, std::vector<char>& scratch) {
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n > 0) {
      buf.Append(scratch.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < scratch.size()) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Blocks SIGPIPE on the calling thread for the lifetime of the guard, so that writing to the
// standard input of a child that has gone away gives EPIPE instead of ending this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  // Takes away a SIGPIPE that our own write raised, unless one was pending before.
  void Consume(bool was_pending) {
    if (was_pending) return;
    struct timespec zero {};
    while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  bool Pending() const {
    sigset_t p;
    sigemptyset(&p);
    sigpending(&p);
    return sigismember(&p, SIGPIPE) == 1;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// The process groups of the children that are running now, for the end of the process.
struct Children {
  std::mutex mu;
  std::set<pid_t> groups;
  bool ending = false;
  std::thread::id ender;
  std::vector<std::function<void()>> at_shutdown;
  std::once_flag shutdown_once;
};

// Never destroyed: it is used up to the very end of the process.
Children& children() {
  static Children* c = new Children;
  return *c;
}

bool RefusedForShutdown() {
  Children& c = children();
  std::lock_guard lock(c.mu);
  return c.ending && std::this_thread::get_id() != c.ender;
}

// Notes a started child's group; a child started while the process ends is ended at once.
void RegisterGroup(pid_t pgid) {
  Children& c = children();
  std::lock_guard lock(c.mu);
  c.groups.insert(pgid);
  if (c.ending && std::this_thread::get_id() != c.ender) ::kill(-pgid, SIGKILL);
}

// Called before the leader is reaped, so that its group id cannot have been given to another
// group while it is in the table.
void UnregisterGroup(pid_t pgid) {
  Children& c = children();
  std::lock_guard lock(c.mu);
  c.groups.erase(pgid);
}

// Wakes the poll loop when the context's stop token fires.
struct WakeUp {
  int fd;
  void operator()() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

std::string ProcessResult::ExitText() const {
  if (signal != 0) {
    std::string s = "signal: " + SignalText(signal);
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(exit_code);
}

Status ProcessResult::status() const {
  if (success()) return Ok();
  ErrorKind kind = timed_out   ? ErrorKind::kTimeout
                   : cancelled ? ErrorKind::kCancelled
                               : ErrorKind::kNone;
  return Error(ExitText(), kind);
}

Result<std::string> LookPath(const std::string& name, const std::string& path_list) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name, &err)) return name;
    if (err == EACCES) return Error("exec: " + GoQuote(name) + ": permission denied");
    return Error("exec: " + GoQuote(name) + ": stat " + name + ": " + ErrnoText(err),
                 ErrorKind::kNotFound);
  }
  if (!name.empty()) {
    std::string_view rest = path_list;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries would find programs through the working directory.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (IsExecutableFile(candidate, &err)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error("exec: " + GoQuote(name) + ": executable file not found in $PATH",
               ErrorKind::kNotFound);
}

void EndChildProcesses() {
  Children& c = children();
  std::lock_guard lock(c.mu);
  if (!c.ending) {
    c.ending = true;
    c.ender = std::this_thread::get_id();
  }
  for (pid_t g : c.groups) ::kill(-g, SIGKILL);
}

void AtShutdown(std::function<void()> fn) {
  Children& c = children();
  std::lock_guard lock(c.mu);
  c.at_shutdown.push_back(std::move(fn));
}

void Shutdown() {
  Children& c = children();
  std::call_once(c.shutdown_once, [&c] {
    EndChildProcesses();
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(c.mu);
      work = c.at_shutdown;
    }
    for (const auto& fn : work) {
      try {
        fn();
      } catch (...) {
        // The process ends anyway; what is left is removed at the next start.
      }
    }
  });
}

void ExitAfterShutdown(int status) {
  Shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& o) {
  if (o.argv.empty()) return Invalid("exec: no command");
  TW_CHECK(ctx.err());
  if (RefusedForShutdown()) return Error("the process is shutting down", ErrorKind::kCancelled);
  for (const auto& a : o.argv)
    if (HasNul(a)) return Invalid("exec: argument contains NUL");
  std::vector<std::string> env = BuildEnv(o);
  for (const auto& kv : env)
    if (HasNul(kv)) return Invalid("exec: environment variable contains NUL");
  TW_TRY(std::string path, LookPath(o.argv[0], EnvValue(env, "PATH")));
  if (!o.dir.empty()) {
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) return Error("chdir " + o.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Error("chdir " + o.dir + ": " + ErrnoText(ENOTDIR));
  }

  // Every descriptor is close-on-exec so that processes started at the same time by other
  // threads never inherit our pipe ends.
  int p[2];
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  auto make_pipe = [&](UniqueFd& r, UniqueFd& w) -> Status {
    if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno), ErrorKind::kIO);
    r.reset(p[0]);
    w.reset(p[1]);
    return Ok();
  };
  TW_CHECK(make_pipe(out_r, out_w));
  if (!o.combine_output) TW_CHECK(make_pipe(err_r, err_w));
  if (o.stdin_data) TW_CHECK(make_pipe(in_r, in_w));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, o.combine_output ? out_w.get() : err_w.get(), 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Error("fork/exec " + path + ": " + ErrnoText(rc),
                 rc == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone);
  }
  RegisterGroup(pid);
  out_w.reset();
  err_w.reset();
  in_r.reset();

  SigpipeGuard sigpipe;
  fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  if (err_r.valid()) fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  if (in_w.valid()) fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  // The pidfd tells us when the child exits without reaping it: the zombie keeps its pid, and so
  // its process group id, reserved until we kill the group and wait at the end.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<WakeUp>> on_stop;
  if (ctx.stop_token().stop_possible() && wake.valid())
    on_stop.emplace(ctx.stop_token(), WakeUp{wake.get()});

  ProcessResult res;
  OutputBuffer out_buf(o.max_output_bytes, o.keep_tail);
  OutputBuffer err_buf(o.max_output_bytes, o.keep_tail);
  std::vector<char> scratch(64 * 1024);
  std::size_t in_off = 0;
  bool exited = false;
  SteadyClock::time_point exited_at;
  auto kill_group = [&] { ::kill(-pid, SIGKILL); };

  while (true) {
    if (in_w.valid() && in_off >= o.stdin_data->size()) in_w.reset();
    if (exited && !out_r.valid() && !err_r.valid()) break;
    // Nobody is left to read the input once the child is gone.
    if (exited) in_w.reset();

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_pid = -1;
    if (out_r.valid()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (wake.valid()) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};

    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> until;
    if (ctx.deadline()) until = *ctx.deadline();
    if (exited && o.wait_delay) {
      auto t = exited_at + *o.wait_delay;
      if (!until || t < *until) until = t;
    }
    int timeout_ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      timeout_ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    }
    // Without a pidfd the child's exit is found by asking now and then.
    if (!exited && !pidfd.valid() && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;

    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      kill_group();
      break;
    }

    if (ctx.cancelled()) {
      res.cancelled = true;
      kill_group();
      break;
    }
    if (ctx.expired()) {
      res.timed_out = true;
      kill_group();
      break;
    }
    if (ready > 0) {
      if (i_out >= 0 && fds[i_out].revents && !Drain(out_r.get(), out_buf, scratch)) out_r.reset();
      if (i_err >= 0 && fds[i_err].revents && !Drain(err_r.get(), err_buf, scratch)) err_r.reset();
      if (i_in >= 0 && fds[i_in].revents) {
        if (fds[i_in].revents & (POLLERR | POLLHUP)) {
          in_w.reset();
        } else {
          bool was_pending = sigpipe.Pending();
          std::size_t chunk = std::min<std::size_t>(o.stdin_data->size() - in_off, 64 * 1024);
          ssize_t w = ::write(in_w.get(), o.stdin_data->data() + in_off, chunk);
          if (w > 0) {
            in_off += static_cast<std::size_t>(w);
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // The child closed its input early (EPIPE); what it did not read is dropped.
            if (errno == EPIPE) sigpipe.Consume(was_pending);
            in_w.reset();
          }
        }
      }
    }
    if (!exited) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          si.si_pid == pid) {
        exited = true;
        exited_at = SteadyClock::now();
      }
    } else if (o.wait_delay && SteadyClock::now() >= exited_at + *o.wait_delay) {
      break;
    }
  }
  on_stop.reset();
  // What the child wrote before a deadline, a stop or an error ended the loop is still in the
  // pipes: it is kept, since the output of a run that was cut off tells how far it came. The
  // pipes are not blocking, and the reads are bounded, in case something outside the killed
  // group still writes.
  for (auto [r, buf] : {std::pair{&out_r, &out_buf}, std::pair{&err_r, &err_buf}}) {
    for (int i = 0; r->valid() && i < 64;) {
      ssize_t n = ::read(r->get(), scratch.data(), scratch.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf->Append(scratch.data(), static_cast<std::size_t>(n));
      ++i;
    }
  }

  UnregisterGroup(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    res.core_dumped = WCOREDUMP(status);
  }
  // A leader that had exited by itself before the deadline keeps its own status; the run still
  // counts as timed out when its group had to be killed for holding the output open.
  res.stdout_truncated = out_buf.truncated();
  res.stderr_truncated = err_buf.truncated();
  res.stdout_text = out_buf.Take();
  res.stderr_text = err_buf.Take();
  return res;
}

}  // namespace tarnwick::base
