// Cost of the deployment target store and of one management-channel check, each beside a
// baseline measured in the same run.
//
// 1. With 1,000 targets (ten organisations of 100, each with both passwords stored): the median
//    time of List for one organisation beside a plain read of the same file, and of Upsert (a
//    changed password) beside a plain write of the same bytes through ".tmp" and rename, with
//    and without flushing to disk.
// 2. Against Debian's OpenSSH server on a loopback port: the median time of one CheckHealth
//    round beside a bare "ansible -m ping" of the same host with a hand-written inventory. This
//    part runs inside scripts/private-root (the program re-executes itself there), where the test
//    account, its key and its sudo rule live in a private mount namespace; it needs root.
//
// Usage: bench_targets
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/ansible/runner.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/targets/store.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tarnwick;  // NOLINT
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInside = "TW_BENCH_TARGETS_PRIVATE_ROOT";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
template <class F>
double Time(F&& f) {
  auto t = Clock::now();
  f();
  return Ms(Clock::now() - t);
}

void PlainWrite(const std::string& path, const std::string& data, bool sync) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

void StoreFigures(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string key = dir + "/targets.key";
  if (!base::WriteFileInPlace(key, base::RandomBytes(32), 0600)) std::abort();
  auto store = *targets::Store::Open(dir + "/targets.json", key, dir + "/ansible");
  for (int i = 0; i < 1000; ++i) {
    targets::Target t;
    t.id = "target-" + std::to_string(i);
    t.organisation_id = "org-" + std::to_string(i % 10);
    t.name = "Target " + std::to_string(1000 - i);
    t.host = "host" + std::to_string(i) + ".internal.example.com";
    t.platform = i % 2 ? "windows" : "linux";
    t.application = i % 2 ? "iis" : "nginx";
    t.username = "deploy";
    if (!store->Upsert(t, "connection-password-" + std::to_string(i), "keystore-password"))
      std::abort();
  }
  const std::string file = dir + "/targets.json";
  const std::string bytes = *base::ReadFile(file);
  const std::string copy = dir + "/plain.json";

  std::vector<double> list, read, upsert, write, durable;
  for (int round = 0; round < 40; ++round) {
    list.push_back(Time([&] {
      if (!store->List("org-3")) std::abort();
    }));
    read.push_back(Time([&] {
      if (!base::ReadFile(file)) std::abort();
    }));
    targets::Target t;
    t.id = "target-" + std::to_string(round * 7 % 1000);
    t.organisation_id = "org-" + std::to_string(round * 7 % 10);
    t.name = "Changed";
    t.host = "changed.internal.example.com";
    t.platform = (round * 7 % 1000) % 2 ? "windows" : "linux";
    t.username = "deploy";
    upsert.push_back(Time([&] {
      if (!store->Upsert(t, "new-password-" + std::to_string(round), "")) std::abort();
    }));
    write.push_back(Time([&] { PlainWrite(copy, bytes, false); }));
    durable.push_back(Time([&] { PlainWrite(copy, bytes, true); }));
  }
  std::printf("target file: 1000 targets, %zu bytes\n", bytes.size());
  std::printf("  List (100 of 1000)        median %8.3f ms   plain read of the file     %8.3f ms\n",
              Median(list), Median(read));
  std::printf(
      "  Upsert (new password)     median %8.3f ms   plain .tmp+rename write    %8.3f ms"
      "   same with fsync %8.3f ms\n",
      Median(upsert), Median(write), Median(durable));
  std::fflush(stdout);
}

base::ProcessResult Run(std::vector<std::string> argv, std::optional<std::string> in = {}) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdin_data = std::move(in);
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(120s), o);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(1);
  }
  return *r;
}

void Must(const base::ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.stdout_text.c_str());
    std::exit(1);
  }
}

void CheckFigures(const std::string& dir) {
  if (::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("mount");
    std::exit(1);
  }
  std::filesystem::create_directories("/run/sshd");
  std::string key = dir + "/id_ed25519";
  Must(Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), "ssh-keygen");
  Must(Run({"useradd", "--create-home", "--shell", "/bin/bash", "benchuser"}), "useradd");
  std::filesystem::create_directories("/home/benchuser/.ssh");
  std::filesystem::copy_file(key + ".pub", "/home/benchuser/.ssh/authorized_keys");
  Must(Run({"chown", "-R", "benchuser:benchuser", "/home/benchuser/.ssh"}), "chown");
  if (!base::WriteFileInPlace("/etc/sudoers.d/benchuser", "benchuser ALL=(ALL) NOPASSWD: ALL\n",
                              0440))
    std::exit(1);

  int port = tarnwick::testing::FreePort();
  pid_t sshd = ::fork();
  if (sshd == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string p = std::to_string(port);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-p", p.c_str(), "-o",
            "ListenAddress=127.0.0.1", "-o", "PidFile=none", nullptr);
    ::_exit(127);
  }
  if (!tarnwick::testing::WaitForPort(port, 10s)) {
    std::fprintf(stderr, "sshd did not start\n");
    std::exit(1);
  }

  targets::StoreOptions o;
  o.ssh_key_path = key;
  std::string tkey = dir + "/targets.key";
  if (!base::WriteFileInPlace(tkey, base::RandomBytes(32), 0600)) std::exit(1);
  auto store = *targets::Store::Open(dir + "/check/targets.json", tkey, dir + "/check/ansible", o);
  targets::Target t;
  t.id = "bench";
  t.organisation_id = "org";
  t.host = "127.0.0.1";
  t.platform = "linux";
  t.port = port;
  t.username = "benchuser";
  if (!store->Upsert(t, "", "")) std::exit(1);

  // The bare run: a hand-written INI inventory with the same key and options, same environment.
  std::string inv = dir + "/bare.ini";
  std::ofstream(inv) << "bench ansible_host=127.0.0.1 ansible_user=benchuser ansible_port=" << port
                     << " ansible_private_key_file=" << key
                     << " ansible_become=true ansible_become_method=sudo "
                        "ansible_ssh_common_args='-o StrictHostKeyChecking=accept-new -o "
                        "UserKnownHostsFile="
                     << dir << "/bare_known_hosts'\n";
  ansible::AnsibleRun bare;
  bare.argv = {"ansible", "-i", inv, "bench", "-m", "ansible.builtin.ping", "-o", "-T", "10"};
  bare.env = {{"ANSIBLE_NOCOLOR", "1"}};

  std::vector<double> check, plain;
  for (int round = 0; round < 5; ++round) {
    check.push_back(Time([&] {
      auto c = store->CheckHealth("bench", 30s);
      if (!c.status) {
        std::fprintf(stderr, "check failed: %s\n", c.status.error().text().c_str());
        std::exit(1);
      }
    }));
    plain.push_back(Time([&] {
      auto r = ansible::RunAnsible(base::Context::Background(), bare, dir + "/bare-ansible");
      if (!r || r->exit_code != 0) {
        std::fprintf(stderr, "bare ansible failed: %s\n", r ? r->output.c_str() : "");
        std::exit(1);
      }
    }));
  }
  std::printf("management-channel check against local sshd (5 rounds)\n");
  std::printf("  CheckHealth               median %8.1f ms   bare ansible -m ping       %8.1f ms\n",
              Median(check), Median(plain));
  ::kill(-sshd, SIGKILL);
  ::kill(sshd, SIGKILL);
  ::waitpid(sshd, nullptr, 0);
}

}  // namespace

int main(int, char**) {
  if (std::getenv(kInside)) {
    CheckFigures(std::getenv(kInside));
    return 0;
  }
  char tmpl[] = "/tmp/tw-bench-targets-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  StoreFigures(dir + "/store");
  std::fflush(stdout);
  if (::geteuid() != 0) {
    std::printf("management-channel check: skipped (needs root for a private mount namespace)\n");
  } else {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string work = dir + "/check-work";
      std::filesystem::create_directories(work);
      ::setenv(kInside, work.c_str(), 1);
      std::string script = std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root";
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::string root = dir + "/root";
      ::execl(script.c_str(), script.c_str(), root.c_str(), self.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
