// GET /api/admin/certificates over keep-alive on loopback, for one organisation holding 1,000
// and 10,000 certificates under 20 enabled estate policies, at 1 and 16 connections, through the
// whole front door (security headers, router, identity middleware with an API key, the handler
// with its policy evaluation and facets, the JSON answer). Beside it, in the same run: the time
// to read and decode the control state file that holds the same certificates once, that is the
// work a request would cost if the state were read afresh for it.
//
// Usage: bench_certificate_list [--seconds=N]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/loadgen.h"
#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/control/service.h"
#include "src/httpapi/server.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"
#include "src/vendor/store.h"

namespace {

using namespace tarnwick;  // NOLINT
using namespace tarnwick::bench;
namespace json = base::json;

constexpr int kPolicies = 20;
constexpr int kDecodeRounds = 9;

void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// The control state file in the repository's own layout, written in one go.
void WriteState(const std::string& path, size_t certs) {
  bench::ControlState()
      .Certificates(certs, EstateCertificate)
      .Policies(kPolicies, EstatePolicy)
      .Write(path);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/tw-bench-certlist-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto store = vendor::Store::OpenStore(dir + "/identity-state.json");
  if (!store) Die("identity store", store.error().text());
  (void)(*store)->Update([](vendor::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example Ltd"});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = "bench@example.com",
                            .role = "read_only",
                            .key_id = "kbench",
                            .key_sha256 = vendor::HashAPIKey("secret"),
                            .enabled = true});
    return base::Status{};
  });
  const std::string request =
      "GET /api/admin/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer kbench.secret\r\n\r\n";

  std::printf("GET /api/admin/certificates, %d estate policies, keep-alive, loopback, %.1f s per "
              "point, %u cores\n",
              kPolicies, seconds, std::thread::hardware_concurrency());
  for (size_t certs : {size_t{1000}, size_t{10000}}) {
    const std::string state = dir + "/control-state-" + std::to_string(certs) + ".json";
    WriteState(state, certs);
    const auto size = std::filesystem::file_size(state);

    // The baseline: open the state file, that is read it and decode every record, once.
    std::vector<double> decode_ms;
    for (int r = 0; r < kDecodeRounds; ++r) {
      auto t0 = Clock::now();
      auto repo = repository::jsonfile::Repository::Open(state);
      decode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!repo) Die("open " + state, repo.error().text());
    }

    httpapi::Server api = bench::EstateServer(state, *store);
    const http::Handler handler = api.Handler();
    // One answer in process: it must be the list, and its size is printed with the figures.
    http::Headers headers;
    headers.Add("Authorization", "Bearer kbench.secret");
    http::Request probe("GET", "/api/admin/certificates", headers);
    probe.SetRemote("127.0.0.1", 1);
    http::Response answer;
    handler(probe, answer);
    if (answer.status != 200) Die("GET /api/admin/certificates", answer.body);
    http::Server server(handler);
    if (auto st = server.Listen("127.0.0.1:0"); !st) Die("listen", st.error().text());

    std::printf("\n%zu certificates (state file %.1f MB, answer %.1f MB)\n", certs, size / 1e6,
                answer.body.size() / 1e6);
    std::printf("read and decode the state file once: %.2f ms (median of %d)\n",
                MedianMs(decode_ms), kDecodeRounds);
    for (int conns : {1, 16}) {
      Figures f = RunLoad(server.port(), conns, seconds, request);
      PrintRow("list", conns, f);
      std::printf("          p50 / decode %.2f   p99 / decode %.2f\n",
                  f.p50_us / 1000 / MedianMs(decode_ms), f.p99_us / 1000 / MedianMs(decode_ms));
    }
    server.Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
