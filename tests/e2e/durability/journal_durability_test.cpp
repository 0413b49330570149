// The control state's journal file under the real server killed with SIGKILL at random moments:
// while two clients act on certificates over HTTP (one changing classifications, one asking for
// renewals, each change acknowledged once its entry is on disk), while the control loop runs a
// pass of issuances through a real Pebble with another client writing, and while the disk fills
// up under the writers. After every kill:
//   - every acknowledged change is on disk, and no refused one is (state file and journal file
//     read as the server opens them);
//   - a journal file whose last line is cut (as a crash in the middle of an append leaves it) reads
//     as the same files without that line, and the server starts on it;
//   - the server started on what it left lists the same certificates and jobs as a fresh server
//     started on a copy of the same files, and the same again after a clean stop, which writes the
//     state file whole and starts the journal file afresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/kill_rounds.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"
#include "tests/support/small_disk.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kKillRounds = 4;
constexpr int kCertificates = 200;  // of each kind below
constexpr char kOrg[] = "org-1";

std::string CertID(const std::string& kind, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "cert-%s-%04d", kind.c_str(), i);
  return buf;
}

model::Certificate Renewable(const std::string& id, const std::string& name, base::Time now) {
  // Renewals are held outside a maintenance window far from now: a pass postpones them cheaply.
  const int hour = static_cast<int>((now.Unix() / 3600 + 12) % 24);
  char start[8], end[8];
  std::snprintf(start, sizeof start, "%02d:00", hour);
  std::snprintf(end, sizeof end, "%02d:01", hour);
  model::Certificate c;
  c.id = id;
  c.owner_id = kOrg;
  c.common_name = name;
  c.sans = {c.common_name};
  c.provider = "letsencrypt";
  c.deployment_owner = std::string(model::kOwnerInternalStaff);
  c.renewal_before_days = 30;
  c.renewal_mode = "automatic";
  c.maintenance_window_start = start;
  c.maintenance_window_end = end;
  c.status = std::string(model::kCertificateActive);
  c.expires_at = now.Add(std::chrono::hours(24 * 20));
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.common_name + "/certificate.pem";
  c.created_at = c.updated_at = now;
  return c;
}

// A fresh control state (its journal file removed with it): kCertificates to classify, as many to
// renew, and, for a pass, `issue` certificates through Pebble, each with an issue job due now.
void SeedControlState(const ServerFixture& server, int round, int issue = 0) {
  const std::string path = server.VarLib("control-state.json");
  std::filesystem::remove(path);
  std::filesystem::remove(repository::jsonfile::JournalPath(path));
  auto opened = repository::jsonfile::Repository::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& repo = **opened;
  const base::Time now = base::Time::Now().TruncateToSeconds();
  model::WriteBatch batch(repo);
  for (const char* kind : {"classify", "renew"})
    for (int i = 0; i < kCertificates; ++i)
      ASSERT_TRUE(repo.CreateCertificate(
          {}, Renewable(CertID(kind, i), std::string(kind) + std::to_string(i) + ".example.test",
                        now)));
  for (int i = 0; i < issue; ++i) {
    model::Certificate c;
    c.id = CertID("issue", i);
    c.owner_id = kOrg;
    c.common_name = "pass" + std::to_string(round) + "-" + std::to_string(i) + ".example.test";
    c.sans = {c.common_name};
    c.provider = "pebble";
    c.deployment_owner = std::string(model::kOwnerInternalStaff);
    c.renewal_before_days = 30;
    c.renewal_mode = "automatic";
    c.renewal_retry_count = 3;
    c.renewal_retry_delay_minutes = 60;
    c.status = "pending";
    c.created_at = c.updated_at = now;
    ASSERT_TRUE(repo.CreateCertificate({}, c));
    model::Job j;
    j.id = "job-issue-" + std::to_string(i);
    j.owner_id = kOrg;
    j.certificate_id = c.id;
    j.operation = "issue";
    j.status = "queued";
    j.stage = "queued";
    j.status_message = "Waiting to run";
    j.run_at = now.Add(std::chrono::seconds(i - issue));
    j.created_at = j.updated_at = now;
    ASSERT_TRUE(repo.CreateJob({}, j));
  }
  ASSERT_TRUE(batch.Commit({}));
  ASSERT_TRUE(repo.Checkpoint({}));  // the seed in the state file itself, the journal file empty
}

boost::json::object ReadState(const std::string& path) {
  auto text = repository::jsonfile::Repository::ReadStateFiles(path);
  EXPECT_TRUE(text) << text.error().text();
  if (!text) return {};
  auto doc = base::json::Parse(*text);
  EXPECT_TRUE(doc && doc->is_object());
  return doc && doc->is_object() ? doc->as_object() : boost::json::object{};
}

const boost::json::object* Record(const boost::json::object& state, std::string_view member,
                                  std::string_view id) {
  const auto* table = state.if_contains(member);
  if (!table || !table->is_object()) return nullptr;
  const auto* r = table->as_object().if_contains(id);
  return r && r->is_object() ? &r->as_object() : nullptr;
}

// A client acting on its certificates one request at a time until the server is gone: either
// changing their classification in turn (groups ["<name>-<n>"] for its n-th request), or asking
// once for each certificate's renewal. It remembers what each request was answered.
class ActingClient {
 public:
  enum Kind { kClassify, kRenew };

  ActingClient(int port, Kind kind, std::string name, int certificates)
      : kind_(kind), name_(std::move(name)), sent_(certificates) {
    thread_ = std::thread([this, port, certificates] {
      const std::string kind = kind_ == kClassify ? "classify" : "renew";
      for (int n = 0; !stop_; ++n) {
        const int i = n % certificates;
        if (kind_ == kRenew && n >= certificates) break;  // each renewed once
        const std::string path = "/api/admin/certificates/" + CertID(kind, i) +
                                 (kind_ == kClassify ? "/classification" : "/renew");
        const std::string body =
            kind_ == kClassify ? R"({"groups":[")" + name_ + "-" + std::to_string(n) + R"("]})"
                               : "{}";
        {
          std::lock_guard lock(mu_);
          sent_[i].push_back({n, -1, ""});
        }
        auto a =
            Fetch(port, "POST", path, {kAdministratorKey, "Content-Type: application/json"}, body);
        {
          std::lock_guard lock(mu_);
          sent_[i].back().status = a.status;
          if (a.status == 202) sent_[i].back().job = StringMember(AnswerJSON(a), "id");
        }
        if (a.status == 0) break;  // the server is gone
        (a.status / 100 == 2 ? acknowledged_ : refused_)++;
      }
    });
  }
  ~ActingClient() {
    stop_ = true;
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Stop() { stop_ = true; }
  int acknowledged() const { return acknowledged_; }
  int refused() const { return refused_; }

  // What the files hold of this client's requests: each certificate shows its last acknowledged
  // change, or the one that was still unanswered when the server went; never a refused one.
  void ExpectOnDisk(const boost::json::object& state) const {
    std::lock_guard lock(mu_);
    const std::string kind = kind_ == kClassify ? "classify" : "renew";
    for (size_t i = 0; i < sent_.size(); ++i) {
      const std::string id = CertID(kind, static_cast<int>(i));
      const auto& sent = sent_[i];
      if (sent.empty()) continue;
      SCOPED_TRACE(id);
      if (kind_ == kClassify) {
        const auto* cert = Record(state, "certificates", id);
        ASSERT_TRUE(cert);
        int shown = -1;
        if (const auto* groups = cert->if_contains("groups");
            groups && groups->is_array() && !groups->as_array().empty())
          shown = std::atoi(
              std::string(groups->as_array()[0].as_string()).substr(name_.size() + 1).c_str());
        int acked = -1;
        for (const auto& r : sent)
          if (r.status == 200) acked = r.n;
        const bool unanswered = sent.back().status == 0;
        EXPECT_TRUE(shown == acked || (unanswered && shown == sent.back().n))
            << "groups of " << shown << ", last acknowledged " << acked << ", last sent "
            << sent.back().n << " answered " << sent.back().status;
        continue;
      }
      int jobs = 0;
      bool has_acked = false;
      if (const auto* table = state.if_contains("jobs"); table && table->is_object())
        for (const auto& [jid, j] : table->as_object())
          if (j.at("certificate_id") == id.c_str() && j.at("operation") == "renew") {
            ++jobs;
            has_acked = has_acked || jid == sent.back().job;
          }
      const int status = sent.back().status;
      if (status == 202) {
        EXPECT_TRUE(has_acked) << "the acknowledged renewal job " << sent.back().job;
        EXPECT_EQ(jobs, 1);
      } else if (status == 0) {
        EXPECT_LE(jobs, 1);
      } else {
        EXPECT_EQ(jobs, 0) << "refused with " << status;
      }
    }
  }

 private:
  struct Sent {
    int n = 0;
    int status = -1;  // 0: unanswered
    std::string job;
  };
  Kind kind_;
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::vector<Sent>> sent_;  // per certificate
  std::atomic<bool> stop_{false};
  std::atomic<int> acknowledged_{0}, refused_{0};
  std::thread thread_;
};

// The checks after a kill that every round makes, the clients' own first (on the files as they
// were left); in odd rounds the journal file's last line is cut before the server starts again.
// With `passes` the control loop is held back to a pass at each start while the servers list, and
// runs every second again afterwards; the certificates that a pass issues (which each server's
// start resumes on its own) are not compared.
void CheckAfterKill(ServerFixture& server, int round, const std::vector<ActingClient*>& clients,
                    bool passes = false) {
  const std::string path = server.VarLib("control-state.json");
  {
    const boost::json::object state = ReadState(path);
    for (const auto* c : clients) c->ExpectOnDisk(state);
  }
  if (round % 2 == 1) {
    SCOPED_TRACE("journal file's last line cut");
    auto want = CutJournalsLastLine(path);
    if (want) {
      auto text = repository::jsonfile::Repository::ReadStateFiles(path);
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, *want);
    } else {
      std::printf("round %d: the journal file held no change to cut\n", round);
    }
  }

  if (passes) ASSERT_TRUE(SetConfigMember(server, "scheduler_seconds", 3600));
  std::function<bool(std::string_view)> skip;
  if (passes) skip = [](std::string_view id) { return id.starts_with("cert-issue-"); };
  ServerFixture fresh(boost::json::object{{"scheduler_seconds", 3600}});
  CopyStateDirectory(server, fresh);
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  const std::string listed = ListedControlState(server, kAdministratorKey, skip);
  ASSERT_FALSE(listed.empty());
  ASSERT_TRUE(fresh.Start()) << fresh.child()->Output();
  EXPECT_EQ(FirstDifference(ListedControlState(fresh, kAdministratorKey, skip), listed), "")
      << "a fresh server on the same files lists otherwise";
  fresh.Stop();

  // A clean stop folds the journal file into the state file; the lists stay the same.
  server.child()->Kill(SIGTERM);
  ASSERT_NE(server.child()->Wait(90s), -1);
  server.Stop();
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  EXPECT_EQ(FirstDifference(ListedControlState(server, kAdministratorKey, skip), listed), "")
      << "the state file written whole lists otherwise";
  server.Stop();
  if (passes) ASSERT_TRUE(SetConfigMember(server, "scheduler_seconds", 1));
}

// Waits (bounded) until each client has had a few changes acknowledged.
bool SomeAcknowledged(ServerFixture& server, const std::vector<const ActingClient*>& clients) {
  const auto limit = std::chrono::steady_clock::now() + 120s;
  auto enough = [&] {
    for (const auto* c : clients)
      if (c->acknowledged() < 5) return false;
    return true;
  };
  while (!enough() && server.child()->Running() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  return enough();
}

// Two clients acting at once, the server killed at a random moment.
TEST(JournalDurability, AKilledServerKeepsEveryAcknowledgedAction) {
  ServerFixture server(boost::json::object{{"scheduler_seconds", 3600}});
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  int acknowledged = 0;
  for (int round = 1; round <= kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(SeedControlState(server, round));
    ASSERT_TRUE(server.Start()) << server.child()->Output();
    ActingClient classify(server.port(), ActingClient::kClassify, "r" + std::to_string(round),
                          kCertificates);
    ActingClient renew(server.port(), ActingClient::kRenew, "", kCertificates);
    // Some acknowledged changes of both before the kill, then a random moment.
    ASSERT_TRUE(SomeAcknowledged(server, {&classify, &renew}));
    const KilledRound killed = KillDuring(server, SIGKILL, RandomMoment(2s), [&] {
      classify.Join();
      renew.Join();
    });
    ASSERT_TRUE(killed.killed) << "the server ended before the kill:\n" << killed.server_log;
    acknowledged += classify.acknowledged() + renew.acknowledged();
    ASSERT_NO_FATAL_FAILURE(CheckAfterKill(server, round, {&classify, &renew}));
  }
  std::printf("kill rounds during actions: %d changes acknowledged\n", acknowledged);
}

// A pass of issuances through a real Pebble while another client changes classifications, the
// server killed at a random moment of the pass. Beyond the clients' changes, a job on disk as
// ended has its certificate stored.
TEST(JournalDurability, AKilledServerKeepsThePassAndTheOtherClientsChanges) {
  TempDir dir;
  const std::string ca_copy = dir / "pebble-ca.pem";
  ServerFixture server(boost::json::object{{"poll_seconds", 1}, {"scheduler_seconds", 1}},
                       std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  auto pebble = e2e::Pebble::Start({.http_port = server.port()});
  ASSERT_TRUE(pebble.ok()) << pebble.error().text();
  ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile((*pebble)->ca_file()), 0644));
  ASSERT_TRUE(
      SetConfigMember(server, "acme_providers", boost::json::array{(*pebble)->Connector()}));
  constexpr int kIssues = 4;
  const std::string path = server.VarLib("control-state.json");
  auto ended = [&] {
    const boost::json::object state = ReadState(path);
    for (int i = 0; i < kIssues; ++i) {
      const auto* job = Record(state, "jobs", "job-issue-" + std::to_string(i));
      if (!job || (job->at("status") != "succeeded" && job->at("status") != "failed")) return false;
    }
    return true;
  };

  // One pass to its end first, which bounds the kill moments.
  ASSERT_NO_FATAL_FAILURE(SeedControlState(server, 0, kIssues));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  while (!ended() && server.child()->Running() && std::chrono::steady_clock::now() < t0 + 300s)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ended()) << server.child()->Output();
  const auto length =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  server.Stop();

  for (int round = 1; round <= kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(SeedControlState(server, round, kIssues));
    ASSERT_TRUE(server.Start()) << server.child()->Output();
    ActingClient side(server.port(), ActingClient::kClassify, "r" + std::to_string(round),
                      kCertificates);
    const KilledRound killed =
        KillDuring(server, SIGKILL, RandomMoment(length), [&] { side.Join(); });
    ASSERT_TRUE(killed.killed) << "the server ended before the kill:\n" << killed.server_log;
    {
      const boost::json::object state = ReadState(path);
      for (int i = 0; i < kIssues; ++i) {
        const auto* job = Record(state, "jobs", "job-issue-" + std::to_string(i));
        ASSERT_TRUE(job);
        if (job->at("status") != "succeeded") continue;
        const auto* cert = Record(state, "certificates", CertID("issue", i));
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->at("status"), "active") << boost::json::serialize(*cert);
        EXPECT_TRUE(base::FileExists(server.root() +
                                     std::string(cert->at("certificate_path").as_string())));
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAfterKill(server, round, {&side}, /*passes=*/true));
  }
  std::printf("pass length %lld ms\n", static_cast<long long>(length.count() / 1000));
}

// The disk fills up under the two clients at a random moment (their changes then refused), and
// the server is killed a moment later; it starts again on the full disk.
TEST(JournalDurability, AKilledServerOnAFullDiskKeepsWhatItAcknowledged) {
  SmallDisk disk(16 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", disk.path().c_str(), 1);
  ServerFixture server(boost::json::object{{"scheduler_seconds", 3600}});  // on the small disk
  if (saved.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(server.root().starts_with(disk.path())) << server.root();
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));

  int refused = 0;
  for (int round = 1; round <= kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    disk.Free();
    ASSERT_NO_FATAL_FAILURE(SeedControlState(server, round));
    ASSERT_TRUE(server.Start()) << server.child()->Output();
    ActingClient classify(server.port(), ActingClient::kClassify, "r" + std::to_string(round),
                          kCertificates);
    ActingClient renew(server.port(), ActingClient::kRenew, "", kCertificates);
    ASSERT_TRUE(SomeAcknowledged(server, {&classify, &renew}));
    std::this_thread::sleep_for(RandomMoment(500ms));
    ASSERT_TRUE(disk.Fill());
    // Until both have been refused (or have nothing left to ask), then a random moment more.
    const int before = classify.refused() + renew.refused();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (classify.refused() + renew.refused() < before + 2 && server.child()->Running() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(classify.refused() + renew.refused(), before + 2) << "no change was refused";
    const KilledRound killed = KillDuring(server, SIGKILL, RandomMoment(300ms), [&] {
      classify.Join();
      renew.Join();
    });
    ASSERT_TRUE(killed.killed) << "the server ended before the kill:\n" << killed.server_log;
    refused += classify.refused() + renew.refused();
    ASSERT_NO_FATAL_FAILURE(CheckAfterKill(server, round, {&classify, &renew}));
  }
  std::printf("kill rounds on a full disk: %d changes refused\n", refused);
}

}  // namespace
}  // namespace tarnwick::testing
