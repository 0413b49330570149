// The control loop's pass against a real Pebble, with the real server stopped in the middle of
// it: killed (kill -9) right after an issuance stored its certificate, or stopped by SIGTERM (as
// the service manager and the restart after a settings save stop it) while the pass has jobs
// left, or stopped either way while Pebble, paused with SIGSTOP, has a finalisation in hand.
// After each stop the server is started again and runs the pass to its end. Every certificate
// then holds the one certificate that Pebble issued for it: nothing issued is lost and nothing
// is ordered twice, and no job that the pass had not reached failed (so none was mailed as
// failed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kOwner[] = "org-e2e";

// The control state as the server last wrote it, read from the file (never opened as a
// repository while the server runs: opening one tidies the directory's temporary files).
struct StateOnDisk {
  std::map<std::string, boost::json::object> jobs, certificates;
  std::vector<std::string> event_types;
};

std::optional<StateOnDisk> ReadState(const std::string& path) {
  auto text = repository::jsonfile::Repository::ReadStateFiles(path);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  StateOnDisk out;
  const auto& o = doc->as_object();
  for (const auto& kv : o.at("jobs").as_object())
    out.jobs[std::string(kv.key())] = kv.value().as_object();
  for (const auto& kv : o.at("certificates").as_object())
    out.certificates[std::string(kv.key())] = kv.value().as_object();
  for (const auto& e : o.at("events").as_array())
    out.event_types.push_back(std::string(e.at("type").as_string()));
  return out;
}

std::string Member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class ControlPassE2E : public ::testing::Test {
 protected:
  static constexpr int kJobs = 3;

  void SetUp() override {
    const std::string ca_copy = dir_ / "pebble-ca.pem";
    server_ = std::make_unique<ServerFixture>(
        boost::json::object{{"poll_seconds", 1}, {"scheduler_seconds", 1}},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
    auto pebble = e2e::Pebble::Start({.http_port = server_->port(), .va_sleep_seconds = va_sleep_});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);
    ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile(pebble_->ca_file()), 0644));
    auto cfg = base::json::Parse(*base::ReadFile(server_->ConfigPath()));
    ASSERT_TRUE(cfg.ok());
    cfg->as_object()["acme_providers"] = boost::json::array{pebble_->Connector()};
    ASSERT_TRUE(
        base::WriteFileInPlace(server_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));
    ASSERT_NO_FATAL_FAILURE(Seed());
  }

  std::string StatePath() const { return server_->VarLib("control-state.json"); }

  // kJobs pending certificates through Pebble, each with an issue job due now, in this order.
  void Seed() {
    auto repo = repository::jsonfile::Repository::Open(StatePath());
    ASSERT_TRUE(repo.ok()) << repo.error().text();
    const base::Time now = base::Time::Now().TruncateToSeconds();
    for (int i = 0; i < kJobs; ++i) {
      model::Certificate c;
      c.id = "cert-" + std::string(23, '0') + std::to_string(i);
      c.owner_id = kOwner;
      c.common_name = "pass" + std::to_string(i) + ".example.test";
      c.sans = {c.common_name};
      c.provider = "pebble";
      c.deployment_owner = "internal_staff";
      c.renewal_before_days = 30;
      c.renewal_mode = "automatic";
      c.renewal_retry_count = 3;
      c.renewal_retry_delay_minutes = 60;
      c.status = "pending";
      c.created_at = now;
      c.updated_at = now;
      ASSERT_TRUE((*repo)->CreateCertificate({}, c));
      model::Job j;
      j.id = "job-" + std::string(23, '0') + std::to_string(i);
      j.owner_id = kOwner;
      j.certificate_id = c.id;
      j.operation = "issue";
      j.status = "queued";
      j.stage = "queued";
      j.status_message = "Waiting to run";
      j.run_at = now.Add(std::chrono::seconds(i - kJobs));
      j.created_at = now;
      j.updated_at = now;
      ASSERT_TRUE((*repo)->CreateJob({}, j));
      ids_.push_back(j.id);
    }
  }

  // How many certificates the engine has stored so far.
  int Stored() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(server_->VarLib("artifacts"), ec))
      n += e.path().filename() == "certificate.pem";
    return n;
  }
  // How many certificates Pebble has issued.
  int Issued() const {
    auto log = base::ReadFile(pebble_->dir() + "/pebble.log");
    if (!log) return -1;
    int n = 0;
    for (size_t at = 0; (at = log->find("Issued certificate serial", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  }

  // Waits (bounded) until `done` holds, checking every few milliseconds.
  template <class F>
  bool WaitFor(F done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (!server_->child()->Running()) return done();
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool AllEnded() {
    auto s = ReadState(StatePath());
    if (!s) return false;
    for (const auto& id : ids_) {
      const std::string st = Member(s->jobs[id], "status");
      if (st != "succeeded" && st != "failed") return false;
    }
    return true;
  }

  // Starts the server again and lets it run the pass to its end; then every certificate is
  // active with the one certificate that Pebble issued for it.
  void FinishAndCheck() {
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
    ASSERT_TRUE(WaitFor([&] { return AllEnded(); }, 240s)) << server_->child()->Output();
    server_->Stop();
    auto s = ReadState(StatePath());
    ASSERT_TRUE(s);
    for (const auto& id : ids_) {
      const auto& job = s->jobs[id];
      EXPECT_EQ(Member(job, "status"), "succeeded") << boost::json::serialize(job);
      const auto& cert = s->certificates[Member(job, "certificate_id")];
      EXPECT_EQ(Member(cert, "status"), "active") << boost::json::serialize(cert);
      auto pem = base::ReadFile(server_->root() + Member(cert, "certificate_path"));
      ASSERT_TRUE(pem.ok()) << boost::json::serialize(cert);
      auto status = pebble_->CertStatus(*pem);
      ASSERT_TRUE(status.ok()) << status.error().text();
      EXPECT_EQ(status->first, "Valid");
      auto block = keymaterial::DecodeFirstPEM(*pem);
      ASSERT_TRUE(block);
      auto leaf = keymaterial::ParseCertificate(block->Bytes);
      ASSERT_TRUE(leaf.ok());
      EXPECT_EQ(Member(cert, "expires_at"), leaf->NotAfter.RFC3339());
    }
    // One order per certificate: a certificate stored before a stop was adopted, not ordered
    // again.
    EXPECT_EQ(Issued(), kJobs) << *base::ReadFile(pebble_->dir() + "/pebble.log");
    for (const auto& t : s->event_types) EXPECT_NE(t, "job.failed");
  }

  int va_sleep_ = 0;  // Pebble's PEBBLE_VA_SLEEPTIME, when above 0
  TempDir dir_;
  std::unique_ptr<ServerFixture> server_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::vector<std::string> ids_;
};

// kill -9 the moment an issuance has stored its certificate (when its outcome may not be on
// disk yet), at a different issuance each round.
TEST_F(ControlPassE2E, AKillRightAfterAnIssuanceLosesNothingAndOrdersNothingTwice) {
  std::mt19937 rng(std::random_device{}());
  // The issuances to kill after: two distinct ones of the pass, in order.
  std::vector<int> at = {1 + int(rng() % (kJobs - 1)), 0};
  at[1] = at[0] + 1;
  for (int k : at) {
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
    ASSERT_TRUE(WaitFor([&] { return Stored() >= k; }, 240s)) << server_->child()->Output();
    server_->child()->Kill(SIGKILL);
    server_->child()->Wait(10s);
  }
  FinishAndCheck();
}

// SIGTERM while the pass has jobs left, at a random point after its first issuance began: the
// jobs that the pass had not reached stay queued (never started, never failed), and everything
// runs to its end after the restart.
TEST_F(ControlPassE2E, SigtermDuringAPassFailsNoJobThePassHadNotReached) {
  std::mt19937 rng(std::random_device{}());
  ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  // Somewhere inside the first issuance: as soon as the job shows running, or once its
  // certificate is stored.
  const bool after_store = rng() % 2 == 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (after_store) return Stored() >= 1;
        auto s = ReadState(StatePath());
        return s && Member(s->jobs[ids_[0]], "status") == "running";
      },
      240s))
      << server_->child()->Output();
  server_->child()->Kill(SIGTERM);
  // Within the service manager's stop time-out: the stop may wait for the job under way and, once
  // it is cut off, for an order that its authority was already finalising.
  EXPECT_NE(server_->child()->Wait(90s), -1);
  auto s = ReadState(StatePath());
  ASSERT_TRUE(s);
  int unreached = 0;
  for (const auto& id : ids_) {
    const auto& job = s->jobs[id];
    const std::string st = Member(job, "status");
    EXPECT_NE(st, "failed") << boost::json::serialize(job);
    if (st == "queued") {
      ++unreached;
      EXPECT_EQ(Member(job, "stage"), "queued") << boost::json::serialize(job);
      EXPECT_FALSE(job.contains("started_at")) << boost::json::serialize(job);
    }
  }
  EXPECT_GE(unreached, 1);  // the last job is never reached during the first issuance
  for (const auto& t : s->event_types) EXPECT_NE(t, "job.failed");
  FinishAndCheck();
}

// A slowed Pebble (PEBBLE_VA_SLEEPTIME), paused with SIGSTOP the moment it processes the first
// finalisation, while the server is stopped.
class ControlPassPausedAuthorityE2E : public ControlPassE2E {
 protected:
  void SetUp() override {
    va_sleep_ = 2;
    ControlPassE2E::SetUp();
  }
  void TearDown() override { pebble_->Signal(SIGCONT); }

  // Starts the server and pauses Pebble once it processes the first job's finalisation.
  void PauseAtTheFirstFinalisation() {
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
    ASSERT_TRUE(pebble_->WaitForLog("Processing finalization", 1, 240s))
        << server_->child()->Output();
    pebble_->Signal(SIGSTOP);
  }
};

// The reviewer's steps: SIGTERM while the paused authority has the first job's finalisation, and
// Pebble goes on 4 s later. The stop lets the job under way go on for its grace: its requests that
// get no answer meanwhile are sent again, the job ends with its certificate, and the jobs the
// pass had not reached stay queued. After the restart every record holds the one certificate
// Pebble issued for it: nothing was ordered twice, and no job failed.
TEST_F(ControlPassPausedAuthorityE2E, ASigtermWhileTheAuthorityIsPausedOrdersNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(PauseAtTheFirstFinalisation());
  server_->child()->Kill(SIGTERM);
  std::this_thread::sleep_for(4s);
  pebble_->Signal(SIGCONT);
  EXPECT_NE(server_->child()->Wait(90s), -1);
  auto s = ReadState(StatePath());
  ASSERT_TRUE(s);
  EXPECT_EQ(Member(s->jobs[ids_[0]], "status"), "succeeded")
      << boost::json::serialize(s->jobs[ids_[0]]);
  for (const auto& t : s->event_types) EXPECT_NE(t, "job.failed");
  EXPECT_EQ(Issued(), 1);
  FinishAndCheck();
}

// The server killed (kill -9) while the paused authority has the first job's finalisation: the
// job had kept its order, with the new key (mode 0600, in the record's own directory, not where
// a live certificate's key lies), before the finalisation was sent, so at the next start it
// fetches that order's certificate and stores it with that key instead of ordering another.
TEST_F(ControlPassPausedAuthorityE2E, AKillWhileTheAuthorityIsPausedTakesTheOrderUpAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(PauseAtTheFirstFinalisation());
  server_->child()->Kill(SIGKILL);
  server_->child()->Wait(10s);
  auto s = ReadState(StatePath());
  ASSERT_TRUE(s);
  const std::string cert_id = Member(s->jobs[ids_[0]], "certificate_id");
  const std::string dir = server_->VarLib("artifacts/pass0.example.test/" + cert_id);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/pending-private-key.pem").c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(base::FileExists(dir + "/pending-order.json"));
  const std::string pending_key = *base::ReadFile(dir + "/pending-private-key.pem");
  pebble_->Signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(FinishAndCheck());
  EXPECT_EQ(*base::ReadFile(dir + "/private-key.pem"), pending_key);
  EXPECT_FALSE(base::FileExists(dir + "/pending-order.json"));
  s = ReadState(StatePath());
  ASSERT_TRUE(s);
  EXPECT_NE(std::ranges::find(s->event_types, "job.requeued"), s->event_types.end());
}

}  // namespace
}  // namespace tarnwick::testing
