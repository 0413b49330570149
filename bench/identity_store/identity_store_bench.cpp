// Identity store: the cost of a session check (its time of use is written later, in the
// journal), against writing and flushing the state file with a plain loop; and the cost of a
// snapshot.
//
// The state holds 10,000 sessions and full audit (5,000) and access (2,000) logs. Run with
// --iterations N (default 200) and --dir D (default: a fresh directory under /var/tmp);
// --part front-door runs only the requests through the HTTP server.
//
// Last, signed-in GET /api/session/whoami with a session cookie through the whole front door
// (security headers, router, identity middleware, handler) of an HTTP server on loopback, at 1
// and 16 keep-alive connections, against this state and against a fresh one (one identity, one
// session), in alternating rounds: the rate of a signed-in request should not depend on the size
// of the identity state. Then cookie against API key; the same GETs beside a flood of failed
// sign-ins, on the server as it is (each failed sign-in's answer held back) and with failed
// sign-ins answered at once; failed sign-ins at the large state against the fresh one; the
// processor time of a failed sign-in against a GET's; and the wait of an audited POST. Add
// --seconds S (default 2) for the length of each round.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loadgen.h"
#include "src/base/files.h"
#include "src/base/httpserver.h"
#include "src/base/ids.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using bench::Figures;

namespace {

constexpr std::string_view kBenchKeyID = "key-bench";
constexpr std::string_view kBenchKeySecret = "bench-secret-0123456789";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A plain write-and-flush of `data` to a file of its own: the floor for any durable rewrite.
void PlainWrite(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

identity::State BuildState(base::Time now, std::vector<std::string>& tokens) {
  identity::State s;
  s.organisations.push_back(
      {"org-1", "Acme Ltd", "IT", "Leeds", "West Yorkshire", "GB", {"acme.example"}});
  for (int i = 0; i < 200; ++i) {
    identity::Identity id;
    id.id = "admin-" + std::to_string(i);
    id.organisation_id = "org-1";
    id.email = "user" + std::to_string(i) + "@acme.example";
    id.role = i % 3 == 0 ? "organisation_admin" : "operator";
    // The first identity's key is known, for the API-key requests below.
    id.key_id = i == 0 ? std::string(kBenchKeyID) : "key-" + base::RandomHex(8);
    id.key_sha256 = identity::HashAPIKey(i == 0 ? kBenchKeySecret : base::RandomHex(16));
    id.enabled = true;
    id.password_salt = "c2FsdHNhbHRzYWx0c2FsdA";
    id.password_hash = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
    id.created_at = now;
    s.identities.push_back(std::move(id));
  }
  for (int i = 0; i < 10000; ++i) {
    std::string token = base::RandomHex(32);
    s.sessions.push_back({identity::HashAPIKey(token), "admin-" + std::to_string(i % 200), now,
                          now.Add(std::chrono::hours(8)), now, false});
    tokens.push_back(std::move(token));
  }
  for (int i = 0; i < 5000; ++i) {
    identity::AuditEvent e;
    e.id = identity::newStoreID("audit", now.Add(std::chrono::microseconds(i)));
    e.organisation_id = "org-1";
    e.identity_id = "admin-" + std::to_string(i % 200);
    e.actor_email = "user" + std::to_string(i % 200) + "@acme.example";
    e.actor_role = "operator";
    e.type = "api.post";
    e.outcome = "succeeded";
    e.resource = "/api/admin/certificates/cert-" + base::RandomHex(12) + "/renew";
    e.source_ip = "192.0.2.10";
    e.at = now;
    e.data["method"] = "POST";
    e.data["path"] = e.resource;
    e.data["status"] = 202;
    s.audit_events.push_back(std::move(e));
  }
  for (int i = 0; i < 2000; ++i) {
    s.access_events.push_back({"access-" + base::RandomHex(8),
                               "user" + std::to_string(i % 200) + "@acme.example",
                               "admin-" + std::to_string(i % 200), "administrator.login", "success",
                               "192.0.2.10", "", now});
  }
  return s;
}

// An HTTP server answering with the server value's whole handler over `store`, its clock fixed at
// `at` (inside every session's lifetime).
// `pause`: how long a failed sign-in's answer is held back (the server's own pause by default).
struct FrontDoor {
  FrontDoor(std::shared_ptr<identity::Store> store, base::Time at,
            std::optional<std::chrono::milliseconds> pause = std::nullopt)
      : server(Serve(std::move(store), at, pause)) {}
  // The server value's handler with its dispatch to the pools, as the start-up builds it.
  base::http::Server Serve(std::shared_ptr<identity::Store> store, base::Time at,
                           std::optional<std::chrono::milliseconds> pause) {
    api.Store = std::move(store);
    api.Now = std::make_shared<base::FakeClock>(at);
    api.Version = "bench";
    if (pause) api.FailedSignInPause = *pause;
    auto service = api.Serving();
    base::http::ServerOptions options;
    options.admit_body = std::move(service.admit_body);
    options.dispatch = std::move(service.dispatch);
    options.pools = std::move(service.pools);
    return base::http::Server(std::move(service.handler), options);
  }
  httpapi::Server api;
  base::http::Server server;
};

std::string Whoami(const std::string& token) {
  return "GET /api/session/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tarnwick_session=" +
         token + "\r\n\r\n";
}

std::string WhoamiWithKey() {
  return "GET /api/session/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kBenchKeyID) + "." + std::string(kBenchKeySecret) + "\r\n\r\n";
}

// A failed sign-in of an e-mail that no identity has.
std::string FailedSignIn() {
  const std::string body = R"({"email":"nobody@flood.example","password":"wrong wrong wrong"})";
  return "POST /api/session/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An administrative POST that changes nothing but its audit entry (the request it names does
// not exist), sent with the API key: its time is the wait for the audit entry.
std::string AuditedPost() {
  return "POST /api/admin/vendor-requests/no-such-request/remind HTTP/1.1\r\nHost: "
         "127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kBenchKeyID) + "." + std::string(kBenchKeySecret) +
         "\r\nContent-Length: 0\r\n\r\n";
}

// Resident memory of this process in MB.
double ResidentMB() {
  auto text = base::ReadFile("/proc/self/statm");
  if (!text) return 0;
  long pages = 0, resident = 0;
  if (std::sscanf(text->c_str(), "%ld %ld", &pages, &resident) != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Processor time used by this process so far (user and system, all threads), in seconds.
double ProcessCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  double seconds = 2;
  std::string dir;
  std::string part;  // "front-door": only the requests through the HTTP server
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--iterations") iterations = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--seconds") seconds = std::max(0.2, std::atof(argv[i + 1]));
    if (a == "--part") part = argv[i + 1];
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (dir.empty()) dir = "/var/tmp/identity-store-bench-" + base::RandomHex(6);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/vendor-state.json";
  const std::string plain = dir + "/plain.json";

  const base::Time now = base::Time::FromCivil(2026, 3, 1, 9, 0);
  std::vector<std::string> tokens;
  identity::State state = BuildState(now, tokens);

  auto opened = identity::Store::OpenStore(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto store = *opened;
  if (auto st = store->Replace(std::move(state)); !st) {
    std::fprintf(stderr, "replace: %s\n", st.error().text().c_str());
    return 1;
  }
  const std::string bytes = identity::EncodeState(*store->Snapshot());

  // Interleave the two so that any drift of the disk affects both alike.
  std::vector<double> auth, base_plain, base_replace, encode;
  if (!part.empty()) iterations = 1;
  for (int i = 0; i < iterations; ++i) {
    const std::string& token = tokens[(static_cast<size_t>(i) * 7919) % tokens.size()];
    auto t0 = Clock::now();
    auto who = store->AuthenticateSession(token, now.Add(std::chrono::seconds(i + 1)));
    auto t1 = Clock::now();
    if (!who) {
      std::fprintf(stderr, "authenticate: %s\n", who.error().text().c_str());
      return 1;
    }
    auth.push_back(Micros(t1 - t0));

    t0 = Clock::now();
    PlainWrite(plain, bytes);
    t1 = Clock::now();
    base_plain.push_back(Micros(t1 - t0));

    t0 = Clock::now();
    if (!base::ReplaceFileAtomic(plain, bytes, 0600)) return 1;
    t1 = Clock::now();
    base_replace.push_back(Micros(t1 - t0));

    t0 = Clock::now();
    std::string again = identity::EncodeState(*store->Snapshot());
    t1 = Clock::now();
    encode.push_back(Micros(t1 - t0));
  }

  // Snapshot: too quick to time one call, so time batches and take the median per call.
  std::vector<double> snap;
  constexpr int kBatch = 10000;
  size_t sink = 0;
  for (int b = 0; b < 200; ++b) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) sink += store->Snapshot()->sessions.size();
    auto t1 = Clock::now();
    snap.push_back(Micros(t1 - t0) * 1000.0 / kBatch);
  }

  // Concurrent session checks (what cookie-authenticated requests cost the store), from 1 and 16
  // threads for a bounded time each, and the same 16 beside 16 threads of failed sign-ins (each
  // charging an identity and writing an access event with an oversized e-mail).
  std::atomic<int64_t> tick{0};
  auto run_threads = [&](int checkers, int flooders, std::chrono::milliseconds span) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> checks{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < checkers; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); !stop.load(); i += 7919) {
          auto at = now.Add(std::chrono::seconds(iterations + 1) +
                            std::chrono::microseconds(tick.fetch_add(1)));
          if (store->AuthenticateSession(tokens[i % tokens.size()], at)) ++checks;
        }
      });
    const std::string long_email = std::string(64 * 1024, 'x') + "@example.com";
    for (int t = 0; t < flooders; ++t)
      threads.emplace_back([&] {
        while (!stop.load()) {
          auto at = now.Add(std::chrono::seconds(iterations + 1));
          base::Discard(store->RegisterLoginFailure("user1@acme.example", at, 1000000,
                                                    std::chrono::minutes(15)),
                        "the flood only charges the identity; its rate is what is measured");
          identity::AccessEvent e;
          e.id = "access-flood-" + std::to_string(tick.fetch_add(1));
          e.email = long_email;
          e.event = "administrator.login";
          e.outcome = "failed";
          e.at = at;
          store->RecordAccess(std::move(e));
          ++failures;
        }
      });
    auto start = Clock::now();
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return std::pair{checks.load() / secs, failures.load() / secs};
  };
  const auto span = std::chrono::milliseconds(!part.empty() ? 100 : 3000);
  [[maybe_unused]] auto [one, unused1] = run_threads(1, 0, span);
  [[maybe_unused]] auto [sixteen, unused2] = run_threads(16, 0, span);
  auto [flooded, flood_rate] = run_threads(16, 16, span);

  const double a = Median(auth), p = Median(base_plain), r = Median(base_replace);
  std::printf("identity store: %zu bytes, %zu sessions, %zu audit events, %zu access events\n",
              bytes.size(), store->Snapshot()->sessions.size(),
              store->Snapshot()->audit_events.size(), store->Snapshot()->access_events.size());
  std::printf("AuthenticateSession median:        %10.1f us (%d runs)\n", a, iterations);
  std::printf("baseline write+fsync median:       %10.1f us\n", p);
  std::printf("baseline ReplaceFileAtomic median: %10.1f us\n", r);
  std::printf("serialise state median:            %10.1f us\n", Median(encode));
  std::printf("ratio AuthenticateSession/baseline: %.2f (target <= 1.30)\n", a / p);
  std::printf("ratio against ReplaceFileAtomic:    %.2f\n", a / r);
  std::printf("Snapshot median:                   %10.1f ns per call (target < 1000 ns)\n",
              Median(snap));
  std::printf(
      "AuthenticateSession from 1 thread:   %10.0f per second (time of use written within a "
      "second)\n",
      one);
  std::printf("AuthenticateSession from 16 threads: %10.0f per second (target >= 1000)\n", sixteen);
  std::printf(
      "  with 16 threads of failed sign-ins beside: %.0f per second (%.0f failed sign-ins per "
      "second)\n",
      flooded, flood_rate);
  std::printf(
      "  one plain write+fsync of the file: %.0f us, so one writer alone could do %.0f "
      "per second\n",
      p, 1e6 / p);

  // Signed-in requests through the front door: this state against a fresh one.
  auto small = identity::Store::OpenStore(dir + "/fresh/vendor-state.json");
  if (!small) {
    std::fprintf(stderr, "open: %s\n", small.error().text().c_str());
    return 1;
  }
  identity::State little;
  little.organisations.push_back({.id = "org-1", .name = "Acme Ltd"});
  little.identities.push_back({.id = "admin-0",
                               .organisation_id = "org-1",
                               .email = "user0@acme.example",
                               .role = "organisation_admin",
                               .key_id = std::string(kBenchKeyID),
                               .key_sha256 = identity::HashAPIKey(kBenchKeySecret),
                               .enabled = true,
                               .created_at = now});
  const std::string fresh_token = base::RandomHex(32);
  little.sessions.push_back({identity::HashAPIKey(fresh_token), "admin-0", now,
                             now.Add(std::chrono::hours(8)), now, false});
  if (auto st = (*small)->Replace(std::move(little)); !st) return 1;
  const base::Time during = now.Add(std::chrono::hours(1));
  FrontDoor large_door(store, during), fresh_door(*small, during);
  // The same stores with failed sign-ins answered at once: what a sign-in itself costs.
  FrontDoor large_unpaused(store, during, std::chrono::milliseconds::zero()),
      fresh_unpaused(*small, during, std::chrono::milliseconds::zero());
  for (FrontDoor* d : {&large_door, &fresh_door, &large_unpaused, &fresh_unpaused}) {
    if (auto ls = d->server.Listen("127.0.0.1:0"); !ls) {
      std::fprintf(stderr, "listen: %s\n", ls.error().text().c_str());
      return 1;
    }
  }
  const std::string large_request = Whoami(tokens[tokens.size() / 2]);
  const std::string fresh_request = Whoami(fresh_token);
  std::printf(
      "\nsigned-in GET /api/session/whoami through the front door, %.1f s rounds, 3 rounds each "
      "alternating (fresh state: one identity, one session)\n",
      seconds);
  for (int conns : {1, 16}) {
    auto [large, fresh] = bench::AlternatingMedians(
        3, [&] { return bench::RunLoad(large_door.server.port(), conns, seconds, large_request); },
        [&] { return bench::RunLoad(fresh_door.server.port(), conns, seconds, fresh_request); });
    bench::PrintRow("fresh", conns, fresh);
    bench::PrintRow("large", conns, large);
    std::printf("  large state / fresh state: %.2f%s\n",
                fresh.rps > 0 ? large.rps / fresh.rps : 0.0,
                conns == 16 ? " (target: large >= 10000 req/s)" : "");
  }

  // Cookie against API key: the same caller and answer, on the large state.
  const std::string key_request = WhoamiWithKey();
  std::printf("\nsigned-in GET /api/session/whoami on the large state: cookie against API key\n");
  for (int conns : {1, 16}) {
    auto [cookie, key] = bench::AlternatingMedians(
        3, [&] { return bench::RunLoad(large_door.server.port(), conns, seconds, large_request); },
        [&] { return bench::RunLoad(large_door.server.port(), conns, seconds, key_request); });
    bench::PrintRow("API key", conns, key);
    bench::PrintRow("cookie", conns, cookie);
    std::printf("  cookie / API key: %.2f (target >= 0.90)\n",
                key.rps > 0 ? cookie.rps / key.rps : 0.0);
  }

  // A flood of failed sign-ins (16 connections, an unknown e-mail) beside signed-in GETs on the
  // large state from 1 and from 16 connections, against the same GETs alone, in alternating
  // rounds: first on the server as it is (each failed sign-in's answer held back), then with
  // failed sign-ins answered at once, where the flood takes what it can. The load generator
  // shares the machine with the server: with 16 GET connections the GETs alone take every core,
  // so whatever the flood costs comes out of theirs.
  const std::string flood_request = FailedSignIn();
  const double rss_before = ResidentMB();
  for (FrontDoor* door : {&large_door, &large_unpaused}) {
    const char* which = door == &large_door ? "failed sign-ins answered after the server's pause"
                                            : "failed sign-ins answered at once";
    for (int conns : {1, 16}) {
      std::vector<bench::Figures> alone, flooded_gets, floods;
      for (int round = 0; round < 3; ++round) {
        alone.push_back(bench::RunLoad(door->server.port(), conns, seconds, large_request));
        bench::Figures flood;
        std::thread flooder(
            [&] { flood = bench::RunLoad(door->server.port(), 16, seconds + 0.6, flood_request); });
        flooded_gets.push_back(bench::RunLoad(door->server.port(), conns, seconds, large_request));
        flooder.join();
        floods.push_back(flood);
      }
      const bench::Figures get_alone = bench::MedianRun(alone),
                           get_flooded = bench::MedianRun(flooded_gets),
                           sign_in_flood = bench::MedianRun(floods);
      std::printf(
          "\nsigned-in GETs beside a flood of failed sign-ins (%d + 16 connections, large state; "
          "%s)\n",
          conns, which);
      bench::PrintRow("GET alone", conns, get_alone);
      bench::PrintRow("GET flooded", conns, get_flooded);
      bench::PrintRow("failed sign-in", 16, sign_in_flood);
      std::printf("  GET during the flood / without: %.2f%s\n",
                  get_alone.rps > 0 ? get_flooded.rps / get_alone.rps : 0.0,
                  door == &large_door ? " (target >= 0.70)" : "");
      // What each failed sign-in costs the others, whatever rate the flood reaches: a flood whose
      // sign-ins are slow takes few of them, and one whose sign-ins are fast takes many. (Beside
      // a held-back flood the difference is within the rounds' spread, and says nothing.)
      if (door == &large_unpaused)
        std::printf(
            "  GETs lost per failed sign-in served: %.2f\n",
            sign_in_flood.rps > 0 ? (get_alone.rps - get_flooded.rps) / sign_in_flood.rps : 0.0);
    }
  }
  const double rss_after = ResidentMB();
  std::printf("  resident memory before the floods %.1f MB, after %.1f MB\n", rss_before,
              rss_after);

  // Failed sign-ins alone, answered at once: the large state (10,000 sessions) against the
  // fresh one.
  auto [fail_large, fail_fresh] = bench::AlternatingMedians(
      3, [&] { return bench::RunLoad(large_unpaused.server.port(), 16, seconds, flood_request); },
      [&] { return bench::RunLoad(fresh_unpaused.server.port(), 16, seconds, flood_request); });
  std::printf("\nfailed sign-ins answered at once, 16 connections: large state against fresh\n");
  bench::PrintRow("fresh", 16, fail_fresh);
  bench::PrintRow("large", 16, fail_large);
  std::printf("  large / fresh: %.2f (target >= 0.90)\n",
              fail_fresh.rps > 0 ? fail_large.rps / fail_fresh.rps : 0.0);

  // The processor time of one request of each kind, whole process (server and load generator
  // alike), each kind alone on the large state, failed sign-ins answered at once: what a failed
  // sign-in costs the machine beside what a signed-in GET costs, whatever rate either reaches.
  auto cpu_per_request = [&](const std::string& request) {
    const double before = ProcessCPUSeconds();
    const bench::Figures f = bench::RunLoad(large_unpaused.server.port(), 16, seconds, request);
    const double used = ProcessCPUSeconds() - before;
    // RunLoad counts the answers after its warm-up; its whole run is that and the warm-up.
    const double answered = f.rps * (seconds + 0.3);
    return answered > 0 ? used * 1e6 / answered : 0.0;
  };
  std::vector<double> get_cpu, fail_cpu;
  for (int round = 0; round < 3; ++round) {
    get_cpu.push_back(cpu_per_request(large_request));
    fail_cpu.push_back(cpu_per_request(flood_request));
  }
  std::printf(
      "\nprocessor time per request, 16 connections, large state (server and load generator)\n");
  std::printf(
      "  signed-in GET   %8.1f us\n  failed sign-in  %8.1f us\n  failed sign-in / GET: %.2f\n",
      Median(get_cpu), Median(fail_cpu),
      Median(get_cpu) > 0 ? Median(fail_cpu) / Median(get_cpu) : 0.0);

  // The wait of an administrative POST for its audit entry: large state against fresh, one
  // connection (each POST alone, as an administrator's click is).
  const std::string post_request = AuditedPost();
  auto [post_large, post_fresh] = bench::AlternatingMedians(
      3, [&] { return bench::RunLoad(large_door.server.port(), 1, seconds, post_request); },
      [&] { return bench::RunLoad(fresh_door.server.port(), 1, seconds, post_request); });
  std::printf(
      "\naudited POST (audit entry only), 1 connection: large state (%zu bytes) against fresh\n",
      bytes.size());
  bench::PrintRow("fresh", 1, post_fresh);
  bench::PrintRow("large", 1, post_large);
  std::printf("  large / fresh p50: %.2f\n",
              post_fresh.p50_us > 0 ? post_large.p50_us / post_fresh.p50_us : 0.0);

  for (FrontDoor* d : {&large_door, &fresh_door, &large_unpaused, &fresh_unpaused})
    d->server.Stop();

  if (sink == 0) std::printf("\n");
  std::filesystem::remove_all(dir);
  return 0;
}
