#include "tests/e2e/admin/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {
const char* kSystemctlStub = R"(#!/bin/sh
# systemctl stand-in: records each call and keeps unit states as files.
dir=$(dirname "$0")
echo "$*" >> "$dir/systemctl.log"
case "$1" in
  is-active) [ -e "$dir/active-$3" ] && exit 0; exit 3 ;;
  stop) [ -e "$dir/fail-stop-$2" ] && { echo "stop failed" >&2; exit 1; }; rm -f "$dir/active-$2"
    [ -x "$dir/on-stop-$2" ] && exec "$dir/on-stop-$2" ;;
  start|restart) [ -e "$dir/fail-$1-$2" ] && { echo "Job for $2 failed." >&2; exit 1; }
    touch "$dir/active-$2" ;;
  reload) [ -e "$dir/fail-reload-$2" ] && { echo "reload failed" >&2; exit 1; }
    [ -x "$dir/on-reload-$2" ] && exec "$dir/on-reload-$2" ;;
esac
exit 0
)";
const char* kHostnameStub = R"(#!/bin/sh
dir=$(dirname "$0")
[ "$1" = "-I" ] && { cat "$dir/hostname-out"; exit 0; }
exec /bin/hostname "$@"
)";
}  // namespace

Installation::Installation(int listen_port) {
  root_ = dir_.path() + "/root";
  stub_ = dir_.path() + "/stub";
  port_ = listen_port ? listen_port : FreePort();
  fs::create_directories(stub_);
  dir_.Write("stub/systemctl", kSystemctlStub, 0755);
  dir_.Write("stub/hostname", kHostnameStub, 0755);
  dir_.Write("stub/hostname-out", "127.0.0.1\n", 0644);
  fs::create_directories(root_ + "/etc");
  auto r = Run({"useradd", "--system", "--user-group", "--no-create-home", "--shell",
                "/usr/sbin/nologin", "tarnwick"});
  if (r.status != 0) throw std::runtime_error("useradd: " + r.err);
  auto u = Run({"id", "-u", "tarnwick"}), g = Run({"id", "-g", "tarnwick"});
  uid_ = static_cast<uid_t>(std::stoul(u.out));
  gid_ = static_cast<gid_t>(std::stoul(g.out));

  // The installation as the package lays it out.
  fs::create_directories(Etc("secrets/ansible"));
  fs::create_directories(VarLib("artifacts"));
  fs::create_directories(VarLib("ansible"));
  boost::json::object cfg{
      {"artifact_root", "/var/lib/tarnwick/artifacts"},
      {"control_state_path", "/var/lib/tarnwick/control-state.json"},
      {"vendor_portal", boost::json::object{{"enabled", true},
                                            {"listen", "127.0.0.1:" + std::to_string(port_)},
                                            {"state_path", "/var/lib/tarnwick/vendor-state.json"}}},
  };
  dir_.Write("root/etc/tarnwick/config.json", base::json::Serialize(cfg, 2), 0600);
  dir_.Write("root/etc/tarnwick/secrets/targets.key", base::RandomBytes(32), 0600);
  dir_.Write("root/etc/tarnwick/secrets/ansible/id_ed25519", "key\n", 0600);
  dir_.Write("root/var/lib/tarnwick/ansible/known_hosts", "", 0600);
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/etc/tarnwick"))
    base::Discard(::lchown(e.path().c_str(), uid_, gid_),
                  "run as root; an owner not set shows in the tests that check owners");
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/var/lib/tarnwick"))
    base::Discard(::lchown(e.path().c_str(), uid_, gid_),
                  "run as root; an owner not set shows in the tests that check owners");
  base::Discard(::chown(Etc("").c_str(), 0, gid_),
                "run as root; an owner not set shows in the tests that check owners");
  ::chmod(Etc("").c_str(), 0770);
  base::Discard(::chown(VarLib("").c_str(), uid_, gid_),
                "run as root; an owner not set shows in the tests that check owners");
  ::chmod(VarLib("").c_str(), 0700);
  ::chmod(Etc("secrets").c_str(), 0700);
  ::chmod(Etc("secrets/ansible").c_str(), 0700);
}

Installation::~Installation() { StopServer(); }

ToolResult Installation::Run(const std::vector<std::string>& argv, const std::string& stdin_data) {
  std::vector<std::string> full;
  if (ServerRunning()) {
    full = {"nsenter",
            "-t",
            std::to_string(server_->pid()),
            "-m",
            std::string("--wd=") + TARNWICK_SOURCE_DIR,
            "--"};
  } else {
    full = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root", root_};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  base::ProcessOptions o;
  o.argv = full;
  o.stdin_data = stdin_data;
  const char* path = std::getenv("PATH");
  o.env_add = {"PATH=" + stub_ + ":" + (path ? path : "/usr/bin:/bin")};
  o.env_add.insert(o.env_add.end(), extra_env.begin(), extra_env.end());
  o.dir = TARNWICK_SOURCE_DIR;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(5)), o);
  ToolResult res;
  if (!r) {
    res.err = r.error().text();
    return res;
  }
  res.status = r->exit_code;
  res.out = r->stdout_text;
  res.err = r->stderr_text;
  return res;
}

ToolResult Installation::Tool(const std::vector<std::string>& args, const std::string& stdin_data,
                              const std::string& as_user) {
  std::vector<std::string> argv;
  if (!as_user.empty())
    argv = {"setpriv", "--reuid=" + as_user, "--regid=" + as_user, "--clear-groups"};
  argv.push_back(TARNWICK_ADMIN_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, stdin_data);
}

ToolResult Installation::ToolBesideServer(const std::vector<std::string>& args,
                                          const std::string& env_prefix) {
  std::string script =
      "ip link set lo up\n"
      "cd " +
      std::string(TARNWICK_SOURCE_DIR) +
      "/packaging\n"
      "TARNWICK_CONFIG=/etc/tarnwick/config.json setpriv --reuid=tarnwick --regid=tarnwick "
      "--init-groups " +
      TARNWICK_SERVER_BIN +
      " >/dev/null 2>&1 &\n"
      "pid=$!\n"
      "for i in $(seq 300); do (echo >/dev/tcp/127.0.0.1/" +
      std::to_string(port_) +
      ") 2>/dev/null && break; sleep 0.1; done\n"
      "env " +
      env_prefix + " " + TARNWICK_ADMIN_BIN +
      " \"$@\"\n"
      "rc=$?\n"
      "kill $pid; wait $pid 2>/dev/null\n"
      "exit $rc\n";
  std::vector<std::string> argv = {"unshare", "--net", "bash", "-c", script, "tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

void Installation::SetActive(const std::string& unit, bool active) {
  std::string p = stub_ + "/active-" + unit;
  if (active)
    dir_.Write("stub/active-" + unit, "", 0644);
  else
    ::unlink(p.c_str());
}

bool Installation::Active(const std::string& unit) const {
  return base::FileExists(stub_ + "/active-" + unit);
}

std::vector<std::string> Installation::SystemctlCalls() const {
  std::vector<std::string> out;
  std::ifstream in(stub_ + "/systemctl.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void Installation::ClearCalls() { ::unlink((stub_ + "/systemctl.log").c_str()); }

void Installation::SetHostnameOutput(const std::string& text) {
  dir_.Write("stub/hostname-out", text, 0644);
}

void Installation::SetListenPort(int port) { SetListen("127.0.0.1:" + std::to_string(port), port); }

void Installation::SetListen(const std::string& listen, int port) {
  auto doc = base::json::Parse(base::ReadFile(Etc("config.json")).value_or("{}"));
  if (!doc || !doc->is_object()) throw std::runtime_error("config.json does not decode");
  auto& portal = doc->as_object()["vendor_portal"].as_object();
  if (listen.empty())
    portal.erase("listen");
  else
    portal["listen"] = listen;
  if (!base::WriteFileInPlace(Etc("config.json"), base::json::Serialize(*doc, 2), 0600))
    throw std::runtime_error("config.json cannot be written");
  port_ = port;
}

bool Installation::StartServer(std::map<std::string, std::string> env) {
  env["TARNWICK_CONFIG"] = "/etc/tarnwick/config.json";
  server_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root", root_,
                               "setpriv", "--reuid=tarnwick", "--regid=tarnwick", "--clear-groups",
                               TARNWICK_SERVER_BIN},
      env, std::string(TARNWICK_SOURCE_DIR) + "/packaging");
  // A hang, not a slow start.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < end) {
    if (!server_->Running()) return false;
    if (WaitForPort(port_, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

bool Installation::ServerRunning() { return server_ && server_->Running(); }

pid_t Installation::ServerPid() const { return server_ ? server_->pid() : -1; }

void Installation::StopServer() { server_.reset(); }

std::string Installation::ServerOutput() const { return server_ ? server_->Output() : ""; }

boost::json::value Installation::State() const {
  auto text = base::ReadFile(VarLib("vendor-state.json"));
  if (!text) return nullptr;
  auto doc = base::json::Parse(*text);
  return doc ? *doc : boost::json::value(nullptr);
}

}  // namespace tarnwick::testing
