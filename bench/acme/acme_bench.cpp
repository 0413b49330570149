// Sequential one-name issuances against a local Pebble (PEBBLE_VA_NOSLEEP=1), with a fresh key
// and CSR per certificate and with one CSR reused. Prints the median wall time per certificate,
// the HTTP exchanges per issuance and the share of the time spent pausing between polls, next to
// a baseline: the mean round trip of a plain directory GET in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "src/base/ids.h"
#include "src/ca/acme/client.h"
#include "tests/e2e/acme/pebble.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  fs::path dir = fs::temp_directory_path() / ("acme-bench-" + base::RandomHex(4));
  std::string challenge_file = (dir / "acme-http01.json").string();
  auto responder = e2e::ChallengeResponder::Start(challenge_file);
  if (!responder) return std::fprintf(stderr, "%s\n", responder.error().text().c_str()), 1;
  e2e::PebbleOptions po;
  po.http_port = (*responder)->port();
  po.reject_nonces = false;  // steady figures; the retries are counted anyway
  po.authz_reuse = 0;        // every certificate goes through a real HTTP-01 validation
  auto pebble = e2e::Pebble::Start(po);
  if (!pebble) return std::fprintf(stderr, "%s\n", pebble.error().text().c_str()), 1;

  auto http = (*pebble)->client(std::chrono::seconds(30));
  base::Context ctx;
  // Baseline: plain directory GETs.
  constexpr int kBaseline = 50;
  auto b0 = Clock::now();
  for (int i = 0; i < kBaseline; ++i)
    base::Discard(http->Get(ctx, (*pebble)->directory_url()),
                  "the baseline times the round trip; the directory is not read");
  double rtt = ms(Clock::now() - b0) / kBaseline;

  ca::acme::Config cfg;
  cfg.Name = "bench";
  cfg.DirectoryURL = (*pebble)->directory_url();
  cfg.Email = "bench@example.test";
  cfg.AccountKeyFile = (dir / "account.pem").string();
  cfg.StateDir = (dir / "state").string();
  cfg.ChallengeFile = challenge_file;
  auto client = ca::acme::New(cfg, http);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().text().c_str()), 1;
  auto& c = **client;

  std::printf("ACME issuance against local Pebble (PEBBLE_VA_NOSLEEP=1), %d certificates each\n",
              rounds);
  std::printf("baseline: directory GET round trip %.2f ms\n", rtt);
  for (bool keygen : {true, false}) {
    auto reused = e2e::MakeCSR("bench.example.test", {"bench.example.test"});
    std::vector<double> times;
    auto before = c.counters();
    double total = 0;
    int paused = 0;
    for (int i = 0; i < rounds; ++i) {
      auto pre = c.counters();
      std::string name = "bench" + std::to_string(i) + (keygen ? "k" : "r") + ".example.test";
      auto t0 = Clock::now();
      std::string csr = keygen ? *e2e::MakeCSR(name, {name}) : *reused;
      std::string cn = keygen ? name : "bench.example.test";
      auto id = c.Request(ctx, {csr, "", cn, {}});
      double t = ms(Clock::now() - t0);
      if (!id) return std::fprintf(stderr, "issuance failed: %s\n", id.error().text().c_str()), 1;
      times.push_back(t);
      total += t;
      if (c.counters().poll_wait > pre.poll_wait) ++paused;
    }
    auto after = c.counters();
    double exchanges = double(after.exchanges - before.exchanges) / rounds;
    double poll_ms = ms(after.poll_wait - before.poll_wait);
    std::printf(
        "%-22s median %7.1f ms/cert (mean %7.1f), %4.1f HTTP exchanges/issuance (= %.0f ms at "
        "baseline), poll pauses %4.1f%% of all time (%d of %d issuances paused), badNonce "
        "retries %llu\n",
        keygen ? "with key generation:" : "reused CSR:", median(times), total / rounds, exchanges,
        exchanges * rtt, 100.0 * poll_ms / total, paused, rounds,
        (unsigned long long)(after.bad_nonce_retries - before.bad_nonce_retries));
  }
  pebble->reset();
  responder->reset();
  fs::remove_all(dir);
  return 0;
}
