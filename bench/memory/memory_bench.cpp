// Resident memory of the real server under rounds of mixed load on a constant state, with glibc's
// default malloc arenas beside MALLOC_ARENA_MAX=2 (the service unit's setting), and the request
// rate of each: two servers on the same installation copy, loaded in turns, round by round.
//
// Each round sends, for a few seconds over 96 keep-alive connections, a mix of read requests:
// the certificate list of a 2000-certificate estate and the dashboard with an API key, the
// console page, /api/version and /healthz. The state does not change. After each round the
// resident set (VmRSS) of each server, read right after its own load, is printed, at the end
// their peaks (VmHWM) and the median rates.
//
// Usage: bench_memory [--rounds=N] [--seconds=S]   (as root: the servers run in private roots)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "bench/common/loadgen.h"
#include "src/base/json.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string kSource = TARNWICK_SOURCE_DIR;
const std::string kBinary = TARNWICK_BINARY_DIR;

std::string run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) {
      std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), out.c_str());
      std::exit(1);
    }
  }
  return out;
}

// A private installation with a seeded organisation, its API key and an estate.
struct Installation {
  std::string root;
  uint16_t port = 0;
  std::string key;
};

Installation prepare(const std::string& dir) {
  Installation in;
  in.root = dir + "/root";
  in.port = bench::FreePort();
  fs::create_directories(in.root + "/etc/tarnwick/secrets");
  fs::create_directories(in.root + "/var/lib/tarnwick/artifacts");
  std::ofstream(in.root + "/etc/tarnwick/secrets/targets.key") << std::string(32, 'k');
  fs::permissions(in.root + "/etc/tarnwick/secrets/targets.key", fs::perms::owner_read);
  std::ofstream(in.root + "/etc/tarnwick/config.json")
      << R"({"artifact_root":"/var/lib/tarnwick/artifacts",)"
      << R"("control_state_path":"/var/lib/tarnwick/control-state.json",)"
      << R"("vendor_portal":{"enabled":true,"listen":"127.0.0.1:)" << in.port
      << R"(","state_path":"/var/lib/tarnwick/identity-state.json"}})";
  auto seeded = base::json::Parse(
      run({kBinary + "/cmd/tarnwick-admin/tarnwick-admin", "-state",
           in.root + "/var/lib/tarnwick/identity-state.json", "-organisation", "Example Ltd",
           "-vendor", "Acme", "-domain", "corp.example.com", "-cidr", "192.0.2.0/24",
           "-vendor-email", "v@example.net", "-admin-email", "admin@example.com"}));
  if (!seeded) std::exit(1);
  in.key = std::string(seeded->at("admin_api_key").as_string());
  const std::string org(seeded->at("organisation_id").as_string());
  bench::ControlState()
      .Certificates(2000,
                    [&](size_t i) {
                      auto c = bench::EstateCertificate(i);
                      c.owner_id = org;
                      return c;
                    })
      .Write(in.root + "/var/lib/tarnwick/control-state.json");
  return in;
}

pid_t start(const Installation& in, bool arena_limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TARNWICK_CONFIG", "/etc/tarnwick/config.json", 1);
    if (arena_limit)
      ::setenv("MALLOC_ARENA_MAX", "2", 1);
    else
      ::unsetenv("MALLOC_ARENA_MAX");
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      ::_exit(126);
    const std::string pr = kSource + "/scripts/private-root",
                      server = kBinary + "/cmd/tarnwick-server/tarnwick-server";
    ::execl(pr.c_str(), pr.c_str(), in.root.c_str(), server.c_str(), nullptr);
    ::_exit(127);
  }
  if (!bench::WaitListening(in.port)) {
    std::fprintf(stderr, "the server did not listen\n");
    std::exit(1);
  }
  return pid;
}

long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// One round of the mix against `in`; the requests per second of all of it.
double round(const Installation& in, double seconds) {
  const std::string auth = "Authorization: Bearer " + in.key + "\r\n";
  auto get = [](const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  };
  struct Part {
    std::string request;
    int conns;
  } parts[] = {
      {get("/api/admin/certificates", auth), 32},
      {get("/api/admin/overview", auth), 16},
      {get("/admin/"), 16},
      {get("/api/version"), 16},
      {get("/healthz"), 16},
  };
  std::vector<double> rates(std::size(parts));
  std::vector<std::thread> ts;
  for (size_t i = 0; i < std::size(parts); ++i)
    ts.emplace_back([&, i] {
      auto f = bench::RunLoad(in.port, parts[i].conns, seconds, parts[i].request);
      if (f.errors)
        std::fprintf(stderr, "%s: %llu errors\n", parts[i].request.c_str(),
                     static_cast<unsigned long long>(f.errors));
      rates[i] = f.rps;
    });
  for (auto& t : ts) t.join();
  double total = 0;
  for (double r : rates) total += r;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::atoi(a.c_str() + 9);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/bench-memory-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const Installation def = prepare(dir + "/default"), limited = prepare(dir + "/arena2");
  const pid_t pd = start(def, false), pl = start(limited, true);

  std::printf("resident memory (MB) and requests/s over %d rounds of %.0f s of mixed load\n",
              rounds, seconds);
  std::printf("%5s  %12s %12s  %12s %12s\n", "round", "RSS default", "RSS arena=2", "rps default",
              "rps arena=2");
  std::printf("%5s  %12.1f %12.1f\n", "start", statusKB(pd, "VmRSS") / 1024.0,
              statusKB(pl, "VmRSS") / 1024.0);
  std::vector<double> rates_d, rates_l;
  for (int r = 1; r <= rounds; ++r) {
    // In turns, the first of each round alternating, so that drift falls on both alike; each
    // server's resident set is read right after its own load.
    double rd = 0, rl = 0;
    long kd = 0, kl = 0;
    auto loadDefault = [&] {
      rd = round(def, seconds);
      kd = statusKB(pd, "VmRSS");
    };
    auto loadLimited = [&] {
      rl = round(limited, seconds);
      kl = statusKB(pl, "VmRSS");
    };
    if (r % 2) {
      loadDefault();
      loadLimited();
    } else {
      loadLimited();
      loadDefault();
    }
    rates_d.push_back(rd);
    rates_l.push_back(rl);
    std::printf("%5d  %12.1f %12.1f  %12.0f %12.0f\n", r, kd / 1024.0, kl / 1024.0, rd, rl);
  }
  std::printf("peak   %12.1f %12.1f\n", statusKB(pd, "VmHWM") / 1024.0,
              statusKB(pl, "VmHWM") / 1024.0);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double md = median(rates_d), ml = median(rates_l);
  std::printf("median rate: default %.0f/s, arena=2 %.0f/s (%.1f%% of the default)\n", md, ml,
              100.0 * ml / md);
  for (pid_t p : {pd, pl}) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
