// Cost of a bulk renewal next to the cost of the repository write it is made of.
//
// On an estate of 10,000 certificates of one organisation (in one control state file, with three
// estate policies), it times the bulk endpoint's handler previewing and then executing a renewal
// and a classification of 100 and of 1,000 of them (picked by tag), and, in the same run and on
// the same state, the median time of one durable repository write (saving one certificate, an
// append to the journal file) and of one plain durable rewrite of the state file. An execution
// queues one job per certificate (a job, the certificate's pointer to it and a journal entry) or
// changes each certificate (and a journal entry), kept apart from the shared state until the one
// commit, and all of it can at best be one durable write. Beside each execution it prints how
// many single writes its time is worth and the durable writes it made (appends to the journal
// file, rewrites of the state file).
//
// Then one certificate action on its own (the POSTs of the certificate actions: classification,
// ownership, renewal) as a user meets it: sent over HTTP to the real server (tarnwick-server in a
// private root of its own, see bench/common/installation.h) on estates of 10,000 and 50,000
// certificates with a full event journal, so that each answer includes the front door, the
// change and its journal entry written to the control state, the audit entry written to the
// identity state and every flush the request makes. The two estates' servers run side by side and
// take turns, so that both see the same load; beside each action, in turn with it, one plain
// durable rewrite of the state file's bytes in the same directory (a temporary file written,
// flushed, renamed over the last one, the directory flushed), whose replaced file is closed after
// the timing, as the server's background writer closes the state files it replaces. It prints
// the medians, their ratio, the action at 50,000 over the same at 10,000, and what the actions
// wrote: the bytes appended to the control state's journal file and the state files rewritten
// whole.
//
// Usage: bench_bulk [directory]   (default: a new directory under /tmp; root is needed for the
// server's private root)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "bench/common/installation.h"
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

// The same bytes as the state file replaced durably, the way any careful writer does it; the file
// it replaces is closed once the time is taken, as the server's background writer closes the
// state files it replaces.
double PlainRewrite(const std::string& path, const std::string& bytes) {
  int replaced = -1;
  auto t0 = Clock::now();
  auto st = base::ReplaceFileAtomicPieces(path, {bytes}, 0600, true, {}, &replaced);
  const double ms = Ms(Clock::now() - t0);
  if (replaced >= 0) ::close(replaced);
  if (!st) Die("rewrite", st.error().text());
  return ms;
}

struct FileMark {
  ino_t inode = 0;
  off_t size = 0;
};
FileMark MarkOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, st.st_size};
}

// One installation of the one-action rows, its server running.
struct Estate {
  size_t n;
  std::unique_ptr<bench::Installation> inst;
  std::unique_ptr<bench::HTTPClient> client;
  std::string state, plain, bytes;
};

void SingleActions(const std::string& dir) {
  std::printf(
      "\none certificate action over HTTP to the real server, beside one plain durable rewrite of "
      "the state file; the two estates run side by side, taking turns\n");
  std::vector<Estate> estates;
  for (size_t n : {size_t{10000}, size_t{50000}}) {
    Estate e;
    e.n = n;
    e.inst = std::make_unique<bench::Installation>(dir + "/actions-" + std::to_string(n));
    const std::string org = e.inst->organisation();
    e.state = e.inst->VarLib("control-state.json");
    e.plain = e.inst->VarLib("plain.json");
    bench::ControlState()
        .Certificates(n,
                      [&](size_t i) {
                        auto c = Cert(i);
                        c.owner_id = org;
                        return c;
                      })
        .Events(model::kMaxEvents,
                [&](size_t i) {
                  model::Event ev;
                  ev.id = "evt-" + std::to_string(1000000000 + i) + "00000000000000";
                  ev.owner_id = org;
                  ev.type = "certificate.classification.changed";
                  ev.certificate_id = Cert(i).id;
                  ev.at = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i));
                  ev.data["actor"] = "operator@example.com";
                  ev.data["groups"] = boost::json::array{"web", "edge"};
                  return ev;
                })
        .Write(e.state);
    e.inst->Start();
    e.client = std::make_unique<bench::HTTPClient>(e.inst->port());
    estates.push_back(std::move(e));
  }
  struct Kind {
    const char* action;
    std::function<std::string(int)> body;
    int status;
  };
  const Kind kinds[] = {
      {"classification",
       [](int i) {
         return R"({"groups":["web","edge"],"tags":["pci","round-)" + std::to_string(i) + R"("]})";
       },
       200},
      {"ownership",
       [](int i) {
         return std::string(R"({"deployment_owner":")") + (i % 2 ? "tarnwick" : "internal_staff") +
                R"("})";
       },
       200},
      {"renew", [](int) { return std::string(); }, 202},
  };
  auto act = [&](Estate& e, const Kind& k, int i) {
    const std::string path =
        "/api/admin/certificates/" + Cert(static_cast<size_t>(i) * 7 % e.n).id + "/" + k.action;
    auto a = e.client->Send(bench::PostRequest(path, e.inst->Authorization(), k.body(i)));
    if (a.status != k.status) Die(std::string(k.action) + " " + path, a.body.substr(0, 300));
    return a.ms;
  };
  // The server's first write of a state file that it did not write itself is a whole one.
  for (auto& e : estates) {
    for (const Kind& k : kinds) act(e, k, 1000);
    e.bytes = *base::ReadFile(e.state);
  }
  constexpr int kRounds = 21;
  std::printf("%-13s %-15s %10s %14s %8s %16s %10s\n", "certificates", "action", "action ms",
              "plain rewrite", "ratio", "journal bytes", "rewrites");
  for (const Kind& k : kinds) {
    struct Figures {
      std::vector<double> action, rewrite;
      int64_t rewrites = 0, appended = 0;
    };
    std::vector<Figures> f(estates.size());
    for (int i = 0; i < kRounds; ++i) {
      for (size_t x = 0; x < estates.size(); ++x) {
        Estate& e = estates[x];
        const FileMark before = MarkOf(e.state), journal = MarkOf(e.state + ".journal");
        f[x].action.push_back(act(e, k, i));
        const FileMark after = MarkOf(e.state), journal_after = MarkOf(e.state + ".journal");
        if (after.inode != before.inode)
          ++f[x].rewrites;
        else
          f[x].appended += journal_after.size - journal.size;
        f[x].rewrite.push_back(PlainRewrite(e.plain, e.bytes));
      }
    }
    for (size_t x = 0; x < estates.size(); ++x) {
      const double a = Median(f[x].action), b = Median(f[x].rewrite);
      std::printf("%-13zu %-15s %10.2f %14.2f %8.3f %16.0f %10lld\n", estates[x].n, k.action, a, b,
                  a / b, double(f[x].appended) / std::max<int64_t>(1, kRounds - f[x].rewrites),
                  static_cast<long long>(f[x].rewrites));
    }
    std::printf("%-13s %-15s %10.2f   (the action at 50,000 over the same at 10,000)\n",
                "50000/10000", k.action, Median(f[1].action) / Median(f[0].action));
  }
  for (auto& e : estates) {
    e.client.reset();
    e.inst->Stop();
    std::filesystem::remove(e.plain);
  }
  std::printf(
      "(journal bytes: appended to the control state's journal file per action; rewrites: actions "
      "after which the state file was a new one)\n");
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
  std::vector<double> plain;
  {
    const std::string bytes = *base::ReadFile(state);
    for (int i = 0; i < 15; ++i) plain.push_back(PlainRewrite(dir + "/plain.json", bytes));
    std::filesystem::remove(dir + "/plain.json");
  }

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
  std::printf(
      "baselines: one durable repository write (save one certificate): %.2f ms; one plain durable "
      "rewrite of the state file: %.2f ms\n\n",
      write_ms, Median(plain));
  std::printf("%-9s %-9s %12s %12s %16s %18s %8s %9s\n", "operation", "selected", "preview ms",
              "execute ms", "execute ms/cert", "execute / 1 write", "appends", "rewrites");
  for (const char* operation : {"renew", "classify"})
    for (size_t n : {100, 1000}) {
      const double preview = Bulk(s, who, operation, "preview", n);
      const auto before = (*repo)->counters();
      const double execute = Bulk(s, who, operation, "execute", n);
      const auto after = (*repo)->counters();
      std::printf("%-9s %-9zu %12.1f %12.1f %16.3f %18.1f %8lld %9lld\n", operation, n, preview,
                  execute, execute / n, execute / write_ms,
                  static_cast<long long>(after.appends - before.appends),
                  static_cast<long long>(after.rewrites - before.rewrites));
    }
  std::printf("\nlimit per request: %zu certificates\n", httpapi::kMaxBulkSelection);
  SingleActions(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
