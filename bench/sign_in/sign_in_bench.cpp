// Password sign-in: sign-ins per second on one core and the latency percentiles of 8 concurrent
// clients, each next to the bare PBKDF2 derivation measured in the same run. A sign-in is the
// whole handler of POST /api/session/login, in-process (no sockets): the lock check, the
// derivation, clearing the failure count, the new session, the sign-in time and the access
// event, the last four each a durable rewrite of the identity state file.
//
// The state holds 200 staff identities and 2,000 access events. Run with --iterations N
// (default 64) and --dir D (default: a fresh directory under /var/tmp).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/base/ids.h"
#include "src/httpapi/server.h"
#include "src/identity/password.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPassword[] = "benchmark password 0123456789";
constexpr int kClients = 8;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void Unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs `fn(i)` `n` times on each of `clients` threads; returns every call's latency (ms) and the
// wall time of the whole run.
template <class F>
std::pair<std::vector<double>, double> Concurrent(int clients, int n, F fn) {
  std::vector<std::vector<double>> lat(clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        fn(c * n + i);
        lat[c].push_back(Millis(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  double wall = Millis(Clock::now() - start);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {all, wall};
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 64;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--iterations") iterations = std::max(8, std::atoi(argv[i + 1]));
    if (a == "--dir") dir = argv[i + 1];
  }
  if (dir.empty()) dir = "/var/tmp/sign-in-bench-" + base::RandomHex(4);
  std::filesystem::create_directories(dir);

  auto store = identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().text().c_str());
    return 1;
  }
  const identity::StoredPassword stored = identity::newStoredPassword(kPassword);
  const base::Time now = base::Time::Now();
  auto st = (*store)->Update([&](identity::State& s) -> base::Status {
    s.organisations.push_back({"org-1", "Acme Ltd", "", "", "", "GB", {}});
    for (int i = 0; i < 200; ++i) {
      identity::Identity who;
      who.id = "admin-" + std::to_string(i);
      who.organisation_id = "org-1";
      who.email = "user" + std::to_string(i) + "@example.com";
      who.role = "operator";
      who.enabled = true;
      who.password_salt = stored.salt;
      who.password_hash = stored.hash;
      who.created_at = now;
      s.identities.push_back(who);
    }
    for (int i = 0; i < 2000; ++i)
      s.access_events.push_back({identity::newStoreID("access", now.Add(std::chrono::seconds(i))),
                                 "user@example.com", "admin-1", "administrator.login", "success",
                                 "127.0.0.1", "", now});
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "seed: %s\n", st.error().text().c_str());
    return 1;
  }

  httpapi::Server srv;
  srv.Store = *store;
  srv.ConfigPath = dir + "/config.json";
  srv.SecretsDir = dir + "/secrets";
  auto handler = srv.Handler();
  auto signIn = [&](int i) {
    const std::string body = "{\"email\":\"user" + std::to_string(i % 200) +
                             "@example.com\",\"password\":\"" + kPassword + "\"}";
    base::http::Headers h;
    h.Add("Content-Type", "application/json");
    base::http::Request req("POST", "/api/session/login", std::move(h), body);
    req.SetRemote("127.0.0.1", 40000);
    base::http::Response resp;
    handler(req, resp);
    if (resp.status != 200) {
      std::fprintf(stderr, "sign-in answered %d: %s\n", resp.status, resp.body.c_str());
      std::abort();
    }
  };
  auto salt = base::RandomBytes(16);
  auto derive = [&](int) {
    [[maybe_unused]] volatile char sink = identity::passwordHash(kPassword, salt)[0];
  };

  // One core, one client.
  PinToOneCore();
  signIn(0);  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) derive(i);
  double derive_ms = Millis(Clock::now() - t0);
  t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) signIn(i);
  double signin_ms = Millis(Clock::now() - t0);
  Unpin();

  // Eight concurrent clients.
  const int per_client = std::max(1, iterations / kClients);
  auto [derive_lat, derive_wall] = Concurrent(kClients, per_client, derive);
  auto [signin_lat, signin_wall] = Concurrent(kClients, per_client, signIn);
  const int total = per_client * kClients;

  std::printf("sign_in benchmark: %d iterations, %u cores, state file in %s\n", iterations,
              std::thread::hardware_concurrency(), dir.c_str());
  std::printf("one core   bare PBKDF2 derivation : %8.2f /s  (%7.2f ms each)\n",
              iterations * 1000.0 / derive_ms, derive_ms / iterations);
  std::printf(
      "one core   password sign-in       : %8.2f /s  (%7.2f ms each, %+.2f ms over the "
      "derivation)\n",
      iterations * 1000.0 / signin_ms, signin_ms / iterations,
      (signin_ms - derive_ms) / iterations);
  std::printf("%d clients bare PBKDF2 derivation : %8.2f /s  p50 %7.2f ms  p99 %7.2f ms\n",
              kClients, total * 1000.0 / derive_wall, Percentile(derive_lat, 0.5),
              Percentile(derive_lat, 0.99));
  std::printf("%d clients password sign-in       : %8.2f /s  p50 %7.2f ms  p99 %7.2f ms\n",
              kClients, total * 1000.0 / signin_wall, Percentile(signin_lat, 0.5),
              Percentile(signin_lat, 0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
