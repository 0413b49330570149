// The vendor request worker with the real issuance engine and the in-process test connector: one
// claim per tick in file order, progress copied into the request, the outcome recorded, and no
// issuance for a vendor that was disabled after its request was queued.
#include "src/handoff/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/base/files.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/support/testsupport.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace tarnwick::handoff {
namespace {

using base::Time;
using identity::kHandoffIssued;
using identity::kStatusFailed;
using identity::kStatusPendingApproval;
using identity::kStatusQueued;
using identity::kStatusRunning;
using identity::kStatusSucceeded;
using identity::RequestRecord;
using identity::State;
using identity::Store;
using namespace std::chrono_literals;

// The fake clock's first reading and the creation time of each queued request. The clock moves
// when it is advanced, so times derived from it can be compared exactly, such as the job id in the
// first test.
const Time kStart = Time::FromCivil(2026, 3, 4, 5, 6, 7);

// Relays to the engine; after each report has reached the worker's callback, notes what the
// request in the store shows, and moves the clock on so that claim and completion differ.
class RecordingIssuer final : public Issuer {
 public:
  // The store and the clock must be the very ones the worker holds: the relay reads back what the
  // worker's callback wrote, and the advance has to show in the worker's next reading of the time.
  RecordingIssuer(engine::Engine e, std::shared_ptr<Store> store,
                  std::shared_ptr<base::FakeClock> clock)
      : engine_(std::move(e)), store_(std::move(store)), clock_(std::move(clock)) {}

  base::Result<model::IssueResult> IssueWithProgress(
      const base::Context& ctx, const model::IssueRequest& req,
      const model::ProgressFunc& progress) const override {
    calls++;
    last_request = req;
    // The worker's callback has to run first, because it writes the report to the store; a
    // snapshot taken before it would show the preceding stage. The request is found by job id,
    // since the issue request carries no request id.
    auto relay = [&](model::Progress p) {
      progress(p);
      const auto snapshot = store_->Snapshot();
      for (const auto& r : snapshot->requests)
        if (r.job_id == req.job_id)
          seen.push_back(r.stage + " " + std::to_string(r.progress) + " " + r.status_message);
    };
    auto out = engine_.IssueWithProgress(ctx, req, relay);
    // The worker reads the clock once for the claim and again for the completion, so the advance
    // has to lie between the two, before this call returns. It applies to failed issuances as
    // well.
    clock_->Advance(90s);
    return out;
  }

  // Mutable because the interface method is const. The fields have no lock: the tests read them on
  // the thread that ran RunOne, after it returned, and the test with a second thread looks at the
  // store instead.
  mutable int calls = 0;
  mutable model::IssueRequest last_request;
  mutable std::vector<std::string> seen;

 private:
  engine::Engine engine_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::FakeClock> clock_;
};

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testca::TestCA::Create();
    key_ = testca::NewRSAKey(2048);  // the artifact store matches vendor CSRs by RSA key
  }
  static void TearDownTestSuite() { key_.reset(); }

  // Each test gets a new store, connector and artifact directory, while the CA and the key are
  // shared by the suite. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    auto store = Store::OpenStore(dir_ / "state/vendor-state.json");
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = *store;
    clock_ = std::make_shared<base::FakeClock>(kStart);
    conn_ = std::make_shared<testca::TestConnector>("test", ca_);
    engine::Engine e;
    e.Providers = {{"test", conn_}};
    e.Artifacts.Root = dir_ / "artifacts";
    e.PollInterval = 1ms;
    e.MaximumWait = 10min;
    e.Now = clock_;
    // The engine is copied into the issuer, so it must be fully set up by now. The connector is
    // shared by pointer, which is why a test can still change its behaviour later.
    issuer_ = std::make_shared<RecordingIssuer>(e, store_, clock_);
    worker_ = Worker{.Store = store_, .Issuer = issuer_, .Now = clock_};

    State s;
    s.organisations = {{.id = "org-1", .name = "Org"}};
    // The order of vendors and assignments matters: the tests that disable one reach the records
    // of ven-1 as the first element of each list.
    s.vendors = {{.id = "ven-1", .name = "Vendor", .enabled = true},
                 {.id = "ven-2", .name = "Other", .enabled = true}};
    s.assignments = {
        {.id = "asg-1", .organisation_id = "org-1", .vendor_id = "ven-1", .enabled = true},
        {.id = "asg-2", .organisation_id = "org-1", .vendor_id = "ven-2", .enabled = true}};
    ASSERT_TRUE(store_->Replace(s).ok());
  }

  // A queued request of `vendor` with a CSR for `cn`.
  RequestRecord Queued(const std::string& id, const std::string& cn,
                       const std::string& vendor = "ven-1") {
    // The job id stays empty because the claim assigns it. The CSR carries the same names as the
    // record, as the engine refuses a CSR whose common name differs, and the provider is the key
    // under which the connector is registered.
    return RequestRecord{.id = id,
                         .identity_id = "identity-" + vendor,
                         .organisation_id = "org-1",
                         .vendor_id = vendor,
                         .common_name = cn,
                         .sans = {cn},
                         .source_ip = "192.0.2.1",
                         .status = std::string(kStatusQueued),
                         .decision_code = "allowed",
                         .created_at = kStart,
                         .provider = "test",
                         .renewal_before_days = 30,
                         .csr_pem = testca::MakeCSR(key_.get(), cn, {cn})};
  }
  // Appends in the order given, which is the order in which the worker claims. A failed assertion
  // in here leaves this helper but not the calling test.
  void Add(std::vector<RequestRecord> rs) {
    ASSERT_TRUE(store_
                    ->Update([&](State& s) {
                      for (auto& r : rs) s.requests.push_back(r);
                      return base::Status();
                    })
                    .ok());
  }
  RequestRecord Get(const std::string& id) {
    // The local variable keeps the snapshot alive during the loop; as a temporary inside the range
    // expression it would be destroyed before the first pass under the rules before C++23.
    const auto snapshot = store_->Snapshot();
    for (const auto& r : snapshot->requests)
      if (r.id == id) return r;
    // A missing id is recorded as a failure without ending the test, and the empty record returned
    // lets the caller's checks go on.
    ADD_FAILURE() << "no request " << id;
    return {};
  }

  static inline std::shared_ptr<testca::TestCA> ca_;
  static inline keymaterial::PKeyPtr key_;
  // Declared before the store so that it is destroyed after it, since members go in reverse order.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<testca::TestConnector> conn_;
  std::shared_ptr<RecordingIssuer> issuer_;
  Worker worker_;
  base::Context ctx_ = base::Context().WithTimeout(5min);
};

TEST_F(WorkerTest, IssuesTheVendorsOwnCSRAndRecordsTheOutcome) {
  RequestRecord q = Queued("vreq-1", "www.example.com");
  // The test keeps its own copy, because completion empties the CSR in the stored record and later
  // checks still compare against it.
  Add({q});

  RunOutcome out = worker_.RunOne(ctx_);
  EXPECT_TRUE(out.claimed);
  // The message is evaluated only when the check fails, and then there is an error to read.
  EXPECT_FALSE(out.error.has_value()) << out.error->text();

  // The engine got the request's own names, connector, window and CSR.
  ASSERT_EQ(issuer_->calls, 1);
  const model::IssueRequest& sent = issuer_->last_request;
  // The claim built this id from the clock: 2026-03-04 05:06:07 with nine fractional digits.
  EXPECT_EQ(sent.job_id, "job-20260304T050607.000000000");
  EXPECT_EQ(sent.common_name, "www.example.com");
  EXPECT_EQ(sent.sans, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(sent.provider, "test");
  EXPECT_EQ(sent.renewal_before_days, 30);
  EXPECT_EQ(sent.csr_pem, q.csr_pem);
  ASSERT_EQ(conn_->RequestCount(), 1);
  EXPECT_EQ(conn_->Requests()[0].CSR, q.csr_pem);

  // Every report was in the request while it ran.
  EXPECT_EQ(issuer_->seen, (std::vector<std::string>{
                               "validating 5 Validating certificate request",
                               "generating_key 15 Preparing certificate signing request",
                               "requesting 35 Submitting request to certificate authority",
                               "waiting 50 Waiting for certificate issuance",
                               "downloading 70 Downloading issued certificate",
                               "verifying 85 Verifying and storing certificate material",
                               "completed 100 Certificate issued successfully",
                           }));

  RequestRecord r = Get("vreq-1");
  EXPECT_EQ(r.status, kStatusSucceeded);
  EXPECT_EQ(r.stage, "completed");
  EXPECT_EQ(r.progress, 100);
  // This is the text set at completion; the engine's last report read "Certificate issued
  // successfully" and has been replaced.
  EXPECT_EQ(r.status_message, "Certificate issued");
  EXPECT_EQ(r.csr_pem, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.handoff_status, kHandoffIssued);
  // 05:06:07 plus 90 seconds gives 05:07:37.
  EXPECT_EQ(r.handoff_updated_at, kStart.Add(90s));  // the completion's time, not the claim's
  EXPECT_FALSE(r.provider_request_id.empty());
  EXPECT_EQ(r.certificate_path, dir_ / "artifacts/www.example.com/certificate.pem");

  // The stored certificate is the one issued for this CSR.
  auto pem = base::ReadFile(r.certificate_path);
  ASSERT_TRUE(pem.ok());
  auto block = keymaterial::DecodeFirstPEM(*pem);
  ASSERT_TRUE(block.has_value());
  auto leaf = keymaterial::ParseCertificate(block->Bytes);
  ASSERT_TRUE(leaf.ok());
  auto csr = keymaterial::ParseCSR(q.csr_pem);
  ASSERT_TRUE(csr.ok());
  // Compared with 1 because EVP_PKEY_eq also returns negative values, for example for keys of
  // different types, and these would count as true.
  EXPECT_EQ(EVP_PKEY_eq(leaf->PublicKey.get(), csr->PublicKey.get()), 1);
  ASSERT_TRUE(r.expires_at.has_value());
  EXPECT_EQ(*r.expires_at, leaf->NotAfter);
  // The key behind a vendor's CSR is not known to the engine, so there is none to store.
  EXPECT_FALSE(base::FileExists(dir_ / "artifacts/www.example.com/private-key.pem"));

  std::vector<std::string> types;
  const auto snapshot = store_->Snapshot();
  for (const auto& e : snapshot->audit_events) types.push_back(e.type);
  // The list is compared whole, so it also shows that seeding the state and adding the request
  // wrote no audit events.
  EXPECT_EQ(types,
            (std::vector<std::string>{"vendor.request.running", "vendor.request.succeeded"}));
}

TEST_F(WorkerTest, FailedIssuanceKeepsTheLastProgressAndTheEnginesError) {
  testca::Behaviour b = testca::Behaviour::EndsWith("rejected");
  conn_->SetBehaviour(b);
  Add({Queued("vreq-1", "www.example.com")});

  RunOutcome out = worker_.RunOne(ctx_);
  EXPECT_TRUE(out.claimed);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "certificate request ended with status \"rejected\"");

  RequestRecord r = Get("vreq-1");
  EXPECT_EQ(r.status, kStatusFailed);
  EXPECT_EQ(r.stage, "failed");
  EXPECT_EQ(r.status_message, "Certificate issuance failed");
  EXPECT_EQ(r.error, "certificate request ended with status \"rejected\"");
  // Completion replaces the stage and the message but leaves the percentage: the reports ran 5,
  // 15, 35, 50, and "downloading" with 70 was never reached.
  EXPECT_EQ(r.progress, 50);  // the last report, "waiting"
  EXPECT_EQ(r.csr_pem, "");
  EXPECT_EQ(r.handoff_status, "");
  EXPECT_FALSE(r.handoff_updated_at.has_value());
}

// Each case spoils one field of an otherwise valid request before it is stored. The worker still
// claims it and calls the engine, whose error text must arrive in the record unchanged.
TEST_F(WorkerTest, RequestsTheEngineRefusesFailWithItsMessage) {
  struct {
    const char* name;
    std::function<void(RequestRecord&)> change;
    std::string error;
  } cases[] = {
      {"unknown connector", [](RequestRecord& r) { r.provider = "gone"; },
       "unknown CA provider \"gone\""},
      {"CSR for another name",
       [](RequestRecord& r) {
         // A well-formed CSR signed with the same key, so that the name is the sole reason for the
         // refusal.
         r.csr_pem = testca::MakeCSR(key_.get(), "other.example.com", {"other.example.com"});
       },
       "CSR common name does not match request"},
      {"no CSR text", [](RequestRecord& r) { r.csr_pem = "not a csr"; },
       "validate CSR: CSR is not valid PEM"},
  };
  // The counter gives each case its own id. Failed requests stay in the store but are not queued
  // any more, so each tick claims the request just added.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRecord q = Queued("vreq-" + std::to_string(++n), "www.example.com");
    c.change(q);
    Add({q});
    RunOutcome out = worker_.RunOne(ctx_);
    EXPECT_TRUE(out.claimed);
    RequestRecord r = Get(q.id);
    EXPECT_EQ(r.status, kStatusFailed);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.csr_pem, "");
  }
  // The refusals came before anything was submitted to the connector.
  EXPECT_EQ(conn_->RequestCount(), 0);
}

// A request approved (or queued) while its vendor was enabled must not be issued once the vendor
// or its assignment has been switched off.
TEST_F(WorkerTest, DisabledVendorOrAssignmentIsNotIssued) {
  // Each case breaks one condition of the worker's check. With the vendor record gone, the
  // assignment is still there and enabled, so the rule that a missing vendor counts as disabled is
  // what stops the request.
  struct {
    const char* name;
    std::function<void(State&)> change;
  } cases[] = {
      {"vendor disabled", [](State& s) { s.vendors[0].enabled = false; }},
      {"assignment disabled", [](State& s) { s.assignments[0].enabled = false; }},
      {"assignment only in another organisation",
       [](State& s) { s.assignments[0].organisation_id = "org-2"; }},
      {"vendor record gone", [](State& s) { s.vendors.erase(s.vendors.begin()); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full copy taken before the change. Only the vendors and assignments are restored from it
    // later, since putting back the whole state would drop the request this case added.
    State before = *store_->Snapshot();
    RequestRecord q = Queued("vreq-" + std::to_string(++n), "www.example.com");
    Add({q});
    // The change comes after the request is queued, so the worker has to judge by the state at the
    // claim and not by that at submission.
    ASSERT_TRUE(store_
                    ->Update([&](State& s) {
                      c.change(s);
                      return base::Status();
                    })
                    .ok());

    RunOutcome out = worker_.RunOne(ctx_);
    EXPECT_TRUE(out.claimed);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->text(), kVendorDisabledError);
    RequestRecord r = Get(q.id);
    EXPECT_EQ(r.status, kStatusFailed);
    EXPECT_EQ(r.error, kVendorDisabledError);
    EXPECT_EQ(r.csr_pem, "");

    // Put vendors and assignments back for the next case.
    ASSERT_TRUE(store_
                    ->Update([&](State& s) {
                      s.vendors = before.vendors;
                      s.assignments = before.assignments;
                      return base::Status();
                    })
                    .ok());
  }
  // The issuer was not called at all in the four cases: the worker refuses before it builds an
  // issue request.
  EXPECT_EQ(issuer_->calls, 0);
  EXPECT_EQ(conn_->RequestCount(), 0);

  // Another vendor's request of the same organisation is still issued.
  Add({Queued("vreq-other", "api.example.com", "ven-2")});
  EXPECT_FALSE(worker_.RunOne(ctx_).error.has_value());
  EXPECT_EQ(Get("vreq-other").status, kStatusSucceeded);
}

// Ids and decision times both point the other way: "vreq-a" sorts before "vreq-b" and was decided
// an hour earlier, yet "vreq-b" goes first because it stands first in the file.
TEST_F(WorkerTest, OneClaimPerTickInFileOrder) {
  RequestRecord first = Queued("vreq-b", "first.example.com");
  RequestRecord second = Queued("vreq-a", "second.example.com");
  // The first in the file was approved after the second.
  first.decided_at = kStart.Add(1h);
  second.decided_at = kStart;
  RequestRecord pending = Queued("vreq-p", "pending.example.com");
  pending.status = std::string(kStatusPendingApproval);
  // The pending request comes first, so the claim has to pass over it instead of stopping there.
  Add({pending, first, second});

  EXPECT_TRUE(worker_.RunOne(ctx_).claimed);
  EXPECT_EQ(Get("vreq-b").status, kStatusSucceeded);
  EXPECT_EQ(Get("vreq-a").status, kStatusQueued);
  EXPECT_TRUE(worker_.RunOne(ctx_).claimed);
  EXPECT_EQ(Get("vreq-a").status, kStatusSucceeded);
  EXPECT_EQ(Get("vreq-p").status, kStatusPendingApproval);
  EXPECT_EQ(issuer_->calls, 2);
}

TEST_F(WorkerTest, EmptyQueueAndInterruptedRequestsClaimNothing) {
  RequestRecord q = Queued("vreq-1", "www.example.com");
  // Stands for a request that was being issued when the process ended. Recovery marks it failed
  // and does not queue it again, so the next tick finds nothing.
  q.status = std::string(kStatusRunning);
  Add({q});
  ASSERT_TRUE(store_->RecoverInterrupted(kStart).ok());
  ASSERT_EQ(Get("vreq-1").stage, "interrupted");
  // Read after the recovery, so that the later comparison covers the tick alone.
  auto before = base::ReadFile(store_->path());
  ASSERT_TRUE(before.ok());

  RunOutcome out = worker_.RunOne(ctx_);
  EXPECT_FALSE(out.claimed);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(*base::ReadFile(store_->path()), *before);  // nothing written
  EXPECT_EQ(Get("vreq-1").status, kStatusFailed);
  EXPECT_EQ(issuer_->calls, 0);
}

TEST_F(WorkerTest, RunTicksAtOnceAndReturnsWhenTheContextEnds) {
  Add({Queued("vreq-1", "www.example.com")});
  std::stop_source stop;
  std::atomic<bool> returned = false;
  // The thread uses the test's locals by reference, so it must be joined before they go. Until
  // then the checks are non-fatal: an early return would destroy a joinable thread and terminate
  // the process.
  std::thread t([&] {
    // A period far longer than the test: only the first pass, which runs at once, can issue.
    worker_.Run(base::Context().WithStop(stop.get_token()), std::chrono::hours(1));
    returned = true;
  });
  // Waits at most about 60 seconds, 6000 rounds of 10 ms, and ends as soon as the request has
  // succeeded.
  for (int i = 0; i < 6000 && Get("vreq-1").status != kStatusSucceeded; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Get("vreq-1").status, kStatusSucceeded);
  // The stop has to come before the join; otherwise the join would wait for a loop whose next tick
  // is an hour away.
  stop.request_stop();
  t.join();
  EXPECT_TRUE(returned);
}

// The limit itself is kept: 999 ms becomes five seconds, while 1 s stays 1 s. Zero and negative
// periods take the same branch as other short ones.
TEST(WorkerIntervalTest, BelowOneSecondMeansFive) {
  struct {
    std::chrono::nanoseconds given, used;
  } cases[] = {{0s, 5s}, {999ms, 5s}, {-1s, 5s}, {1s, 1s}, {5s, 5s}, {1min, 1min}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveWorkerInterval(c.given), c.used);
}

}  // namespace
}  // namespace tarnwick::handoff
