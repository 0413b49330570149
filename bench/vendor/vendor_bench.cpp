// Vendor hand-off benchmarks, each beside a baseline measured in the same run:
//  (a) 100 CSR submissions through the server's handler (identity middleware with its audit
//      record, CSR parse, policy, rate limit, stored request), all within the rate limits,
//      beside 100 plain identity-store updates of the same state (one write and flush each);
//  (b) one request through the vendor worker (claim, progress reports, completion, each a store
//      write) beside the bare engine issuance of the same CSR, both with the instant test
//      connector: the difference is the worker's own cost per request.
// The identity state holds 200 earlier requests and a full audit log, as a live installation
// would. Usage: vendor_bench [directory] (default /var/tmp; /dev/shm shows the cost without a
// disk flush).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/engine/engine.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/handoff/worker.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace tw = tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

tw::identity::State BuildState(tw::base::Time now) {
  tw::identity::State s;
  s.organisations.push_back(
      {.id = "org-1", .name = "Acme Ltd", .country = "GB", .master_domains = {"example.com"}});
  s.vendors.push_back({.id = "vendor-1", .name = "Installer", .enabled = true});
  s.assignments.push_back({.id = "assignment-1",
                           .organisation_id = "org-1",
                           .vendor_id = "vendor-1",
                           .allowed_cidrs = {"127.0.0.0/8"},
                           .enabled = true});
  s.policies.push_back({.id = "policy-1",
                        .assignment_id = "assignment-1",
                        .allowed_domains = {"example.com"},
                        .approval_mode = "automatic",
                        .maximum_requests = 1000,
                        .rate_window_seconds = 600,
                        .allow_generated_private_key = true,
                        .provider = "bench"});
  tw::identity::Identity v;
  v.id = "ident-vendor";
  v.vendor_id = "vendor-1";
  v.organisation_id = "org-1";
  v.email = "tech@installer.test";
  v.role = "vendor";
  v.key_id = "kvendor";
  v.key_sha256 = tw::identity::HashAPIKey("vendor-secret");
  v.enabled = true;
  s.identities.push_back(v);
  for (int i = 0; i < 200; ++i) {
    tw::identity::RequestRecord r;
    r.id = tw::identity::newStoreID("vreq", now.Add(std::chrono::seconds(-1000 + i)));
    r.identity_id = v.id;
    r.organisation_id = "org-1";
    r.vendor_id = "vendor-1";
    r.common_name = "host" + std::to_string(i) + ".example.com";
    r.sans = {r.common_name};
    r.status = "succeeded";
    r.decision_code = "allowed";
    r.created_at = now;
    r.provider = "bench";
    r.renewal_before_days = 30;
    r.progress = 100;
    r.certificate_path = "/var/lib/tarnwick/artifacts/" + r.common_name + "/certificate.pem";
    s.requests.push_back(std::move(r));
  }
  for (int i = 0; i < 5000; ++i) {
    tw::identity::AuditEvent e;
    e.id = tw::identity::newStoreID("audit", now.Add(std::chrono::microseconds(i)));
    e.organisation_id = "org-1";
    e.type = "api.post";
    e.resource = "/api/vendor/requests";
    e.at = now;
    s.audit_events.push_back(std::move(e));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(argc > 1 ? argv[1] : "/var/tmp") + "/tw-vendor-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const tw::base::Time start = tw::base::Time::Now();

  auto store = tw::identity::Store::OpenStore(dir + "/identity-state.json");
  if (!store || !(*store)->Replace(BuildState(start))) return 1;

  auto key = tw::testca::NewRSAKey(2048);
  const std::string csr = tw::testca::MakeCSR(key.get(), "portal.example.com",
                                              {"portal.example.com", "www.example.com"});

  // (a) submissions through the handler, alternating with plain store updates.
  tw::httpapi::Server srv;
  srv.Store = *store;
  srv.VendorEnabled = true;
  srv.ArtifactRoot = dir + "/artifacts";
  auto handler = srv.Handler();
  const std::string body = tw::base::json::Serialize(boost::json::object{
      {"assignment_id", "assignment-1"}, {"csr", csr}, {"generate_private_key", false}});
  std::vector<double> submit_ms, update_ms;
  for (int i = 0; i < 100; ++i) {
    tw::base::http::Headers h;
    h.Add("Authorization", "Bearer kvendor.vendor-secret");
    h.Add("Content-Type", "application/json");
    tw::base::http::Request req("POST", "/api/vendor/requests", std::move(h), body);
    req.SetRemote("127.0.0.1", 40000);
    tw::base::http::Response resp;
    auto t = Clock::now();
    handler(req, resp);
    submit_ms.push_back(MsSince(t));
    if (resp.status != 202) {
      std::fprintf(stderr, "submission %d: %d %s\n", i, resp.status, resp.body.c_str());
      return 1;
    }
    t = Clock::now();
    auto st = (*store)->Update([i](tw::identity::State& s) -> tw::base::Status {
      s.organisations[0].locality = "Leeds " + std::to_string(i);
      return {};
    });
    update_ms.push_back(MsSince(t));
    if (!st) return 1;
  }
  // The submissions just made are queued; they are the worker's work below.
  std::printf("vendor submissions, 100 within the rate limits, state in %s:\n", dir.c_str());
  std::printf("  submission (handler)         median %8.3f ms\n", Median(submit_ms));
  std::printf("  plain identity-store update  median %8.3f ms\n", Median(update_ms));
  std::printf("  ratio                        %8.2f\n", Median(submit_ms) / Median(update_ms));

  // (b) the worker against the bare engine, alternating.
  auto conn = std::make_shared<tw::testca::TestConnector>("bench");
  tw::engine::Engine engine;
  engine.Providers = {{"bench", conn}};
  engine.Artifacts.Root = dir + "/artifacts";
  tw::handoff::Worker worker{.Store = *store,
                            .Issuer = std::make_shared<tw::handoff::EngineIssuer>(engine)};
  tw::model::IssueRequest bare{.job_id = "job-bench",
                               .common_name = "portal.example.com",
                               .sans = {"portal.example.com", "www.example.com"},
                               .provider = "bench",
                               .renewal_before_days = 30,
                               .csr_pem = csr};
  std::vector<double> worker_ms, engine_ms;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    auto out = worker.RunOne(tw::base::Context());
    worker_ms.push_back(MsSince(t));
    if (!out.claimed || out.error) {
      std::fprintf(stderr, "worker: %s\n", out.error ? out.error->text().c_str() : "no claim");
      return 1;
    }
    t = Clock::now();
    auto r = engine.IssueWithProgress(tw::base::Context(), bare, [](tw::model::Progress) {});
    engine_ms.push_back(MsSince(t));
    if (!r) return 1;
  }
  const double w = Median(worker_ms), e = Median(engine_ms);
  std::printf("one request through the worker (instant test connector), 50 runs:\n");
  std::printf("  worker RunOne                median %8.3f ms\n", w);
  std::printf("  bare engine issuance         median %8.3f ms\n", e);
  std::printf(
      "  worker overhead per request  median %8.3f ms (claim, 7 progress reports,\n"
      "                               completion: 9 state writes)\n",
      w - e);

  std::filesystem::remove_all(dir);
  return 0;
}
