// One pass of the control loop over a large estate: 10,000 certificates, each with a renewal
// schedule, of which 100 are due (spread over four organisations, and again all in one), and the
// same over 50,000; then 1,000 due of 10,000, which take ten passes. Each is issued through the
// real runner and engine with the instant in-process test connector and no deployment. A pass is
// ProcessSchedules then RunDueWithPolicy, at most 100 of each, as the server's control loop runs
// them.
//
// It prints the passes' wall time and, beside it, the durable writes per issued job (at most two
// are allowed: a job's start, on disk before its authority is asked, and its outcome, on disk
// before it is announced and before the next job runs), split into appends to the journal file
// and rewrites of the whole state file. Then the split of the time: inside the repository's
// writes, inside its reads, inside the issuer (the engine: request, signing by the test CA,
// artifact files), and everything else (the service's own work). As baselines measured in the
// same run: one durable change alone and, beside it, one plain durable write of the state file's
// size in the same directory; and the floor of the work, the issuer's time plus one durable
// change, which is the same work written in one write. The run's time is printed over the floor.
//
// The engine is handed a ready CSR per request, so no RSA-4096 key is generated: key generation
// is the engine's cost, not the control loop's, and would dominate every other figure.
//
// Usage: bench_control_loop [directory]   (default: a new directory under /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/control/engine_issuer.h"
#include "src/control/service.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace json = base::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds the time spent inside each call to a counter.
struct Meter {
  Clock::duration spent{};
  int calls = 0;
  template <class F>
  auto operator()(F&& f) {
    auto start = Clock::now();
    auto r = f();
    spent += Clock::now() - start;
    ++calls;
    return r;
  }
};

// The JSON-file repository with its writes and reads metered apart.
class MeteredRepository final : public model::Repository {
 public:
  explicit MeteredRepository(std::shared_ptr<model::Repository> r) : r_(std::move(r)) {}
  Meter writes, reads;

  base::Status AppendEvent(const base::Context& c, const model::Event& e) override {
    return writes([&] { return r_->AppendEvent(c, e); });
  }
  base::Status CreateCertificate(const base::Context& c, const model::Certificate& x) override {
    return writes([&] { return r_->CreateCertificate(c, x); });
  }
  base::Status CreateJob(const base::Context& c, const model::Job& x) override {
    return writes([&] { return r_->CreateJob(c, x); });
  }
  base::Status CreatePolicy(const base::Context& c, const model::EstatePolicy& x) override {
    return writes([&] { return r_->CreatePolicy(c, x); });
  }
  base::Status CreateSchedule(const base::Context& c, const model::Schedule& x) override {
    return writes([&] { return r_->CreateSchedule(c, x); });
  }
  base::Status DeletePolicy(const base::Context& c, std::string_view o,
                            std::string_view id) override {
    return writes([&] { return r_->DeletePolicy(c, o, id); });
  }
  base::Result<std::vector<model::Job>> DueJobs(const base::Context& c, base::Time t,
                                                int l) override {
    return reads([&] { return r_->DueJobs(c, t, l); });
  }
  base::Result<std::vector<model::Schedule>> DueSchedules(const base::Context& c, base::Time t,
                                                          int l) override {
    return reads([&] { return r_->DueSchedules(c, t, l); });
  }
  base::Result<std::vector<model::Job>> RunningJobs(const base::Context& c) override {
    return reads([&] { return r_->RunningJobs(c); });
  }
  base::Result<std::vector<model::Certificate>> UnscheduledRenewals(const base::Context& c,
                                                                    int l) override {
    return reads([&] { return r_->UnscheduledRenewals(c, l); });
  }
  base::Result<model::Certificate> GetCertificate(const base::Context& c, std::string_view o,
                                                  std::string_view id) override {
    return reads([&] { return r_->GetCertificate(c, o, id); });
  }
  base::Result<model::Job> GetJob(const base::Context& c, std::string_view o,
                                  std::string_view id) override {
    return reads([&] { return r_->GetJob(c, o, id); });
  }
  base::Result<model::EstatePolicy> GetPolicy(const base::Context& c, std::string_view o,
                                              std::string_view id) override {
    return reads([&] { return r_->GetPolicy(c, o, id); });
  }
  base::Result<std::vector<model::Certificate>> ListCertificates(const base::Context& c,
                                                                 std::string_view o) override {
    return reads([&] { return r_->ListCertificates(c, o); });
  }
  base::Result<std::vector<model::Job>> ListJobs(const base::Context& c,
                                                 std::string_view o) override {
    return reads([&] { return r_->ListJobs(c, o); });
  }
  base::Result<std::vector<model::EstatePolicy>> ListPolicies(const base::Context& c,
                                                              std::string_view o) override {
    return reads([&] { return r_->ListPolicies(c, o); });
  }
  base::Result<std::vector<model::Schedule>> ListSchedules(const base::Context& c,
                                                           std::string_view o) override {
    return reads([&] { return r_->ListSchedules(c, o); });
  }
  base::Result<std::vector<model::Schedule>> CertificateSchedules(
      const base::Context& c, std::string_view o, std::string_view certificate_id) override {
    return reads([&] { return r_->CertificateSchedules(c, o, certificate_id); });
  }
  base::Status SaveCertificate(const base::Context& c, const model::Certificate& x) override {
    return writes([&] { return r_->SaveCertificate(c, x); });
  }
  base::Status SaveJob(const base::Context& c, const model::Job& x) override {
    return writes([&] { return r_->SaveJob(c, x); });
  }
  base::Status SavePolicy(const base::Context& c, const model::EstatePolicy& x) override {
    return writes([&] { return r_->SavePolicy(c, x); });
  }
  base::Status SaveSchedule(const base::Context& c, const model::Schedule& x) override {
    return writes([&] { return r_->SaveSchedule(c, x); });
  }
  base::Status SaveJobProgress(const base::Context& c, const model::Job& x) override {
    return writes([&] { return r_->SaveJobProgress(c, x); });
  }
  base::Status Flush(const base::Context& c) override {
    return writes([&] { return r_->Flush(c); });
  }
  base::Status CommitBatch(const base::Context& c, model::WriteBatch& b) override {
    return writes([&] { return r_->CommitBatch(c, b); });
  }
  base::Result<model::Certificate> UpdateCertificate(const base::Context& c, std::string_view o,
                                                     std::string_view id,
                                                     const Change<model::Certificate>& f) override {
    return writes([&] { return r_->UpdateCertificate(c, o, id, f); });
  }
  base::Result<model::EstatePolicy> UpdatePolicy(const base::Context& c, std::string_view o,
                                                 std::string_view id,
                                                 const Change<model::EstatePolicy>& f) override {
    return writes([&] { return r_->UpdatePolicy(c, o, id, f); });
  }
  base::Result<model::Job> UpdateJob(const base::Context& c, std::string_view o,
                                     std::string_view id, const Change<model::Job>& f) override {
    return writes([&] { return r_->UpdateJob(c, o, id, f); });
  }
  base::Result<model::Schedule> UpdateSchedule(const base::Context& c, std::string_view o,
                                               std::string_view id,
                                               const Change<model::Schedule>& f) override {
    return writes([&] { return r_->UpdateSchedule(c, o, id, f); });
  }

 private:
  std::shared_ptr<model::Repository> r_;
};

// The engine with the test connector, each request carrying a CSR made beforehand.
class MeteredIssuer final : public control::Issuer {
 public:
  MeteredIssuer(engine::Engine e, std::map<std::string, std::string> csrs, MeteredRepository* repo)
      : inner_(std::move(e)), csrs_(std::move(csrs)), repo_(repo) {}
  Meter meter;
  // Repository time spent inside issuances (the runner's progress saves and journal entries).
  Clock::duration nested{};
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    model::IssueRequest r = req;
    r.csr_pem = csrs_.at(req.common_name);
    auto before = repo_->writes.spent + repo_->reads.spent;
    auto out = meter([&] { return inner_.IssueWithProgress(ctx, r, progress); });
    nested += repo_->writes.spent + repo_->reads.spent - before;
    return out;
  }

 private:
  control::EngineIssuer inner_;
  std::map<std::string, std::string> csrs_;
  MeteredRepository* repo_;
};

std::string Name(size_t i) { return "host" + std::to_string(i) + ".internal.example.com"; }

model::Certificate Cert(size_t i, base::Time now, size_t due, size_t orgs) {
  model::Certificate c;
  c.id = "cert-" + std::to_string(1000000000 + i) + "00000000000000";
  c.owner_id = "org-" + std::to_string(i % orgs);
  c.common_name = Name(i);
  c.sans = {"alt" + std::to_string(i) + ".example.com"};
  c.provider = "test";
  c.deployment_owner = "internal_staff";
  c.groups = {"web", "edge"};
  c.tags = {"pci", "external"};
  c.metadata = {{"env", "prod"}, {"team", "platform"}};
  c.subject_organisation = "Example Ltd";
  c.subject_country = "GB";
  c.renewal_before_days = 30;
  c.renewal_mode = "automatic";
  c.renewal_retry_count = 3;
  c.renewal_retry_delay_minutes = 60;
  c.status = "active";
  // The due ones are inside their renewal window; the others far from it.
  c.expires_at = now.AddDays(i < due ? 10 : 60 + static_cast<int>(i % 200));
  c.next_renewal_at = c.expires_at.AddDays(-30);
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.common_name + "/certificate.pem";
  c.provider_request_id = "req-" + std::to_string(i);
  c.last_job_id = "job-" + std::to_string(i);
  c.created_at = now.AddDays(-300);
  c.updated_at = now.AddDays(-80);
  return c;
}

model::Schedule Sched(const model::Certificate& c, size_t i, base::Time now, size_t due) {
  model::Schedule s;
  s.id = "schedule-" + std::to_string(1000000000 + i) + "00000000000000";
  s.owner_id = c.owner_id;
  s.certificate_id = c.id;
  s.frequency = "once";
  s.enabled = true;
  s.next_run_at = i < due ? now.Add(-std::chrono::minutes(5 + i)) : c.next_renewal_at;
  s.created_at = c.created_at;
  s.updated_at = c.updated_at;
  return s;
}

void WriteState(const std::string& path, base::Time now, size_t certs, size_t due, size_t orgs) {
  bench::ControlState()
      .Certificates(certs, [&](size_t i) { return Cert(i, now, due, orgs); })
      .Schedules(certs, [&](size_t i) { return Sched(Cert(i, now, due, orgs), i, now, due); })
      .Write(path);
}

// The plain loop: `n` files of `bytes` bytes written, flushed and renamed in `dir`, and the
// directory flushed so that the rename is durable too.
Clock::duration PlainWrites(const std::string& dir, size_t bytes, int n) {
  std::string data(bytes, 'x');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string tmp = dir + "/.plain-" + std::to_string(i);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size())) std::exit(1);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir + "/plain.json").c_str());
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return Clock::now() - start;
}

// One scenario: `due` certificates due for renewal among `certs`, run through control-loop
// passes (at most 100 schedules and 100 jobs each, as the server runs them) until none is left.
// Returns whether every due renewal succeeded.
bool Scenario(const std::string& dir, size_t certs, size_t due, size_t orgs) {
  std::filesystem::create_directories(dir);
  const base::Time now = base::Time::Now().TruncateToSeconds();
  const std::string state = dir + "/control/state.json";
  std::filesystem::create_directories(dir + "/control");
  WriteState(state, now, certs, due, orgs);

  auto opened = repository::jsonfile::Repository::Open(state);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return false;
  }
  // The file as a running server keeps it: written by the repository, in its layout, with its
  // journal file beside it (the first write of a file written elsewhere is a whole one).
  if (auto st = (*opened)->Checkpoint({}); !st) {
    std::fprintf(stderr, "checkpoint: %s\n", st.error().text().c_str());
    return false;
  }
  auto metered = std::make_shared<MeteredRepository>(*opened);

  auto ca = testca::TestCA::Create("Bench CA");
  auto key = testca::NewRSAKey(2048);
  std::map<std::string, std::string> csrs;
  for (size_t i = 0; i < due; ++i)
    csrs[Name(i)] =
        testca::MakeCSR(key.get(), Name(i), {Name(i), "alt" + std::to_string(i) + ".example.com"});
  engine::Engine e;
  e.Providers = {{"test", std::make_shared<testca::TestConnector>("test", ca)}};
  e.Artifacts.Root = dir + "/artifacts";
  std::filesystem::create_directories(e.Artifacts.Root);
  e.PollInterval = std::chrono::milliseconds(1);
  auto issuer = std::make_shared<MeteredIssuer>(e, csrs, metered.get());

  control::Service svc;
  svc.Repository = metered;
  svc.Issuer = issuer;
  const auto writes_before = (*opened)->counters();
  int schedules = 0, jobs = 0, passes = 0;
  bool ok = true;
  auto start = Clock::now();
  Clock::duration in_schedules{};
  for (;;) {
    auto a = Clock::now();
    auto s = svc.ProcessSchedules({}, 100);
    in_schedules += Clock::now() - a;
    auto j = svc.RunDueWithPolicy({}, 100);
    ok = ok && s.error.ok() && j.error.ok();
    schedules += s.count;
    jobs += j.count;
    ++passes;
    if (s.count == 0 && j.count == 0) break;
  }
  auto end = Clock::now();
  const auto counted = (*opened)->counters();
  const int64_t durable = counted.writes - writes_before.writes;
  const int64_t appends = counted.appends - writes_before.appends;
  const int64_t rewrites = counted.rewrites - writes_before.rewrites;

  int succeeded = 0;
  for (size_t o = 0; o < orgs; ++o) {
    auto listed = (*opened)->ListJobs({}, "org-" + std::to_string(o));
    if (!listed) continue;
    for (const auto& j : *listed) succeeded += j.status == "succeeded";
  }
  size_t state_bytes = std::filesystem::file_size(state);
  auto plain_one = PlainWrites(dir, state_bytes, 5) / 5;

  // One durable change on its own beside one plain durable write of as many bytes, taken in
  // turn so that both see the same load; medians of kSamples.
  constexpr int kSamples = 15;
  std::vector<double> change_ms, plain_ms;
  auto probe = (*opened)->GetCertificate({}, "org-0", Cert(0, now, due, orgs).id);
  for (int i = 0; probe && i < kSamples; ++i) {
    probe->updated_at = probe->updated_at.Add(std::chrono::seconds(1));
    auto a = Clock::now();
    if (!(*opened)->SaveCertificate({}, *probe)) break;
    change_ms.push_back(Ms(Clock::now() - a));
    plain_ms.push_back(Ms(PlainWrites(dir, state_bytes, 1)));
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::ranges::sort(v);
    return v[v.size() / 2];
  };

  double total = Ms(end - start);
  double writes = Ms(metered->writes.spent);
  double reads = Ms(metered->reads.spent);
  double issuing = Ms(issuer->meter.spent - issuer->nested);
  // The floor of the work: every change of the passes carried to disk by one durable write, next
  // to the issuer's own time, which no write can save.
  const double floor = issuing + median(change_ms);
  std::printf(
      "%zu certificates in %zu organisation%s, %zu due (instant test connector, no deployment), "
      "%d passes\n",
      certs, orgs, orgs == 1 ? "" : "s", due, passes - 1);
  std::printf("  schedules turned into jobs: %d (%.1f ms), jobs run: %d, succeeded: %d\n",
              schedules, Ms(in_schedules), jobs, succeeded);
  std::printf("  total:                 %9.1f ms  = %.2f x the floor (%.1f ms)\n", total,
              total / floor, floor);
  std::printf(
      "  durable writes per issued job: %.2f (allowed: 2) = %lld writes for %d jobs: %lld appends "
      "to the journal file, %lld rewrites of the state file\n",
      double(durable) / std::max(1, succeeded), static_cast<long long>(durable), succeeded,
      static_cast<long long>(appends), static_cast<long long>(rewrites));
  std::printf("  repository changes:    %9d  (%.1f per job)\n", metered->writes.calls,
              double(metered->writes.calls) / std::max(1, jobs));
  std::printf("  repository writes:     %9.1f ms  (state file %.1f MB)\n", writes,
              state_bytes / 1e6);
  std::printf("  repository reads:      %9.1f ms  (%d reads)\n", reads, metered->reads.calls);
  std::printf("  issuer (engine and test CA): %.1f ms\n", issuing);
  std::printf("  everything else:       %9.1f ms\n", total - writes - reads - issuing);
  std::printf(
      "  baseline: one plain write+flush+rename+directory flush of %.1f MB in the same directory: "
      "%.2f ms; %lld of them, one per durable write of the passes, would take %.1f ms\n",
      state_bytes / 1e6, Ms(plain_one), static_cast<long long>(durable),
      Ms(plain_one) * double(durable));
  std::printf(
      "  one durable change alone: %.2f ms; beside it, one plain durable write of the state "
      "file's size: %.2f ms (medians of %zu taken in turn)\n",
      median(change_ms), median(plain_ms), change_ms.size());
  std::printf(
      "  floor: the same work in one write: %.1f ms (issuer) + %.2f ms (one durable change) = "
      "%.1f ms; this run: %.1f ms = %.2f x the floor\n",
      issuing, median(change_ms), floor, total, total / floor);
  std::filesystem::remove_all(dir);
  return ok && succeeded == int(due);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/tw-bench-control-" + base::RandomHex(6);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The estate spread over four organisations, and all of it in one: a renewal's look-up of its
  // schedule must not grow with the number of schedules its organisation has. Then five times the
  // estate: a job's durable steps must not grow with it.
  std::printf("one control-loop pass, four organisations:\n");
  bool ok = Scenario(dir + "/pass", 10000, 100, 4);
  std::printf("one control-loop pass, one organisation:\n");
  ok = Scenario(dir + "/pass-one", 10000, 100, 1) && ok;
  std::printf("one control-loop pass, four organisations, five times the estate:\n");
  ok = Scenario(dir + "/pass-large", 50000, 100, 4) && ok;
  std::printf("bulk renewal, ten passes:\n");
  ok = Scenario(dir + "/bulk", 10000, 1000, 4) && ok;
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
