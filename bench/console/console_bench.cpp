// The console's certificates view in a real browser at 1,000 and 10,000 certificates: the server's
// whole front door in this process (route table, identity middleware, the console page, the
// certificate list with its policy evaluation), and Debian's Chromium driven by
// bench/console/certificates_view.mjs, which signs in, opens the view and types a search. Printed
// per estate size, in the same run: the API's own answer time (the handler in this process, and
// the same request as the page saw it), the first render of the view after its answers arrived,
// keystroke to next frame, last keystroke to the filtered table, and the longest main-thread task.
//
// Usage: bench_console [--rounds=N] [--query=TEXT]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/estate.h"
#include "src/base/context.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/ca/provider.h"
#include "src/httpapi/server.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/model/records.h"
#include "src/targets/store.h"

namespace {

using namespace tarnwick;  // NOLINT
namespace json = base::json;
using Clock = std::chrono::steady_clock;

constexpr int kPolicies = 20;
constexpr char kEmail[] = "bench@example.com";
constexpr char kPassword[] = "a benchmark password of some length";

void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// A connector that offers revocation, so that every row carries the revocation controls as it
// would with a real authority; the benchmark never calls it.
class RevokingProvider final : public ca::Provider, public ca::Revoker {
 public:
  base::Result<std::string> Download(const base::Context&, const std::string&) override {
    return base::Error("not used");
  }
  std::string Name() const override { return "sectigo"; }
  base::Result<std::string> Request(const base::Context&, const ca::Request&) override {
    return base::Error("not used");
  }
  base::Result<std::string> Status(const base::Context&, const std::string&) override {
    return base::Error("not used");
  }
  base::Status Revoke(const base::Context&, const ca::RevocationRequest&) override { return {}; }
};

// The benchmarks' classified estate, with five-digit numbers in the common names
// ("host00042.corp.example.com", so that "host09" matches none of 1,000 and a tenth of 10,000),
// some failed certificates and some failed live checks, so that the table shows every kind of
// cell.
model::Certificate Cert(size_t i) {
  model::Certificate c = bench::EstateCertificate(i);
  char cn[64];
  std::snprintf(cn, sizeof cn, "host%05zu.corp.example.com", i);
  c.common_name = cn;
  c.sans[0] = cn;
  if (i % 11 == 0) c.status = "error";
  if (i % 13 == 0) {
    c.verification_status = "failed";
    c.verification_message = "the live endpoint serves another certificate";
  }
  return c;
}

// The figure `key` of the scenario's "BENCH {json}" line, NaN when absent.
double Figure(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return std::nan("");
  return it->value().to_number<double>();
}

}  // namespace

int main(int argc, char** argv) {
  std::string rounds = "3";
  std::string query = "host09";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = a.substr(9);
    if (a.rfind("--query=", 0) == 0) query = a.substr(8);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string script =
      std::string(TARNWICK_SOURCE_DIR) + "/bench/console/certificates_view.mjs";
  if (!std::filesystem::exists(std::string(TARNWICK_SOURCE_DIR) +
                               "/tests/e2e/node_modules/playwright-core/package.json"))
    Die("playwright-core", "tests/e2e/node_modules is missing: run scripts/deps");

  char tmpl[] = "/tmp/tw-bench-console-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto store = identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store) Die("identity store", store.error().text());
  const auto stored = identity::newStoredPassword(kPassword);
  auto seed = [&](identity::State& s) {
    s.organisations.push_back({.id = "org-1", .name = "Example Ltd"});
    s.identities.push_back({.id = "ident-bench",
                            .organisation_id = "org-1",
                            .email = kEmail,
                            .role = "organisation_admin",
                            .key_id = "kbench",
                            .key_sha256 = identity::HashAPIKey("secret"),
                            .enabled = true,
                            .password_salt = stored.salt,
                            .password_hash = stored.hash});
    return base::Status{};
  };
  base::Discard((*store)->Update(seed),
                "a seed that did not take fails the browser scenario's sign-in");
  {
    std::string key(32, '\x2a');
    if (auto st = base::WriteFileInPlace(dir + "/targets.key", key, 0600); !st)
      Die("targets key", st.error().text());
  }
  auto targets =
      targets::Store::Open(dir + "/targets.json", dir + "/targets.key", dir + "/ansible");
  if (!targets) Die("target store", targets.error().text());

  std::printf(
      "console certificates view, Chromium headless at 1440x900, %d estate policies, "
      "typing \"%s\" one key per 250 ms, median of %s rounds\n",
      kPolicies, query.c_str(), rounds.c_str());
  std::printf("%8s %12s %12s %12s %16s %12s %12s %12s\n", "certs", "API here", "API in page",
              "1st render", "key->frame p50/max", "key->rows", "task open", "task typing");
  for (size_t certs : {size_t{1000}, size_t{10000}}) {
    const std::string state = dir + "/control-state-" + std::to_string(certs) + ".json";
    bench::ControlState()
        .Certificates(certs, Cert)
        .Policies(kPolicies, bench::EstatePolicy)
        .Write(state);
    httpapi::Server api = bench::EstateServer(state, *store);
    api.Targets = *targets;
    api.Providers["sectigo"] = std::make_shared<RevokingProvider>();
    const base::http::Handler handler = api.Handler();

    // The baseline: the list answered by the handler in this process, no network, no browser.
    std::vector<double> answer_ms;
    for (int r = 0; r < 7; ++r) {
      base::http::Headers headers;
      headers.Add("Authorization", "Bearer kbench.secret");
      base::http::Request req("GET", "/api/admin/certificates", headers);
      req.SetRemote("127.0.0.1", 1);
      base::http::Response resp;
      auto t0 = Clock::now();
      handler(req, resp);
      answer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    base::http::Server server(handler);
    if (auto st = server.Listen("127.0.0.1:0"); !st) Die("listen", st.error().text());
    base::ProcessOptions o;
    o.argv = {"node", script};
    o.env_add = {"TARNWICK_URL=http://127.0.0.1:" + std::to_string(server.port()),
                 std::string("TARNWICK_ADMIN_EMAIL=") + kEmail,
                 std::string("TARNWICK_PASSWORD=") + kPassword, "TARNWICK_BENCH_ROUNDS=" + rounds,
                 "TARNWICK_BENCH_QUERY=" + query};
    o.combine_output = true;
    auto run =
        base::RunProcess(base::Context::Background().WithTimeout(std::chrono::minutes(20)), o);
    server.Stop();
    if (!run) Die("node", run.error().text());
    if (!run->success()) Die("browser scenario (" + run->ExitText() + ")", run->stdout_text);
    const std::string& out = run->stdout_text;
    auto at = out.rfind("BENCH ");
    if (at == std::string::npos) Die("browser scenario", "no figures in its output:\n" + out);
    auto line = out.substr(at + 6, out.find('\n', at) - at - 6);
    auto figures = json::Parse(line);
    if (!figures || !figures->is_object()) Die("browser scenario", "unreadable figures: " + line);
    const auto& f = figures->as_object();
    std::printf("%8zu %9.1f ms %9.1f ms %9.1f ms %7.1f/%6.1f ms %9.1f ms %9.1f ms %9.1f ms\n",
                certs, bench::MedianMs(answer_ms), Figure(f, "api_ms"), Figure(f, "render_ms"),
                Figure(f, "key_frame_ms"), Figure(f, "key_frame_max_ms"), Figure(f, "result_ms"),
                Figure(f, "open_task_ms"), Figure(f, "typing_task_ms"));
    // Each round as the scenario logged it; the first one draws the view in a fresh page.
    for (size_t from = 0, to; (to = out.find('\n', from)) != std::string::npos; from = to + 1) {
      const auto row = out.substr(from, to - from);
      if (auto r = row.find("] round "); r != std::string::npos)
        std::printf("%8s %s\n", "", row.substr(r + 2).c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
