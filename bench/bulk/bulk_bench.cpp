// Cost of a bulk renewal next to the cost of the repository write it is made of.
//
// On an estate of 10,000 certificates of one organisation (in one control state file, with three
// estate policies), it times the bulk endpoint's handler previewing and then executing a renewal
// and a classification of 100 and of 1,000 of them (picked by tag), and, in the same run and on
// the same state, the median time of one repository write (saving one certificate, which
// rewrites the whole file). That one write is the floor of this design: an execution queues one
// job per certificate (a job, the certificate's pointer to it and a journal entry) or changes
// each certificate (and a journal entry), kept apart from the shared state until the one commit,
// and all of it can at best be one rewrite of the file. Beside each execution it prints how many
// single writes its time is worth and how many times it rewrote the file.
//
// Then one certificate action on its own (the POSTs of the certificate actions: classification,
// ownership, renewal), on estates of 10,000 and 50,000 certificates with a full journal, each
// beside one plain durable rewrite of the same file (its bytes written to a temporary file,
// flushed, renamed over it, the directory flushed), taken in turn so that both see the same
// load, with the number of rewrites of the state file that the action made.
//
// Usage: bench_bulk [directory]   (default: a new directory under /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/control/service.h"
#include "src/httpapi/bulk.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/server.h"
#include "src/repository/jsonfile/repository.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace json = base::json;

constexpr size_t kEstate = 10000;
constexpr const char* kOrg = "org-a";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

model::Certificate Cert(size_t i) {
  model::Certificate c;
  c.id = "cert-" + std::to_string(1000000000 + i) + "00000000000000";
  c.owner_id = kOrg;
  c.common_name = "host" + std::to_string(i) + ".internal.example.com";
  c.sans = {c.common_name, "www.example.com"};
  c.provider = "sectigo";
  c.deployment_owner = "tarnwick";
  c.groups = {"web", "edge"};
  c.tags = {"pci"};
  if (i < 100) c.tags.push_back("first-100");
  if (i < 1000) c.tags.push_back("first-1000");
  c.metadata = {{"env", "prod"}, {"team", "platform"}};
  c.renewal_before_days = 30;
  c.renewal_mode = "automatic";
  c.status = "active";
  c.expires_at = base::Time::FromUnix(1800000000 + static_cast<int64_t>(i));
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.id + "/cert.pem";
  c.created_at = base::Time::FromUnix(1690000000);
  c.updated_at = base::Time::FromUnix(1700000000);
  return c;
}

void WriteState(const std::string& path, size_t certificates = kEstate, size_t events = 0) {
  bench::ControlState()
      .Certificates(certificates, Cert)
      .Events(events,
              [](size_t i) {
                model::Event e;
                e.id = "evt-" + std::to_string(1000000000 + i) + "00000000000000";
                e.owner_id = kOrg;
                e.type = "certificate.classification.changed";
                e.certificate_id = "cert-" + std::to_string(1000000000 + i) + "00000000000000";
                e.at = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i));
                e.data["actor"] = "operator@example.com";
                e.data["groups"] = boost::json::array{"web", "edge"};
                return e;
              })
      .Policies(3,
                [](size_t i) {
                  model::EstatePolicy p;
                  p.id = "policy-" + std::to_string(i);
                  p.owner_id = kOrg;
                  p.name = "Policy " + std::to_string(i);
                  p.enabled = true;
                  p.match_groups = {"web"};
                  p.allowed_providers = {"sectigo"};
                  p.min_renewal_before_days = 14;
                  return p;
                })
      .Write(path);
}

// One call of the handler; the answer's "eligible" count, checked against `want`.
double Bulk(const httpapi::Server& s, const identity::Identity& who, const std::string& operation,
            const std::string& mode, size_t want) {
  std::string body = R"({"mode":")" + mode + R"(","operation":")" + operation +
                     R"(","selector":{"tags":["first-)" + std::to_string(want) + "\"]}";
  // The classification keeps the certificates' tags (those of the first 100 are also those of
  // the first 1,000), so that a later selection finds the same ones again.
  if (operation == "classify")
    body += R"(,"groups":["web","bulk-)" + std::to_string(want) + R"("],"tags":["pci")" +
            (want <= 100 ? R"(,"first-100")" : "") + R"(,"first-1000"])";
  body += "}";
  base::http::Headers h;
  h.Add("Content-Type", "application/json");
  base::http::Request req("POST", "/api/admin/bulk-certificates", std::move(h), body);
  base::http::Response resp;
  auto t0 = Clock::now();
  httpapi::bulkCertificates(s, req, resp, who);
  double ms = Ms(Clock::now() - t0);
  auto answer = json::Parse(resp.body);
  if (resp.status != 200 || !answer ||
      answer->at("eligible").as_int64() != static_cast<int64_t>(want))
    Die(mode, resp.body.substr(0, 300));
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One certificate action through the handler, checked for its status.
double Action(const httpapi::Server& s, const identity::Identity& who, const std::string& id,
              const std::string& action, const std::string& body, int want) {
  base::http::Headers h;
  h.Add("Content-Type", "application/json");
  base::http::Request req("POST", "/api/admin/certificates/" + id + "/" + action, std::move(h),
                          body);
  base::http::Response resp;
  auto t0 = Clock::now();
  httpapi::certificateAction(s, req, resp, who);
  double ms = Ms(Clock::now() - t0);
  if (resp.status != want) Die(action, resp.body.substr(0, 300));
  return ms;
}

// The same bytes as the state file replaced durably, the way any careful writer does it.
double PlainRewrite(const std::string& path, const std::string& bytes) {
  auto t0 = Clock::now();
  if (auto st = base::ReplaceFileAtomic(path, bytes, 0600); !st) Die("rewrite", st.error().text());
  return Ms(Clock::now() - t0);
}

void SingleActions(const std::string& dir, const identity::Identity& who) {
  std::printf("\none certificate action, beside one plain durable rewrite of the same file\n");
  std::printf("%-13s %-15s %12s %14s %8s %10s\n", "certificates", "action", "action ms",
              "plain rewrite", "ratio", "rewrites");
  for (size_t n : {size_t{10000}, size_t{50000}}) {
    const std::string state = dir + "/actions-" + std::to_string(n) + ".json";
    WriteState(state, n, model::kMaxEvents);
    auto repo = repository::jsonfile::Repository::Open(state);
    if (!repo) Die("open", repo.error().text());
    auto service = std::make_shared<control::Service>();
    service->Repository = *repo;
    httpapi::Server s;
    s.Control = service;
    s.ControlRepository = *repo;
    const std::string plain = dir + "/plain-" + std::to_string(n) + ".json";
    struct Kind {
      const char* action;
      std::function<std::string(int)> body;
      int status;
    };
    const Kind kinds[] = {
        {"classification",
         [](int i) {
           return R"({"groups":["web","edge"],"tags":["pci","round-)" + std::to_string(i) +
                  R"("]})";
         },
         200},
        {"ownership",
         [](int i) {
           return std::string(R"({"deployment_owner":")") +
                  (i % 2 ? "tarnwick" : "internal_staff") + R"("})";
         },
         200},
        {"renew", [](int) { return std::string(); }, 202},
    };
    constexpr int kRounds = 15;
    for (const Kind& k : kinds) {
      std::vector<double> action, rewrite;
      int64_t rewrites = 0;
      for (int i = 0; i < kRounds; ++i) {
        // The file as it stands, so that the plain rewrite writes as many bytes.
        if (auto st = (*repo)->Flush({}); !st) Die("flush", st.error().text());
        const std::string bytes = (*repo)->EncodeState();
        const int64_t before = (*repo)->rewrites();
        action.push_back(
            Action(s, who, Cert(static_cast<size_t>(i) * 7).id, k.action, k.body(i), k.status));
        rewrites += (*repo)->rewrites() - before;
        rewrite.push_back(PlainRewrite(plain, bytes));
      }
      const double a = Median(action), b = Median(rewrite);
      std::printf("%-13zu %-15s %12.2f %14.2f %8.2f %10.2f\n", n, k.action, a, b, a / b,
                  double(rewrites) / kRounds);
    }
    std::filesystem::remove(plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench::WorkDir(argc, argv, "bulk");
  const std::string state = dir + "/control-state.json";
  WriteState(state);
  auto repo = repository::jsonfile::Repository::Open(state);
  if (!repo) Die("open", repo.error().text());

  // Baseline: one durable repository write of this estate, the median of 15.
  std::vector<double> writes;
  auto probe = (*repo)->GetCertificate({}, kOrg, Cert(5000).id);
  if (!probe) Die("get", probe.error().text());
  for (int i = 0; i < 15; ++i) {
    probe->updated_at = base::Time::FromUnix(1700000000 + i);
    auto t0 = Clock::now();
    if (auto st = (*repo)->SaveCertificate({}, *probe); !st) Die("save", st.error().text());
    writes.push_back(Ms(Clock::now() - t0));
  }
  std::sort(writes.begin(), writes.end());
  const double write_ms = writes[writes.size() / 2];

  auto service = std::make_shared<control::Service>();
  service->Repository = *repo;
  httpapi::Server s;
  s.Control = service;
  s.ControlRepository = *repo;
  identity::Identity who;
  who.id = "operator-1";
  who.organisation_id = kOrg;
  who.email = "operator@example.com";
  who.role = "operator";

  std::printf("estate: %zu certificates, control state file %zu bytes\n", kEstate,
              static_cast<size_t>(std::filesystem::file_size(state)));
  std::printf("baseline: one repository write (save one certificate): %.2f ms\n\n", write_ms);
  std::printf("%-9s %-9s %12s %12s %16s %18s %10s\n", "operation", "selected", "preview ms",
              "execute ms", "execute ms/cert", "execute / 1 write", "rewrites");
  for (const char* operation : {"renew", "classify"})
    for (size_t n : {100, 1000}) {
      const double preview = Bulk(s, who, operation, "preview", n);
      const int64_t before = (*repo)->rewrites();
      const double execute = Bulk(s, who, operation, "execute", n);
      const int64_t rewrites = (*repo)->rewrites() - before;
      std::printf("%-9s %-9zu %12.1f %12.1f %16.3f %18.1f %10lld\n", operation, n, preview, execute,
                  execute / n, execute / write_ms, static_cast<long long>(rewrites));
    }
  std::printf("\nfloor of this design: the whole execution in one write of the file, %.2f ms\n",
              write_ms);
  std::printf("\nlimit per request: %zu certificates\n", httpapi::kMaxBulkSelection);
  SingleActions(dir, who);
  std::filesystem::remove_all(dir);
  return 0;
}
