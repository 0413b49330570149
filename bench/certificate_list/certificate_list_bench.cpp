// GET /api/admin/certificates over keep-alive on loopback, for one organisation holding 10,000
// and 50,000 certificates under 20 enabled estate policies, through the whole front door
// (security headers, router, identity middleware with an API key, the handler with its policy
// verdicts and facets, the JSON answer). Beside it, in the same run and taking turns with it:
// nginx, started here on loopback, sending a file that holds the same answer bytes, which is what
// the answer costs without any work of ours.
//
// For each size it prints the first list after the state is opened (which makes every row's
// text on threads of the server) and the first list after an estate-policy change (which makes
// them all again), each the median of several (openings of the file, policy changes), beside
// nginx sending the same bytes (its median over the turns below) and with the server's resident
// memory (VmRSS) right before and right after the first of them; then one connection to
// each server fetching answers in turn (medians): with nothing changed between lists, and with one
// certificate changed before each list (untimed), which makes the list again around one new row.
// Last, the load generator runs 16 connections at once against each, in alternating rounds. Beside
// each list it prints the extra heap memory that the list took at its peak (counted by this
// program's allocator hooks, all threads) next to the answer's size; the rows' texts themselves
// lie in blocks mapped from the system, which the resident memory counts and the heap does not. The
// allocator runs with two arenas, as the service unit sets it (MALLOC_ARENA_MAX=2).
//
// Usage: bench_certificate_list [--seconds=N] [--rounds=N]
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "bench/common/loadgen.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/control/service.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"

// Live heap bytes of this program, and their peak while `tracking` is on.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};
std::atomic<bool> tracking{false};

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
               malloc_usable_size(p);
  if (tracking.load(std::memory_order_relaxed)) {
    size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void CountedFree(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using namespace tarnwick;  // NOLINT
using namespace tarnwick::bench;
namespace json = base::json;

constexpr int kPolicies = 20;

void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// The control state file in the repository's own layout, written in one go.
void WriteState(const std::string& path, size_t certs) {
  bench::ControlState()
      .Certificates(certs, bench::EstateCertificate)
      .Policies(kPolicies, bench::EstatePolicy)
      .Write(path);
}

// Reads one whole answer; its body goes to `body` when given, else it is counted and dropped.
void ReadAnswer(tcp::socket& sock, std::vector<char>& buf, std::string* body) {
  std::string head;
  size_t body_left = std::string::npos;
  while (body_left != 0) {
    size_t n = sock.read_some(net::buffer(buf));
    if (body_left != std::string::npos) {
      body_left -= std::min(body_left, n);
      if (body) body->append(buf.data(), n);
      continue;
    }
    head.append(buf.data(), n);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (head.compare(9, 3, "200") != 0) Die("GET /api/admin/certificates", head.substr(0, end));
    size_t at = head.find("Content-Length:");
    size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
    size_t have = head.size() - end - 4;
    if (body) body->assign(head, end + 4, std::string::npos);
    body_left = len - std::min(len, have);
  }
}

// One request on `sock` and its whole answer: the time from sending to the last byte.
double FetchOnce(tcp::socket& sock, const std::string& request, std::vector<char>& buf,
                 std::string* body = nullptr) {
  auto t0 = Clock::now();
  net::write(sock, net::buffer(request));
  ReadAnswer(sock, buf, body);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A keep-alive connection to a server on loopback.
struct Client {
  explicit Client(uint16_t port) : sock(ioc), buf(1 << 20) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  double Fetch(const std::string& request, std::string* body = nullptr) {
    return FetchOnce(sock, request, buf, body);
  }
  net::io_context ioc;
  tcp::socket sock;
  std::vector<char> buf;
};

// The resident memory of this process, which is the server's.
size_t ResidentBytes() {
  size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One list that makes every row, timed, with the resident memory right before and after it.
struct FirstList {
  double ms = 0;
  size_t extra = 0;  // heap peak over the start
  size_t rss_before = 0, rss_after = 0;
};

// `f` is the first of the lists timed in `all`: its time and memory figures are printed, and
// beside them the median time of all of them.
void PrintFirst(const char* what, const FirstList& f, std::vector<double> all, double nginx_ms,
                size_t answer) {
  std::sort(all.begin(), all.end());
  const double median = bench::MedianMs(all);
  std::printf(
      "%s: %.1f ms, nginx %.1f ms, tarnwick/nginx %.2f (median of %zu: %.1f ms = %.2f x nginx); "
      "resident memory %.1f MB before, %.1f MB after = %.2f x before; extra heap at its peak "
      "%.1f MB = %.2f x the answer\n",
      what, f.ms, nginx_ms, f.ms / nginx_ms, all.size(), median, median / nginx_ms,
      f.rss_before / 1e6, f.rss_after / 1e6, double(f.rss_after) / double(f.rss_before),
      f.extra / 1e6, double(f.extra) / double(answer));
}

// `run` once, with the extra heap memory that it took at its peak.
template <class F>
size_t PeakExtra(F&& run) {
  const size_t before = live_bytes.load();
  peak_bytes = before;
  tracking = true;
  run();
  tracking = false;
  return peak_bytes.load() - before;
}

// One connection to each server, requests one after another, each answer read whole before the
// next request, taking turns between the two so that both see the same load. `between` runs
// before each turn, untimed.
struct Timed {
  std::vector<double> ours_ms, theirs_ms;
};

template <class F>
Timed TimeAlternating(Client& ours, Client& theirs, const std::string& request, int n,
                      F&& between) {
  Timed t;
  for (int i = 0; i < n; ++i) {
    between(i);
    t.ours_ms.push_back(ours.Fetch(request));
    t.theirs_ms.push_back(theirs.Fetch(request));
  }
  return t;
}

void PrintTurns(const char* what, int n, const Timed& t, size_t extra, size_t answer) {
  const double ours = bench::MedianMs(t.ours_ms), theirs = bench::MedianMs(t.theirs_ms);
  std::printf(
      "%s, %d answers each in turn: tarnwick %.1f ms, nginx %.1f ms (medians), tarnwick/nginx "
      "%.2f; extra memory of one list %.1f MB = %.2f x the answer\n",
      what, n, ours, theirs, ours / theirs, extra / 1e6, double(extra) / double(answer));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  mallopt(M_ARENA_MAX, 2);  // before any thread starts
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/tw-bench-certlist-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto store = identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store) Die("identity store", store.error().text());
  (void)(*store)->Update([](identity::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example Ltd"});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = "bench@example.com",
                            .role = "read_only",
                            .key_id = "kbench",
                            .key_sha256 = identity::HashAPIKey("secret"),
                            .enabled = true});
    return base::Status{};
  });
  const std::string request =
      "GET /api/admin/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer kbench.secret\r\n\r\n";

  std::printf(
      "GET /api/admin/certificates, %d estate policies, keep-alive, loopback, %u cores; nginx "
      "sends the same answer bytes from a file, taking turns with tarnwick\n",
      kPolicies, std::thread::hardware_concurrency());
  for (size_t certs : {size_t{10000}, size_t{50000}}) {
    const std::string state = dir + "/control-state-" + std::to_string(certs) + ".json";
    WriteState(state, certs);
    const auto size = std::filesystem::file_size(state);

    httpapi::Server api = bench::EstateServer(state, *store);
    const auto repo = api.ControlRepository;
    const http::Handler handler = api.Handler();
    http::Server server(handler);
    if (auto st = server.Listen("127.0.0.1:0"); !st) Die("listen", st.error().text());

    // The first list after opening makes every row on a thread of the server; the next ones
    // find them made.
    Client ours(server.port());
    auto firstList = [&] {
      FirstList f;
      f.rss_before = ResidentBytes();
      f.extra = PeakExtra([&] { f.ms = ours.Fetch(request); });
      f.rss_after = ResidentBytes();
      return f;
    };
    const FirstList opened = firstList();
    // A first list is one measurement and the machine's noise is in it whole: further openings
    // of the same file, each with a server and a connection of its own, give more, and the
    // median of all of them is printed beside the first one's memory figures.
    std::vector<double> opened_ms{opened.ms};
    for (int n = 1; n < (certs > 10000 ? 3 : 5); ++n) {
      httpapi::Server again = bench::EstateServer(state, *store);
      http::Server other(again.Handler());
      if (auto st = other.Listen("127.0.0.1:0"); !st) Die("listen", st.error().text());
      Client fresh(other.port());
      opened_ms.push_back(fresh.Fetch(request));
      other.Stop();
    }
    std::string answer;
    ours.Fetch(request, &answer);
    {
      // The same bytes as the handler's own answer in process.
      http::Headers headers;
      headers.Add("Authorization", "Bearer kbench.secret");
      http::Request probe("GET", "/api/admin/certificates", headers);
      probe.SetRemote("127.0.0.1", 1);
      http::Response direct;
      handler(probe, direct);
      direct.JoinBodyPieces();
      if (direct.status != 200 || direct.body != answer) Die("list", "answers differ");
    }

    Nginx nginx;
    if (!nginx.Start({{"/api/admin/certificates", answer}})) Die("nginx", "did not start");
    Client theirs(nginx.port());
    theirs.Fetch(request);  // warm-up, not counted

    std::printf("\n%zu certificates (state file %.1f MB, answer %.1f MB)\n", certs, size / 1e6,
                answer.size() / 1e6);

    const int turns = certs > 10000 ? 15 : 41;
    const size_t same_extra = PeakExtra([&] { ours.Fetch(request); });
    const Timed unchanged = TimeAlternating(ours, theirs, request, turns, [](int) {});
    const double nginx_ms = bench::MedianMs(unchanged.theirs_ms);
    PrintFirst("first list after opening (every row made)", opened, opened_ms, nginx_ms,
               answer.size());
    PrintTurns("unchanged, one connection each", turns, unchanged, same_extra, answer.size());

    // A certificate changed before each list: the list is made again, around one new row.
    auto change = [&](int i) {
      const std::string id = bench::EstateCertificate(static_cast<size_t>(i) * 7919 % certs).id;
      auto st = repo->UpdateCertificate({}, "org-1", id, [&](model::Certificate& c) {
        c.last_error = "deployment failed, attempt " + std::to_string(i);
        return base::Status{};
      });
      if (!st) Die("update " + id, st.error().text());
    };
    change(-1);
    const size_t changed_extra = PeakExtra([&] { ours.Fetch(request); });
    PrintTurns("one certificate changed before each", turns,
               TimeAlternating(ours, theirs, request, turns, change), changed_extra, answer.size());

    // Load over several connections at once, in alternating rounds (the load generator counts
    // answers completed in its window).
    const int conns = 16;
    auto [a, b] = AlternatingMedians(
        rounds, [&] { return RunLoad(server.port(), conns, seconds, request); },
        [&] { return RunLoad(nginx.port(), conns, seconds, request); });
    std::printf("unchanged, %d connections at once, medians of %d rounds of %.1f s:\n", conns,
                rounds, seconds);
    PrintRow("tarnwick", conns, a);
    PrintRow("nginx", conns, b);
    std::printf("          tarnwick/nginx: p50 %.2f  p99 %.2f  rate %.2f\n", a.p50_us / b.p50_us,
                a.p99_us / b.p99_us, b.rps > 0 ? a.rps / b.rps : 0.0);

    // An estate-policy change: every row is judged and made again. The answer keeps its size
    // within a few bytes, so nginx's median above stays its baseline. Listed once before, so
    // that the memory before is that of a server whose list is made.
    ours.Fetch(request);
    auto changed =
        repo->UpdatePolicy({}, "org-1", bench::EstatePolicy(3).id, [](model::EstatePolicy& p) {
          p.min_renewal_before_days += 1;
          return base::Status{};
        });
    if (!changed) Die("update policy", changed.error().text());
    const FirstList judged = firstList();
    std::vector<double> judged_ms{judged.ms};
    for (int n = 1; n < 5; ++n) {
      auto again =
          repo->UpdatePolicy({}, "org-1", bench::EstatePolicy(3).id, [](model::EstatePolicy& p) {
            p.min_renewal_before_days += 1;
            return base::Status{};
          });
      if (!again) Die("update policy", again.error().text());
      judged_ms.push_back(ours.Fetch(request));
    }
    PrintFirst("first list after an estate-policy change (every row made)", judged, judged_ms,
               nginx_ms, answer.size());
    server.Stop();
    nginx.Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
