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
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "bench/common/installation.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// The 2000-certificate estate of the installation's organisation, as its control state.
void writeEstate(const bench::Installation& in) {
  bench::ControlState()
      .Certificates(2000,
                    [&](size_t i) {
                      auto c = bench::EstateCertificate(i);
                      c.owner_id = in.organisation();
                      return c;
                    })
      .Write(in.VarLib("control-state.json"));
}

// One round of the mix against `in`; the requests per second of all of it.
double round(const bench::Installation& in, double seconds) {
  const std::string auth = in.Authorization();
  struct Part {
    std::string request;
    int conns;
  } parts[] = {
      {bench::GetRequest("/api/admin/certificates", auth), 32},
      {bench::GetRequest("/api/admin/overview", auth), 16},
      {bench::GetRequest("/admin/", ""), 16},
      {bench::GetRequest("/api/version", ""), 16},
      {bench::GetRequest("/healthz", ""), 16},
  };
  std::vector<double> rates(std::size(parts));
  std::vector<std::thread> ts;
  for (size_t i = 0; i < std::size(parts); ++i)
    ts.emplace_back([&, i] {
      auto f = bench::RunLoad(in.port(), parts[i].conns, seconds, parts[i].request);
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
  // Private installations with a seeded organisation, its API key and the estate: servers with
  // glibc's default malloc arenas and with MALLOC_ARENA_MAX=2, their control loops at the server's
  // own period.
  bench::Installation def(dir + "/default", {.scheduler_seconds = 0, .arena_limit = false}),
      limited(dir + "/arena2", {.scheduler_seconds = 0, .arena_limit = true});
  writeEstate(def);
  writeEstate(limited);
  def.Start();
  limited.Start();

  std::printf("resident memory (MB) and requests/s over %d rounds of %.0f s of mixed load\n",
              rounds, seconds);
  std::printf("%5s  %12s %12s  %12s %12s\n", "round", "RSS default", "RSS arena=2", "rps default",
              "rps arena=2");
  std::printf("%5s  %12.1f %12.1f\n", "start", def.StatusKB("VmRSS") / 1024.0,
              limited.StatusKB("VmRSS") / 1024.0);
  std::vector<double> rates_d, rates_l;
  for (int r = 1; r <= rounds; ++r) {
    // In turns, the first of each round alternating, so that drift falls on both alike; each
    // server's resident set is read right after its own load.
    double rd = 0, rl = 0;
    long kd = 0, kl = 0;
    auto loadDefault = [&] {
      rd = round(def, seconds);
      kd = def.StatusKB("VmRSS");
    };
    auto loadLimited = [&] {
      rl = round(limited, seconds);
      kl = limited.StatusKB("VmRSS");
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
  std::printf("peak   %12.1f %12.1f\n", def.StatusKB("VmHWM") / 1024.0,
              limited.StatusKB("VmHWM") / 1024.0);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double md = median(rates_d), ml = median(rates_l);
  std::printf("median rate: default %.0f/s, arena=2 %.0f/s (%.1f%% of the default)\n", md, ml,
              100.0 * ml / md);
  def.Stop();
  limited.Stop();
  fs::remove_all(dir);
  return 0;
}
