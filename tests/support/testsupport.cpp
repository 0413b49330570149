/*
 * Helpers for tests that run real programs and talk to them over loopback. A Child sends its
 * program's output to a log file, which Output and WaitForLine read again from the start at each
 * call, so the program cannot block on a full pipe. Fetch builds a request, lets RawHTTP carry it
 * and parses the text that comes back. Waiting is done by polling against a steady clock, and
 * failures mostly come back as empty or -1 values for the test to check, not as exceptions.
 */
#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"

extern char** environ;

namespace tarnwick::testing {

TempDir::TempDir() {
  path_ = (std::filesystem::temp_directory_path() / ("tw-test-" + base::RandomHex(8))).string();
  // Directory creation obeys the umask, so the mode is set afterwards: other accounts can then
  // enter and read the directory.
  std::filesystem::create_directories(path_);
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data, mode_t mode) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  base::Discard(base::WriteFileInPlace(p, data, mode),
                "a test's fixture file; one that was not written fails the test that reads it");
  return p;
}

int FreePort() {
  // Below the kernel's range of ephemeral ports, so that no outgoing connection of this or any
  // other process takes the port as its source port between this pick and the bind of the
  // program it is for (a server started again on its port, for one). Random, so that tests
  // running side by side rarely pick the same one; checked by a bind.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // With `low` at 32768 the picks run from 10000 to 32767. Should the ephemeral range start lower
  // than 11000, the 1000 ports from 10000 on are used all the same.
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  // Shared by the calls of all threads, and a generator may not be used by two at once.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port;
    {
      std::lock_guard lock(mu);
      port = std::uniform_int_distribution<int>(first, last)(rng);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is only a probe: it shows that the port is free at this moment but does not reserve
    // it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Every pick was taken: let the kernel choose.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind asked for port 0, so the number the kernel chose has to be read back before the
  // socket is closed.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Child::Child(std::vector<std::string> argv, ChildOptions o) {
  // Only a log with a generated name is removed by the destructor; one that the caller named
  // stays.
  remove_log_ = o.log_path.empty();
  log_path_ = remove_log_ ? "/tmp/tw-child-" + base::RandomHex(8) + ".log" : o.log_path;
  std::vector<std::string> envs;
  // Inherited variables that o.env also sets are left out, so that the child does not find a name
  // twice: with PATH=/bin inherited and PATH=/x given, it sees just PATH=/x.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (!o.env.count(name)) envs.push_back(kv);
  }
  for (auto& [k, v] : o.env) envs.push_back(k + "=" + v);
  // These pointers lead into the strings of `argv` and `envs`, so neither vector may change before
  // the fork.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Everything the child needs is prepared before the fork, since only async-signal-safe calls
  // are allowed after it. Both ends of the pipe are close-on-exec: the child gets its own copy
  // of the reading end as standard input, and no other program inherits the writing end.
  int logfd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in[2] = {-1, -1};
  // When no pipe can be made, both ends are -1 and the child reads /dev/null instead.
  if (o.stdin_until_exit && ::pipe2(in, O_CLOEXEC) != 0) in[0] = in[1] = -1;
  int infd = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* workdir = o.workdir.empty() ? nullptr : o.workdir.c_str();
  pid_ = ::fork();
  // Child and parent both call setpgid, so that the group exists whichever runs first and Kill can
  // address it at once. The copies made by dup2 are not close-on-exec, so they survive the exec.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    ::dup2(infd, 0);
    // Wait gives 126 when the directory cannot be entered and 127 when the program cannot be
    // executed.
    if (workdir && ::chdir(workdir) != 0) ::_exit(126);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(logfd);
  ::close(infd);
  // Held open until the destructor, so that the child's standard input does not end earlier; -1
  // without a pipe.
  stdin_fd_ = in[1];
}

Child::~Child() {
  // Wait after the signal also reaps the child, so that it does not stay behind as a zombie.
  Kill(SIGKILL);
  Wait(std::chrono::seconds(5));
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (remove_log_) ::unlink(log_path_.c_str());
}

std::optional<std::string> Child::WaitForLine(std::string_view prefix,
                                              std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before reading, so that a line written just before the end is still seen.
    const bool ended = !Running();
    const std::string out = Output();
    size_t start = 0;
    // Only lines with their newline count, since the rest of an unfinished one may still come. For
    // the prefix "port=" the line "port=8080" gives "8080".
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(out.data() + start, nl - start);
      if (base::HasPrefix(line, prefix)) return std::string(line.substr(prefix.size()));
    }
    if (ended || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::Running() {
  if (exited_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // waitpid hands out the status once and the process number may then be used again, so both facts
  // are kept. A child killed by SIGKILL (9) gets 137.
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The child is asked before the clock, so a timeout of zero still looks once. After -1 it goes
  // on running.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Child::Kill(int sig) {
  // The negative number addresses the whole process group, including programs that the child
  // started. Once the child is reaped nothing is sent, as its number may belong to another
  // process.
  if (pid_ > 0 && !exited_) ::kill(-pid_, sig);
}

std::string Child::Output() const {
  auto r = base::ReadFile(log_path_);
  return r ? *r : std::string();
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket. The server sees the successful one as a connection that
    // closes without sending anything.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string RawHTTP(int port, const std::string& raw, std::chrono::milliseconds timeout,
                    const std::string& bind_ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!bind_ip.empty()) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip.c_str(), &b.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  size_t off = 0;
  while (off < raw.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed the connection would end the whole test program
    // with SIGPIPE.
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered before it read the
    // whole request, and that answer is still read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The timeout covers the whole answer, not each read: with 5 seconds given and 3 used, the
    // next poll waits 2 at most. Whatever has arrived by then is returned.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string HTTPAnswer::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HTTPAnswer Fetch(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers, const std::string& body,
                 const std::string& bind_ip) {
  // "Connection: close" is what ends the read in RawHTTP; on a connection kept open it would wait
  // for its full timeout.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : headers) raw += h + "\r\n";
  // An empty POST or PUT still states a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  std::string text = RawHTTP(port, raw, std::chrono::seconds(120), bind_ip);
  HTTPAnswer a;
  auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  auto lines = base::Split(text.substr(0, head_end), "\r\n");
  // "HTTP/1.1 200" has 12 characters and its status starts at index 9, so a shorter line cannot
  // hold one.
  if (lines.empty() || lines[0].size() < 12) return a;
  a.status = std::atoi(lines[0].c_str() + 9);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto c = lines[i].find(':');
    if (c == std::string::npos) continue;
    // Names are stored in lower case, which is why header() must be asked in lower case.
    a.headers.emplace(base::ToLower(lines[i].substr(0, c)),
                      std::string(base::TrimSpace(lines[i].substr(c + 1))));
  }
  // Taken as it came: a chunked body keeps its chunk sizes.
  a.body = text.substr(head_end + 4);
  return a;
}

boost::json::value AnswerJSON(const HTTPAnswer& a) {
  boost::system::error_code ec;
  auto v = boost::json::parse(a.body, ec);
  return ec ? boost::json::value() : v;
}

std::string StringMember(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  // The marker lets a test tell a missing member, or one of another type, from an empty string.
  return m && m->is_string() ? std::string(m->as_string()) : std::string("<none>");
}

uint64_t RaiseDescriptorLimit(uint64_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Only the soft limit changes, and not beyond the hard one: with a hard limit of 4096, a wish
  // for 100000 gives 4096. A smaller wish lowers it.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

int ThreadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int SettledThreadsOf(pid_t pid) {
  int last = ThreadsOf(pid), same = 0;
  // Settled means 20 equal readings in a row, about two seconds; one change starts the count
  // again. After 1200 rounds, about two minutes, the last reading is returned even if it still
  // moves.
  for (int i = 0; i < 1200 && same < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = ThreadsOf(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace tarnwick::testing
