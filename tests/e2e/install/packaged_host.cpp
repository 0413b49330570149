#include "tests/e2e/install/packaged_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

const std::string kBinary = TARNWICK_BINARY_DIR;
const std::string kSource = TARNWICK_SOURCE_DIR;

// A program that could not be run gives an error Result, one that ran and failed gives a result
// whose success() is false, so callers test both.
base::Result<base::ProcessResult> runHere(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env = {},
                                          const std::string& stdin_data = "") {
  base::ProcessOptions o;
  o.argv = argv;
  o.stdin_data = stdin_data;
  // Callers put only stdout_text into their failure messages, so what dpkg or cpack writes to
  // stderr has to arrive there too.
  o.combine_output = true;
  o.max_output_bytes = size_t{16} << 20;
  // A Debian root shell's search path: the host's programs, not whatever this machine puts first.
  o.env_add.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [k, v] : env) o.env_add.push_back(k + "=" + v);
  return base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(20)), o);  // a hang only
}

fs::file_time_type newest(const std::vector<std::string>& paths) {
  fs::file_time_type t{};
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        t = std::max(t, fs::last_write_time(e.path(), ec));
    } else {
      t = std::max(t, fs::last_write_time(p, ec));
    }
  }
  return t;
}

// The stand-in for systemctl: tarnwick.service as its unit file says, nginx as the host has it.
const char* kSystemctl = R"SH(#!/bin/bash
echo "$*" >>/run/systemctl.log
unit=/usr/lib/systemd/system/tarnwick.service
pidfile=/run/tarnwick.pid
field() { sed -n "s/^$1=//p" "$unit" | head -n 1; }
running() { [ -f $pidfile ] && kill -0 "$(cat $pidfile)" 2>/dev/null; }
stop_service() {
  if running; then
    pid=$(cat $pidfile); kill "$pid"
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f $pidfile
}
start_service() {
  envfile=$(field EnvironmentFile); envfile=${envfile#-}
  vars=()
  while IFS= read -r line; do vars+=("$line"); done < <(sed -n 's/^Environment=//p' "$unit")
  if [ -f "$envfile" ]; then
    while IFS= read -r line; do [ -n "$line" ] && vars+=("$line"); done <"$envfile"
  fi
  (cd "$(field WorkingDirectory)" && umask "$(field UMask)" &&
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${vars[@]}" setpriv --reuid="$(field User)" \
      --regid="$(field Group)" --init-groups $(field ExecStart) >>/run/tarnwick.log 2>&1) &
  echo $! >$pidfile
}
nginx_running() { [ -f /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; }
case "$1" in
  is-active) [ "$3" = tarnwick.service ] && running && exit 0; exit 3 ;;
  start | restart)
    case "$2" in
      tarnwick.service) stop_service; start_service ;;
      nginx) nginx_running && nginx -s stop; sleep 0.5; nginx ;;
    esac ;;
  stop) [ "$2" = tarnwick.service ] && stop_service; [ "$2" = nginx ] && nginx -s quit ;;
  reload)
    # A reload returns before nginx applies it: its master reads the configuration and starts
    # new workers in the background, which on a busy host takes a while. The stand-in makes that
    # certain by signalling two seconds late, so that what waits for a reload is tested.
    [ "$2" = nginx ] || exit 0
    nginx -t 2>&1 || exit 1
    if nginx_running; then (sleep 2; nginx -s reload) </dev/null >/dev/null 2>&1 &
    else nginx; fi ;;
esac
exit 0
)SH";

void mountOrThrow(const char* src, const std::string& target, const char* type, unsigned long flags,
                  const std::string& data) {
  if (::mount(src, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    throw std::runtime_error("mount " + target + ": " + base::SysErrorText(errno));
}

}  // namespace

std::string PackageFile() {
  const std::string dir = kBinary + "/e2e-package";
  fs::create_directories(dir);
  // The lock file lies beside the directory, not in it, so emptying the directory below leaves it
  // alone. A flock belongs to the open file description: without O_CLOEXEC a child such as cpack
  // could inherit it and keep the lock after close.
  int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  auto find = [&]() -> std::string {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (base::HasSuffix(e.path().string(), ".deb")) return e.path().string();
    return "";
  };
  std::string deb = find();
  const auto inputs = newest({kBinary + "/cmd/tarnwick-server/tarnwick-server",
                              kBinary + "/cmd/tarnwick-admin/tarnwick-admin",
                              kBinary + "/cmd/tarnwick/tarnwick", kSource + "/packaging"});
  std::error_code ec;
  if (deb.empty() || fs::last_write_time(deb, ec) < inputs) {
    // The directory is emptied first because find() returns the first .deb it meets, in no set
    // order; an older package left here could be taken for the new one.
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    auto r = runHere({"cpack", "--config", kBinary + "/CPackConfig.cmake", "-G", "DEB", "-B", dir});
    deb = (r && r->success()) ? find() : "";
    if (deb.empty()) {
      ::close(lock);
      throw std::runtime_error("cpack: " + (r ? r->stdout_text : r.error().text()));
    }
  }
  // Each test installs a copy of its own, so a later rebuild does not pull it away.
  const std::string copy =
      fs::temp_directory_path() / ("tarnwick-" + std::to_string(::getpid()) + ".deb");
  // The copy is made while the lock is still held, so no other test process can empty the
  // directory halfway through. The name carries the process id, so a second Install in one process
  // meets its own earlier copy and overwrites it.
  fs::copy_file(deb, copy, fs::copy_options::overwrite_existing);
  ::close(lock);
  return copy;
}

PackagedHost::PackagedHost() {
  // This moves the calling thread itself, and the destructor does not move it back. That is why
  // tests can read the installed files with plain paths such as /etc/tarnwick/config.json. Threads
  // started earlier stay in the old namespaces.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    throw std::runtime_error("unshare: " + base::SysErrorText(errno));
  // A new mount namespace inherits shared propagation, so this must precede the other mounts;
  // otherwise they could appear on the machine itself.
  mountOrThrow(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
  // As in scripts/private-root: an installation of the machine itself (its trees, nginx site and
  // account) is hidden beneath the host's own layers.
  const std::string mask = dir_.path() + "/.mask";
  if (auto m = runHere({kSource + "/scripts/private-root", "--mask", mask}); !m || !m->success())
    throw std::runtime_error("private-root --mask: " + (m ? m->stdout_text : m.error().text()));
  for (const char* top : {"etc", "var", "usr"}) {
    // Overlayfs needs the upper and work directories on the same filesystem, hence both under
    // dir_.
    const std::string upper = dir_.path() + "/" + top, work = dir_.path() + "/.work-" + top;
    fs::create_directories(upper);
    fs::create_directories(work);
    std::string lower = std::string("/") + top;
    if (fs::is_directory(mask + "/" + top)) lower = mask + "/" + top + ":" + lower;
    mountOrThrow("overlay", std::string("/") + top, "overlay", 0,
                 "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work);
  }
  // Process ids are still the machine's, since there is no new pid namespace. An empty /run keeps
  // the machine's nginx.pid out of sight, which the destructor would otherwise read and kill.
  mountOrThrow("tmpfs", "/run", "tmpfs", 0, "mode=0755");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "route", "replace", "local", "127.0.0.0/8", "dev", "lo", "table", "local",
            "proto", "kernel", "scope", "host"}}) {
    auto r = runHere(argv);
    if (!r || !r->success()) throw std::runtime_error(argv[0] + " failed");
  }
}

// Daemons would outlive the test and keep its namespaces alive, so they are stopped here, while
// dir_ still exists: members are destroyed after this body.
PackagedHost::~PackagedHost() {
  base::Discard(Run({"systemctl", "stop", "tarnwick.service"}),
                "the host is torn down; a service that is not running is fine");
  if (auto pid = base::ReadFile("/run/nginx.pid"))
    base::Discard(runHere({"kill", std::string(base::TrimSpace(*pid))}),
                  "the host is torn down; an nginx that has ended already is fine");
}

base::Result<base::ProcessResult> PackagedHost::Install() {
  auto r = runHere({"dpkg", "-i", PackageFile()}, {{"DEBIAN_FRONTEND", "noninteractive"}});
  // From here on systemctl is the stand-in.
  TW_CHECK(base::WriteFileInPlace("/usr/bin/systemctl", kSystemctl, 0755));
  return r;
}

base::Result<base::ProcessResult> PackagedHost::Run(const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::string& stdin_data) {
  return runHere(argv, env, stdin_data);
}

bool PackagedHost::StartService() {
  auto r = Run({"systemctl", "start", "tarnwick.service"});
  return r && r->success() && WaitForPort(8080, std::chrono::seconds(60));
}

std::string PackagedHost::ServiceLog() const {
  return base::ReadFile("/run/tarnwick.log").value_or("");
}

std::vector<std::string> PackagedHost::SystemctlCalls() const {
  std::vector<std::string> out;
  for (auto& line : base::Split(base::ReadFile("/run/systemctl.log").value_or(""), "\n"))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace tarnwick::testing
