#include "src/ansible/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"

namespace tarnwick::ansible {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kCloseMasterDeadline{5};

// Ends the SSH master connections that listen on the sockets in `dir`. A master detaches from
// the run's process group and would otherwise stay up, authenticated, until its idle time-out.
void CloseMasters(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code sec;
    if (!e.is_socket(sec)) continue;
    base::ProcessOptions o;
    o.argv = {"ssh",
              "-F",
              "/dev/null",
              "-o",
              "ControlPath=" + e.path().string(),
              "-O",
              "exit",
              "tarnwick-connection-cache"};
    o.combine_output = true;
    // Best effort: a master that does not answer ends with its control socket's directory.
    base::Discard(
        base::RunProcess(base::Context::Background().WithTimeout(kCloseMasterDeadline), o),
        "a master that does not answer ends with its control socket's directory");
  }
}

// Removes `path` with everything in it. A master that ends on "ssh -O exit" removes its own
// socket meanwhile, which can fail one pass over the directory: a second one finishes.
void RemoveTree(const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec || !fs::exists(fs::symlink_status(path, ec))) return;
  }
}

// A run's own SSH connection cache, closed and removed when the run ends.
struct ConnectionCache {
  std::string dir;
  ~ConnectionCache() {
    if (dir.empty()) return;
    CloseMasters(dir);
    RemoveTree(dir);
  }
};

// A run's own local temporary directory, removed with what Ansible left in it when the run ends.
struct LocalTemp {
  std::string dir;
  ~LocalTemp() {
    if (!dir.empty()) RemoveTree(dir);
  }
};

// A fresh directory "<dir>/<prefix>XXXXXX", mode 0700.
base::Result<std::string> FreshDirectory(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  return tmpl;
}

}  // namespace

AnsibleDirs AnsibleDirsUnder(const std::string& work_dir) {
  std::string base = work_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return AnsibleDirs{
      .home = base + "/home",
      .ansible = base + "/home/.ansible",
      .local_temp = base + "/tmp",
      .run = base + "/run",
  };
}

base::Result<std::string> RunDirectory(const std::string& work_dir) {
  if (work_dir.empty()) return base::Invalid("ansible run without a working directory");
  std::string run = AnsibleDirsUnder(work_dir).run;
  TW_CHECK(base::MakeDirs(run, 0700));
  if (::chmod(run.c_str(), 0700) != 0) return base::PathError("chmod", run, errno);
  return run;
}

base::Result<std::string> WriteRunFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix, std::string_view data) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + base::RandomHex(8) + std::string(suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PathError("open", path, errno);
    }
    base::Status st;
    if (::fchmod(fd, 0600) != 0) st = base::PathError("chmod", path, errno);
    for (size_t off = 0; st && off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        st = base::PathError("write", path, errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && st) st = base::PathError("close", path, errno);
    if (!st) {
      ::unlink(path.c_str());
      return std::move(st).error();
    }
    return path;
  }
  return base::Error("create a file in " + dir + ": too many name collisions");
}

void ClearRunDirectory(const std::string& work_dir) {
  if (work_dir.empty()) return;
  const AnsibleDirs dirs = AnsibleDirsUnder(work_dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dirs.run, ec)) {
    std::error_code sec;
    if (e.is_directory(sec) && !e.is_symlink(sec)) CloseMasters(e.path().string());
    RemoveTree(e.path());
  }
  for (const auto& e : fs::directory_iterator(dirs.local_temp, ec)) {
    if (e.path().filename().string().starts_with("ansible-local-")) RemoveTree(e.path());
  }
}

base::Result<AnsibleOutcome> RunAnsible(const base::Context& ctx, const AnsibleRun& run,
                                        const std::string& work_dir) {
  if (run.argv.empty()) return base::Invalid("ansible run without a program");
  if (work_dir.empty()) return base::Invalid("ansible run without a working directory");
  AnsibleDirs dirs = AnsibleDirsUnder(work_dir);
  for (const std::string* d : {&dirs.home, &dirs.ansible}) {
    TW_CHECK(base::MakeDirs(*d, 0700));
  }
  TW_TRY(std::string run_dir, RunDirectory(work_dir));
  ConnectionCache cache;
  TW_TRY(cache.dir, FreshDirectory(run_dir, "ssh-"));
  LocalTemp local_temp;
  TW_TRY(local_temp.dir, FreshDirectory(run_dir, "local-"));

  base::ProcessOptions opts;
  opts.argv = run.argv;
  opts.env_add = {
      "HOME=" + dirs.home,
      "ANSIBLE_HOME=" + dirs.ansible,
      "ANSIBLE_LOCAL_TEMP=" + local_temp.dir,
      "ANSIBLE_SSH_CONTROL_PATH_DIR=" + cache.dir,
  };
  for (const auto& [k, v] : run.env) opts.env_add.push_back(k + "=" + v);
  opts.combine_output = true;
  // An SSH control master left behind may keep the output pipe open: once Ansible itself has
  // exited, read on only briefly.
  opts.wait_delay = std::chrono::seconds(2);

  base::Context run_ctx = run.deadline.count() > 0 ? ctx.WithTimeout(run.deadline) : ctx;
  TW_TRY(base::ProcessResult r, base::RunProcess(run_ctx, opts));
  AnsibleOutcome out;
  out.exit_code = r.exit_code;
  out.timed_out = r.timed_out;
  out.output = std::move(r.stdout_text);
  return out;
}

std::string OutputTail(std::string_view output, size_t limit) {
  std::string_view t = base::TrimSpace(output);
  if (t.size() > limit) t.remove_prefix(t.size() - limit);
  return std::string(t);
}

}  // namespace tarnwick::ansible
