// GET /api/admin/certificates from the real server over keep-alive on loopback, for one
// organisation holding 10,000 and 50,000 certificates (each with its renewal schedule) under 20
// enabled estate policies: tarnwick-server started on a private installation
// (bench/common/installation.h) and asked as a user's browser asks it, with an administrator's
// API key. Beside it, in the same run: nginx, started
// here on loopback, sending a file that holds the same answer bytes, which is what the answer
// costs without any work of ours.
//
// For each size it prints, each the median of several:
//   - the first list after a start of the server (which makes every row): each start is a new
//     process on the same files, listed at once once it listens; and as many starts listed once
//     the start's own work (loading, the control pass it runs at once) is done;
//   - the first list after an estate-policy change (a toggle over HTTP, untimed), which judges
//     every row again;
// each beside nginx sending the same bytes, with wall time and processor time (of the server
// process, all its threads; of nginx's workers) for both, once with the machine otherwise idle
// and once beside a busy load (a spinning thread per core in this program, which the server,
// nginx and the client all share the machine with). Then, idle: one connection to each fetching
// answers in turn with nothing changed between lists, and with one certificate changed over HTTP
// before each list (untimed); and the load generator with 16 connections at once against each,
// in alternating rounds. The server's resident memory is printed before and after the first list.
//
// Needs root (the installation runs under scripts/private-root) and nginx.
// Usage: bench_certificate_list [DIR] [--seconds=N] [--rounds=N]   (DIR, when given, is kept)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "bench/common/installation.h"
#include "bench/common/loadgen.h"
#include "src/base/json.h"
#include "src/model/records.h"

namespace {

using namespace tarnwick;  // NOLINT
using namespace tarnwick::bench;

constexpr int kPolicies = 20;

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// A spinning thread on every core while it lives: the machine's other work.
class BusyLoad {
 public:
  BusyLoad() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        volatile uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~BusyLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One timed answer: wall time from sending to the last byte, and the processor time the serving
// side spent meanwhile.
struct Timing {
  double ms = 0;
  double cpu_ms = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Medians {
  double ms = 0, cpu_ms = 0;
  size_t n = 0;
};
Medians MediansOf(const std::vector<Timing>& t) {
  std::vector<double> ms, cpu;
  for (const auto& x : t) {
    ms.push_back(x.ms);
    cpu.push_back(x.cpu_ms);
  }
  return {Median(ms), Median(cpu), t.size()};
}

// nginx sending the answer: its workers' processor time is counted.
class NginxServer {
 public:
  explicit NginxServer(const std::string& answer) {
    if (!nginx_.Start({{"/api/admin/certificates", answer}})) Die("nginx", "did not start");
    workers_ = ChildrenOf(nginx_.pid());
    client_ = std::make_unique<HTTPClient>(nginx_.port());
  }
  uint16_t port() const { return nginx_.port(); }
  Timing Fetch(const std::string& request) {
    const double cpu0 = CPU();
    const auto a = client_->Send(request, false);
    if (a.status != 200) Die("nginx", "answered " + std::to_string(a.status));
    return {a.ms, (CPU() - cpu0) * 1e3};
  }

 private:
  double CPU() const {
    double s = 0;
    for (pid_t w : workers_) s += ProcessCPUSeconds(w);
    return s;
  }
  Nginx nginx_;
  std::vector<pid_t> workers_;
  std::unique_ptr<HTTPClient> client_;
};

Timing FetchFrom(const Installation& inst, HTTPClient& client, const std::string& request,
                 std::string* body = nullptr) {
  const double cpu0 = inst.CPUSeconds();
  auto a = client.Send(request, body != nullptr);
  const double cpu1 = inst.CPUSeconds();
  if (a.status != 200) Die("GET /api/admin/certificates", a.body.substr(0, 300));
  if (body) *body = std::move(a.body);
  return {a.ms, (cpu1 - cpu0) * 1e3};
}

// Waits (at most a minute) until the server has been all but idle for a tenth of a second: the
// work of its start (loading, the control pass it runs at once) is done.
void WaitIdle(const Installation& inst) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (double before = inst.CPUSeconds(); std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = inst.CPUSeconds();
    if (now - before < 0.002) return;
    before = now;
  }
}

void PrintFirst(const char* what, const std::vector<Timing>& ours, const std::vector<Timing>& ng) {
  const Medians a = MediansOf(ours), b = MediansOf(ng);
  std::printf(
      "  %-46s tarnwick %8.1f ms wall %8.1f ms cpu | nginx %6.1f ms wall %6.1f ms cpu | "
      "tarnwick/nginx wall %5.2f cpu %5.2f (medians of %zu and %zu)\n",
      what, a.ms, a.cpu_ms, b.ms, b.cpu_ms, a.ms / b.ms, b.cpu_ms > 0 ? a.cpu_ms / b.cpu_ms : 0.0,
      a.n, b.n);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0)
      seconds = std::atof(a.c_str() + 10);
    else if (a.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    else
      args.push_back(argv[i]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = WorkDir(static_cast<int>(args.size()), args.data(), "certificate-list");

  std::printf(
      "GET /api/admin/certificates from the real server, %d estate policies, keep-alive, "
      "loopback, %u cores; nginx sends the same answer bytes from a file\n",
      kPolicies, std::thread::hardware_concurrency());
  for (size_t certs : {size_t{10000}, size_t{50000}}) {
    Installation inst(dir + "/list-" + std::to_string(certs));
    const std::string org = inst.organisation();
    const std::string state = inst.VarLib("control-state.json");
    ControlState()
        .Certificates(certs,
                      [&](size_t i) {
                        auto c = EstateCertificate(i);
                        c.owner_id = org;
                        return c;
                      })
        // A renewal schedule for every certificate, as the server keeps them: the pass that it
        // runs at each start finds nothing to repair.
        .Schedules(certs,
                   [&](size_t i) {
                     const auto c = EstateCertificate(i);
                     model::Schedule sc;
                     char id[40];
                     std::snprintf(id, sizeof id, "schedule-%020zx", i);
                     sc.id = id;
                     sc.owner_id = org;
                     sc.certificate_id = c.id;
                     sc.frequency = "once";
                     sc.enabled = true;
                     sc.next_run_at = c.next_renewal_at;
                     sc.created_at = c.created_at;
                     sc.updated_at = c.updated_at;
                     return sc;
                   })
        .Policies(kPolicies,
                  [&](size_t i) {
                    auto p = EstatePolicy(static_cast<int>(i));
                    p.owner_id = org;
                    return p;
                  })
        .Write(state);
    const std::string request = GetRequest("/api/admin/certificates", inst.Authorization());
    const std::string toggle = PostRequest("/api/admin/policies/" + EstatePolicy(3).id + "/toggle",
                                           inst.Authorization(), "");

    // A first start and a clean stop: whatever the server writes on its first start is on disk
    // before the starts that are timed.
    std::string answer;
    inst.Start();
    {
      HTTPClient client(inst.port());
      FetchFrom(inst, client, request, &answer);
    }
    inst.Stop();
    NginxServer nginx(answer);
    nginx.Fetch(request);  // warm-up, not counted
    std::printf("\n%zu certificates (state file %.1f MB, answer %.1f MB)\n", certs,
                std::filesystem::file_size(state) / 1e6, answer.size() / 1e6);

    const int starts = certs > 10000 ? 3 : 5, changes = 5, turns = certs > 10000 ? 15 : 41;
    size_t rss_before = 0, rss_after = 0;
    for (bool busy : {false, true}) {
      std::printf("%s:\n", busy ? "beside a busy load (a spinning thread per core)" : "idle");
      std::unique_ptr<BusyLoad> load;
      if (busy) load = std::make_unique<BusyLoad>();
      std::vector<Timing> started, settled, judged, theirs;
      // Each start listed at once, and as many again once the start's own work is done.
      for (int n = 0; n < 2 * starts; ++n) {
        const bool at_once = n < starts;
        inst.Start();
        {
          HTTPClient client(inst.port());
          if (!at_once) WaitIdle(inst);
          const size_t rss = inst.ResidentBytes();
          (at_once ? started : settled).push_back(FetchFrom(inst, client, request));
          if (!busy && n == 0) rss_before = rss, rss_after = inst.ResidentBytes();
          theirs.push_back(nginx.Fetch(request));
          if (n + 1 == 2 * starts) {
            // An estate-policy change before each: every row judged again.
            for (int k = 0; k < changes; ++k) {
              if (auto t = client.Send(toggle, false); t.status != 200)
                Die("toggle", std::to_string(t.status));
              judged.push_back(FetchFrom(inst, client, request));
              theirs.push_back(nginx.Fetch(request));
            }
          }
        }  // the connection closed before the stop
        inst.Stop();
      }
      PrintFirst("first list after a start (every row made)", started, theirs);
      PrintFirst("the same once the start's own work is done", settled, theirs);
      PrintFirst("first list after an estate-policy change", judged, theirs);
    }
    std::printf("  resident memory of the server %.1f MB before the first list, %.1f MB after\n",
                rss_before / 1e6, rss_after / 1e6);

    // Idle, a running server: lists in turn with nginx's.
    inst.Start();
    auto connection = std::make_unique<HTTPClient>(inst.port());
    HTTPClient& client = *connection;
    FetchFrom(inst, client, request);
    auto turn = [&](const char* what, const std::function<void(int)>& between) {
      std::vector<Timing> ours, ng;
      for (int i = 0; i < turns; ++i) {
        between(i);
        ours.push_back(FetchFrom(inst, client, request));
        ng.push_back(nginx.Fetch(request));
      }
      PrintFirst(what, ours, ng);
    };
    std::printf("idle, one connection each, in turn:\n");
    turn("unchanged", [](int) {});
    // A certificate that every estate policy finds compliant (any other cannot be changed), its
    // classification kept, one metadata value changed before each list.
    std::vector<const boost::json::object*> compliant;
    auto listed = base::json::Parse(answer);
    if (!listed) Die("list", "does not parse");
    for (const auto& c : listed->at("certificates").as_array()) {
      bool ok = true;
      if (const auto* v = c.as_object().if_contains("policy_compliance"))
        for (const auto& verdict : v->as_array()) ok = ok && verdict.at("compliant").as_bool();
      if (ok) compliant.push_back(&c.as_object());
    }
    if (compliant.empty()) Die("list", "no certificate complies with every policy");
    turn("one certificate changed before each", [&](int i) {
      const auto& c = *compliant[static_cast<size_t>(i) * 7919 % compliant.size()];
      boost::json::object body{{"groups", c.at("groups")}, {"tags", c.at("tags")}};
      boost::json::object metadata = c.at("metadata").as_object();
      metadata["round"] = std::to_string(i);
      body["metadata"] = std::move(metadata);
      const std::string id(c.at("id").as_string());
      auto a = client.Send(PostRequest("/api/admin/certificates/" + id + "/classification",
                                       inst.Authorization(), boost::json::serialize(body)));
      if (a.status != 200) Die("classification " + id, a.body.substr(0, 300));
    });

    // Load over several connections at once, in alternating rounds (the load generator counts
    // answers completed in its window).
    const int conns = 16;
    auto [a, b] = AlternatingMedians(
        rounds, [&] { return RunLoad(inst.port(), conns, seconds, request); },
        [&] { return RunLoad(nginx.port(), conns, seconds, request); });
    std::printf("unchanged, %d connections at once, medians of %d rounds of %.1f s:\n", conns,
                rounds, seconds);
    PrintRow("tarnwick", conns, a);
    PrintRow("nginx", conns, b);
    std::printf("          tarnwick/nginx: p50 %.2f  p99 %.2f  rate %.2f\n", a.p50_us / b.p50_us,
                a.p99_us / b.p99_us, b.rps > 0 ? a.rps / b.rps : 0.0);
    connection.reset();
    inst.Stop();
  }
  if (args.size() == 1) std::filesystem::remove_all(dir);
  return 0;
}
