/*
 * Runs Engine against test connectors that share one test CA, and checks results, error texts,
 * progress reports and the files left on disk. The fixture wires an Engine to a fresh temporary
 * artifact root, a fake clock and two named connectors, "test" and "plain". Issue() runs one
 * issuance and records its reports, which Stages() condenses to stage names, while Tree() lists
 * what was stored. Tests that need a special authority change the behaviour of conn_ or put their
 * own connector under engine_.Providers["test"], after which conn_ no longer sees the requests.
 * The last groups cut an issuance off after its order was kept and check how the next one for the
 * same record goes on.
 */
#include "src/engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/keymaterial/keymaterial.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace tarnwick::engine {
namespace {
namespace fs = std::filesystem;
using testca::Behaviour;
using namespace std::chrono_literals;

// One progress call, copied out so that it outlives the callback. The defaulted equality lets a
// whole run of reports be compared with a literal list, order included.
struct Report {
  std::string stage;
  int64_t percent;
  std::string message;
  bool operator==(const Report&) const = default;
};

// The CA and the RSA key are made once for the suite and shared, so tests must not change them.
// The artifact root, connectors, clock and engine are made anew for each test, which keeps request
// counts and stored files from leaking between tests.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testca::TestCA::Create();
    // key_ is a borrowed pointer into this holder. It is valid from here until TearDownTestSuite
    // deletes the holder, so it must not be freed on its own.
    owned_key_ = new keymaterial::PKeyPtr(testca::NewRSAKey(2048));
    key_ = owned_key_->get();
  }
  static void TearDownTestSuite() { delete owned_key_; }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a string literal.
    char tmpl[] = "/tmp/tw-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    conn_ = std::make_shared<testca::RevokingTestConnector>("test", ca_);
    plain_ = std::make_shared<testca::TestConnector>("plain", ca_);
    // The map keys are what a request's provider is matched against. Both entries issue from the
    // same CA, but only "test" offers revocation, which the Revocation test relies on.
    engine_.Providers = {{"test", conn_}, {"plain", plain_}};
    engine_.Artifacts.Root = root_;
    engine_.ExternalRequester = "ops@example.com";
    // Must stay above zero: zero would select the 15 second default and make each test that polls
    // more than once crawl.
    engine_.PollInterval = 10ms;
    engine_.MaximumWait = 10min;  // key generation on a loaded machine can be slow
    // Supplies issued_at and nothing about waiting: poll intervals and deadlines still pass in
    // real time, so the tests with a short MaximumWait really wait that long.
    clock_ = std::make_shared<base::FakeClock>(base::Time::FromCivil(2024, 5, 6, 7, 8, 9));
    engine_.Now = clock_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A request for a caller's CSR (no key generation, so fast).
  model::IssueRequest CSRRequest(const std::string& cn, std::vector<std::string> sans = {}) {
    model::IssueRequest r;
    r.job_id = "job-1";
    r.common_name = cn;
    r.sans = sans;
    r.provider = "test";
    std::vector<std::string> names{cn};
    for (const auto& s : sans) names.push_back(s);
    // The CSR is fixed here. Tests that change common_name or sans on the returned request leave
    // the CSR as it was, which is how the mismatch cases are made.
    r.csr_pem = testca::MakeCSR(key_, cn, names);
    return r;
  }

  base::Result<model::IssueResult> Issue(const model::IssueRequest& r,
                                         const base::Context& ctx = {}) {
    // Clearing first makes reports_ and Stages() describe the latest issuance alone, so a test may
    // call Issue() repeatedly. The callback runs synchronously on this thread, so the vector needs
    // no lock.
    reports_.clear();
    return engine_.IssueWithProgress(ctx, r, [this](model::Progress p) {
      reports_.push_back({p.stage, p.percent, p.message});
    });
  }
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(r.stage);
    return out;
  }
  // Lists directories as well as files, relative to the root. Comparing the whole set also catches
  // a leftover temporary file or an empty directory, and a set is used because directory iteration
  // has no fixed order.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.insert(fs::relative(e.path(), root_).string());
    return out;
  }

  static std::shared_ptr<testca::TestCA> ca_;
  static EVP_PKEY* key_;
  static keymaterial::PKeyPtr* owned_key_;
  std::string root_;
  std::shared_ptr<testca::RevokingTestConnector> conn_;
  std::shared_ptr<testca::TestConnector> plain_;
  std::shared_ptr<base::FakeClock> clock_;
  Engine engine_;
  std::vector<Report> reports_;
};
std::shared_ptr<testca::TestCA> EngineTest::ca_;
EVP_PKEY* EngineTest::key_ = nullptr;
keymaterial::PKeyPtr* EngineTest::owned_key_ = nullptr;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so a
  // comparison with 0600 also fails if one of those is set.
  return st.st_mode & 07777;
}

TEST_F(EngineTest, GeneratedKeyIssuanceReportsSevenStagesAndStoresTheFiles) {
  model::IssueRequest r;
  r.job_id = "job-7";
  r.common_name = "Www.Example.com";
  // The first entry checks trimming. The second equals the common name once that is lower-cased,
  // so it must be merged: three names go in and the CSR carries two, the common name first.
  r.sans = {" api.example.com ", "www.example.com"};
  r.provider = "test";
  auto res = Issue(r);
  ASSERT_TRUE(res.ok()) << res.error().text();

  EXPECT_EQ(reports_, (std::vector<Report>{
                          {"validating", 5, "Validating certificate request"},
                          {"generating_key", 15, "Preparing certificate signing request"},
                          {"requesting", 35, "Submitting request to certificate authority"},
                          {"waiting", 50, "Waiting for certificate issuance"},
                          {"downloading", 70, "Downloading issued certificate"},
                          {"verifying", 85, "Verifying and storing certificate material"},
                          {"completed", 100, "Certificate issued successfully"},
                      }));

  // The connector saw the names as given; the CSR carries them trimmed and lower-cased.
  auto reqs = conn_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].CommonName, "Www.Example.com");
  EXPECT_EQ(reqs[0].SANs, r.sans);
  EXPECT_EQ(reqs[0].ExternalRequester, "ops@example.com");
  auto csr = keymaterial::ParseCSR(reqs[0].CSR);
  ASSERT_TRUE(csr.ok());
  EXPECT_EQ(csr->DNSNames, (std::vector<std::string>{"www.example.com", "api.example.com"}));

  // The directory takes the common name as the request spells it, capitals included, although the
  // names in the CSR are lower-cased.
  std::string dir = root_ + "/Www.Example.com";
  EXPECT_EQ(res->contract_version, "1.0");
  EXPECT_EQ(res->job_id, "job-7");
  EXPECT_EQ(res->status, "success");
  EXPECT_EQ(res->provider, "test");
  EXPECT_EQ(res->provider_request_id, "test-order-1");
  EXPECT_EQ(res->common_name, "Www.Example.com");
  EXPECT_EQ(res->sans, csr->DNSNames);
  // The request leaves renewal_before_days unset, so this is the default being applied.
  EXPECT_EQ(res->renewal_before_days, 30);
  EXPECT_EQ(res->issued_at, clock_->Now());
  // Measured from the current time and not from clock_: that clock stands in May 2024, and a bound
  // taken from it would say next to nothing about a certificate issued now.
  EXPECT_GT(res->expires_at, base::Time::Now().AddDays(89));
  EXPECT_EQ(res->certificate_path, dir + "/certificate.pem");
  EXPECT_EQ(res->private_key_path, dir + "/private-key.pem");
  EXPECT_EQ(res->csr_path, dir + "/request.csr");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(res->certificate_path), 0644u);
  EXPECT_EQ(ModeOf(res->private_key_path), 0600u);
  EXPECT_EQ(ModeOf(res->csr_path), 0644u);
  // The stored CSR must be byte for byte the one the connector was sent, not a second encoding of
  // it.
  EXPECT_EQ(*base::ReadFile(res->csr_path), reqs[0].CSR);
  EXPECT_EQ(Tree(), (std::set<std::string>{"Www.Example.com", "Www.Example.com/certificate.pem",
                                           "Www.Example.com/private-key.pem",
                                           "Www.Example.com/request.csr"}));
}

// The first report goes out before any check, so even a request refused at once leaves
// "validating" behind, and the connector is never asked.
TEST_F(EngineTest, EmptyJobIDFailsAfterTheFirstReport) {
  auto r = CSRRequest("a.example.com");
  r.job_id = "";
  auto res = Issue(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "job_id is required");
  EXPECT_EQ(Stages(), (std::vector<std::string>{"validating"}));
  EXPECT_EQ(conn_->RequestCount(), 0);
}

TEST_F(EngineTest, CommonNameMustBeADNSName) {
  for (std::string cn : {"example.com.", " example.com", "example.com ", "localhost",
                         "a_b.example.com", "a.*.example.com", "*example.com", "**.example.com",
                         "a*.example.com", "-a.example.com", "a-.example.com", "192.168.0.1",
                         "example.c0m", "", "../../etc.example.com", "a/b.example.com", "*"}) {
    // The CSR stays a good one for a.example.com, so the refusal can come only from the name
    // check, which has to run before the CSR is compared.
    model::IssueRequest r = CSRRequest("a.example.com");
    r.common_name = cn;
    auto bad = Issue(r);
    ASSERT_FALSE(bad.ok()) << cn;
    EXPECT_EQ(bad.error().text(), "common_name must be a valid DNS name") << cn;
  }
  for (std::string cn : {"*.example.com", "A.Example.COM", "x.y.z.example.co", "1a.example.com"}) {
    EXPECT_TRUE(ValidDNSName(cn)) << cn;
  }
  // Both sides of the label limit: 63 characters pass and 64 do not.
  EXPECT_TRUE(ValidDNSName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(ValidDNSName(std::string(64, 'a') + ".com"));
}

TEST_F(EngineTest, RenewalDaysAndSANChecks) {
  // Zero days stands for an omitted value and becomes 30; 3650 is the last accepted value and 3651
  // the first refused. SANs are trimmed before the check, so " b.example.com " passes, while the
  // blank inside "\tb .example.com" survives trimming and is refused. The error quotes the SAN as
  // given, with the tab escaped.
  struct Case {
    int64_t days;
    std::vector<std::string> sans;
    std::string want_error;  // empty: issues
    int64_t want_days;
  } cases[] = {
      {3650, {}, "", 3650},
      {0, {}, "", 30},
      {45, {" b.example.com "}, "", 45},
      {3651, {}, "renewal_before_days must be between 1 and 3650, or omitted for 30", 0},
      {-1, {}, "renewal_before_days must be between 1 and 3650, or omitted for 30", 0},
      {0, {"b.example.com", "bad_name.example.com"}, "invalid SAN \"bad_name.example.com\"", 0},
      {0, {""}, "invalid SAN \"\"", 0},
      {0, {"\tb .example.com"}, "invalid SAN \"\\tb .example.com\"", 0},
  };
  // conn_ serves all rows, and refused rows stop at "validating" without reaching it.
  // Requests()[2] after the loop is therefore the third issuing row, the one with 45 days; adding
  // or moving an issuing row above it shifts that index.
  for (const auto& c : cases) {
    auto r = CSRRequest("a.example.com");
    r.renewal_before_days = c.days;
    r.sans = c.sans;
    auto res = Issue(r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(res.ok()) << c.days << ": " << res.error().text();
      EXPECT_EQ(res->renewal_before_days, c.want_days);
    } else {
      ASSERT_FALSE(res.ok()) << c.days;
      EXPECT_EQ(res.error().text(), c.want_error);
      EXPECT_EQ(Stages(), (std::vector<std::string>{"validating"}));
    }
  }
  // The SAN with blanks reached the connector with them.
  EXPECT_EQ(conn_->Requests()[2].SANs, (std::vector<std::string>{" b.example.com "}));
}

// The provider name is looked up as it stands, without folding case, and the lookup happens before
// any key or CSR work, as the single stage shows.
TEST_F(EngineTest, UnknownProviderIsCaseSensitive) {
  auto r = CSRRequest("a.example.com");
  r.provider = "Test";
  auto res = Issue(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "unknown CA provider \"Test\"");
  EXPECT_EQ(Stages(), (std::vector<std::string>{"validating"}));
}

TEST_F(EngineTest, StatusWords) {
  // The connector answers with the entries of statuses one per query and then with final_status.
  // For the third row that makes pending, an empty word, processing and issued, so four queries;
  // an empty status just means keep polling. Words are matched without regard to case, but the
  // error quotes them as the authority wrote them.
  struct Case {
    std::vector<std::string> statuses;
    std::string final_status;
    std::string want_error;  // empty: issues
    int want_status_calls;
  } cases[] = {
      {{}, "ISSUED", "", 1},
      {{}, "Issued", "", 1},
      {{"pending", "", "processing"}, "issued", "", 4},
      {{}, "Rejected", "certificate request ended with status \"Rejected\"", 1},
      {{"pending"}, "FAILED", "certificate request ended with status \"FAILED\"", 2},
      {{}, "revoked", "certificate request ended with status \"revoked\"", 1},
      {{}, "Cancelled", "certificate request ended with status \"Cancelled\"", 1},
  };
  for (const auto& c : cases) {
    Behaviour b;
    b.statuses = c.statuses;
    b.final_status = c.final_status;
    // A new connector per row starts StatusCount at zero, so the expected number of queries
    // belongs to this row alone.
    auto conn = std::make_shared<testca::TestConnector>("test", ca_, b);
    engine_.Providers["test"] = conn;
    auto res = Issue(CSRRequest("a.example.com"));
    if (c.want_error.empty()) {
      EXPECT_TRUE(res.ok()) << c.final_status << ": " << res.error().text();
    } else {
      ASSERT_FALSE(res.ok()) << c.final_status;
      EXPECT_EQ(res.error().text(), c.want_error);
      EXPECT_EQ(Stages().back(), "waiting");
    }
    EXPECT_EQ(conn->StatusCount(), c.want_status_calls) << c.final_status;
  }
}

TEST_F(EngineTest, PendingUntilTheMaximumWaitPlacesExactlyOneOrder) {
  engine_.MaximumWait = 300ms;
  // "canceled" with one l and "expired" are not among the words that end an issuance. Unlike
  // "Cancelled" in StatusWords, they are polled like "pending" until the wait runs out.
  for (std::string word : {"pending", "canceled", "expired"}) {
    // The connector ignores the deadline, so it is the engine's wait that ends the issuance.
    Behaviour b = Behaviour::EndsWith(word);
    b.honour_context = false;
    auto conn = std::make_shared<testca::TestConnector>("test", ca_, b);
    engine_.Providers["test"] = conn;
    auto res = Issue(CSRRequest("a.example.com"));
    ASSERT_FALSE(res.ok()) << word;
    EXPECT_EQ(res.error().text(), "wait for certificate issuance: context deadline exceeded");
    EXPECT_TRUE(res.error().is(base::ErrorKind::kTimeout));
    // Running out of time must not lead to a second submission: polling repeats the status query,
    // never the request.
    EXPECT_EQ(conn->RequestCount(), 1) << word;
    EXPECT_GE(conn->StatusCount(), 1) << word;
    EXPECT_EQ(conn->DownloadCount(), 0);
    EXPECT_EQ(Stages().back(), "waiting");
  }
}

// A connector that notes the deadline of the context its request was given.
class DeadlineNotingConnector : public testca::TestConnector {
 public:
  using TestConnector::TestConnector;
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override {
    // Taken before the call is passed on, so it is the deadline the engine set for the request
    // itself.
    deadline = ctx.deadline();
    return TestConnector::Request(ctx, req);
  }
  std::optional<base::Context::Clock::time_point> deadline;
};

TEST_F(EngineTest, TheMaximumWaitStartsOnceTheKeyIsMade) {
  // However long the key takes on a busy machine, the authority still gets the whole wait.
  auto conn = std::make_shared<DeadlineNotingConnector>("test", ca_);
  engine_.Providers["test"] = conn;
  // Without csr_pem the engine makes a key, which is the step whose duration must not count
  // against the wait.
  model::IssueRequest r;
  r.job_id = "job-1";
  r.common_name = "a.example.com";
  r.provider = "test";
  base::Context::Clock::time_point key_made{};
  auto res = engine_.IssueWithProgress({}, r, [&](model::Progress p) {
    // "requesting" is reported after the key is made and before the connector is called. If the
    // wait began before the key, the deadline would fall short of key_made plus MaximumWait by the
    // time the key took, and the last check would fail.
    if (p.stage == kStageRequesting) key_made = base::Context::Clock::now();
  });
  ASSERT_TRUE(res.ok()) << res.error().text();
  ASSERT_TRUE(conn->deadline);
  EXPECT_GE(*conn->deadline, key_made + engine_.MaximumWait);
}

TEST_F(EngineTest, AStatusQueryCutOffByTheMaximumWaitEndsTheWait) {
  engine_.MaximumWait = 200ms;
  Behaviour b = Behaviour::Pending();
  // At 60 seconds against a wait of 200 ms, the deadline falls inside the first query and not in
  // the pause between two. The error must still be the timeout of the wait, not one with the
  // "check issuance status" prefix.
  b.status_delay = 60s;  // the authority does not answer before the deadline
  auto conn = std::make_shared<testca::TestConnector>("test", ca_, b);
  engine_.Providers["test"] = conn;
  auto res = Issue(CSRRequest("a.example.com"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "wait for certificate issuance: context deadline exceeded");
  EXPECT_TRUE(res.error().is(base::ErrorKind::kTimeout));
  EXPECT_EQ(conn->StatusCount(), 1);
  EXPECT_EQ(conn->DownloadCount(), 0);
}

TEST_F(EngineTest, CallersCancellationEndsTheWait) {
  auto conn = std::make_shared<testca::TestConnector>("test", ca_, Behaviour::Pending());
  engine_.Providers["test"] = conn;
  std::stop_source stop;
  // Declared after conn and stop, both captured by reference, so it is joined before they are
  // destroyed. Waiting for the first status query makes sure the cancellation lands in the polling
  // phase and not in an earlier step.
  std::jthread canceller([&] {
    // Cancel once the engine is polling.
    while (conn->StatusCount() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto res = Issue(CSRRequest("a.example.com"), base::Context().WithStop(stop.get_token()));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "wait for certificate issuance: context canceled");
}

TEST_F(EngineTest, ConnectorFailuresCarryTheirPrefixes) {
  Behaviour req_err, status_err, download_err, not_pem;
  req_err.request_error = "authority refused";
  status_err.status_error = "authority unreachable";
  download_err.download_error = "not ready";
  not_pem.download_text = "{\"certificate\":null}";
  // Each row fails one step further along, and last_stage shows that the stage is reported before
  // its step runs. In the last row the download itself succeeds with JSON text, so the failure
  // surfaces only when the certificate is stored.
  struct Case {
    std::string name;
    Behaviour b;
    std::string want;
    std::string last_stage;
  } cases[] = {
      {"request", req_err, "request certificate: authority refused", "requesting"},
      {"status", status_err, "check issuance status: authority unreachable", "waiting"},
      {"download", download_err, "download certificate: not ready", "downloading"},
      {"not pem", not_pem, "store certificate: download did not contain a PEM certificate",
       "verifying"},
  };
  for (const auto& c : cases) {
    conn_->SetBehaviour(c.b);
    auto res = Issue(CSRRequest("a.example.com"));
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().text(), c.want);
    EXPECT_EQ(Stages().back(), c.last_stage) << c.name;
  }
  // None of the four failures may leave even the certificate's directory behind.
  EXPECT_TRUE(Tree().empty());
}

TEST_F(EngineTest, CallersCSR) {
  // A common name that differs only in case is accepted; no key and no CSR are stored.
  auto r = CSRRequest("Vendor.Example.com");
  r.common_name = "vendor.example.com";
  auto res = Issue(r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(conn_->Requests()[0].CSR, r.csr_pem);  // handed over exactly as supplied
  EXPECT_TRUE(res->private_key_path.empty());
  EXPECT_TRUE(res->csr_path.empty());
  // With a caller's CSR the two paths have to be absent from the JSON, not present as empty
  // strings.
  std::string json = base::json::Encode(*res);
  EXPECT_EQ(json.find("private_key_path"), std::string::npos);
  EXPECT_EQ(json.find("csr_path"), std::string::npos);
  EXPECT_EQ(Tree(),
            (std::set<std::string>{"vendor.example.com", "vendor.example.com/certificate.pem"}));
  // Kept to show below that a refused certificate does not overwrite the one already stored.
  std::string good = *base::ReadFile(res->certificate_path);

  auto other = CSRRequest("other.example.com");
  other.common_name = "vendor.example.com";
  auto mismatch = Issue(other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "CSR common name does not match request");
  EXPECT_EQ(Stages().back(), "generating_key");

  auto junk = CSRRequest("vendor.example.com");
  // A well-formed block with the wrong label: it is refused because it is not a certificate
  // request, whatever its contents.
  junk.csr_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto bad = Issue(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "validate CSR: CSR is not valid PEM");

  // A chain in the wrong order, or a leaf for another key, is refused and the files stay.
  for (bool chain_first : {true, false}) {
    Behaviour b;
    // Each pass sets exactly one of the two conditions: first the right leaf placed after its
    // chain, then a leaf for another key in the usual order. Both must end in the same error.
    b.chain_first = chain_first;
    b.mismatched_leaf = !chain_first;
    conn_->SetBehaviour(b);
    auto refused = Issue(CSRRequest("vendor.example.com"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "store certificate: issued certificate does not match vendor CSR");
    EXPECT_EQ(*base::ReadFile(res->certificate_path), good);
  }
  // Two entries are the directory and certificate.pem.
  EXPECT_EQ(Tree().size(), 2u);  // no temporary left
}

// A CSR whose key the artifact store cannot tie a certificate to is refused before the
// connector is asked: no order is placed, nothing is paid for and thrown away.
TEST_F(EngineTest, CallersCSRWithAKeyTheStoreCannotKeepPlacesNoOrder) {
  struct Case {
    std::string name;
    keymaterial::PKeyPtr key;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"ECDSA", testca::NewECKey(),
                   "validate CSR: CSR key type EC is not supported: submit a CSR with an RSA key "
                   "of at least 2048 bits"});
  cases.push_back({"RSA 1024", testca::NewRSAKey(1024),
                   "validate CSR: CSR RSA key of 1024 bits is too small: at least 2048 bits are "
                   "required"});
  for (const auto& tc : cases) {
    auto r = CSRRequest("vendor.example.com");
    // Replaces the CSR made with the suite's key. The names match the request, so the key type or
    // size is the sole reason left for a refusal.
    r.csr_pem = testca::MakeCSR(tc.key.get(), "vendor.example.com", {"vendor.example.com"});
    auto res = Issue(r);
    ASSERT_FALSE(res.ok()) << tc.name;
    EXPECT_EQ(res.error().text(), tc.error) << tc.name;
    EXPECT_EQ(Stages().back(), "generating_key") << tc.name;
  }
  EXPECT_TRUE(conn_->Requests().empty());
  EXPECT_FALSE(fs::exists(fs::path(root_) / "vendor.example.com"));
}

TEST_F(EngineTest, WildcardIssuance) {
  auto res = Issue(CSRRequest("*.example.com"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  // The leading "*." becomes "wildcard." in the directory name, so no star reaches the file
  // system, while the SANs in the result keep it.
  EXPECT_EQ(res->certificate_path, root_ + "/wildcard.example.com/certificate.pem");
  EXPECT_EQ(res->sans, (std::vector<std::string>{"*.example.com"}));
}

TEST_F(EngineTest, MismatchedLeafForAGeneratedKeyIsRefused) {
  Behaviour b;
  b.mismatched_leaf = true;
  conn_->SetBehaviour(b);
  // The fields are job id, common name, SANs and provider; with no CSR given, the engine makes the
  // key. That is why the error names the generated private key and not the vendor CSR.
  model::IssueRequest r{"job-1", "a.example.com", {}, "test"};
  auto res = Issue(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(),
            "store certificate: issued certificate does not match generated private key");
  // The generated key must not reach the disk on its own: the files are kept together or not at
  // all.
  EXPECT_TRUE(Tree().empty());
}

TEST_F(EngineTest, Revocation) {
  // The engine passes the arguments on unchanged and does not look into them, which is why the
  // bare word "PEM" will do as a certificate.
  auto st = engine_.RevokeCertificate({}, "test", "id-1", "PEM", "superseded", "replaced");
  ASSERT_TRUE(st.ok());
  auto revs = conn_->Revocations();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].ProviderRequestID, "id-1");
  EXPECT_EQ(revs[0].CertificatePEM, "PEM");
  EXPECT_EQ(revs[0].Reason, "superseded");
  EXPECT_EQ(revs[0].Message, "replaced");

  auto no = engine_.RevokeCertificate({}, "plain", "id", "", "unspecified", "");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().text(), "CA provider \"plain\" does not support certificate revocation");
  // A disabled connector is simply not in the engine's map.
  auto unknown = engine_.RevokeCertificate({}, "disabled", "id", "", "unspecified", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown CA provider \"disabled\"");

  Behaviour b;
  // A connector's refusal to revoke comes back word for word, without the step prefix that
  // issuance errors get.
  b.revoke_error = "already revoked";
  conn_->SetBehaviour(b);
  auto failed = engine_.RevokeCertificate({}, "test", "id", "", "unspecified", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "already revoked");
}

TEST(EngineDefaults, ZeroOrNegativeIntervalsMeanTheDefaults) {
  // A bare Engine without the fixture, whose SetUp would already have replaced both zero
  // intervals.
  Engine e;
  EXPECT_EQ(e.EffectivePollInterval(), 15s);
  EXPECT_EQ(e.EffectiveMaximumWait(), 900s);
  e.PollInterval = -1s;
  e.MaximumWait = -1s;
  EXPECT_EQ(e.EffectivePollInterval(), 15s);
  EXPECT_EQ(e.EffectiveMaximumWait(), 900s);
  e.PollInterval = 2s;
  e.MaximumWait = 60s;
  EXPECT_EQ(e.EffectivePollInterval(), 2s);
  EXPECT_EQ(e.EffectiveMaximumWait(), 60s);
}

// An issuance of an inventory record keeps its order (with the key and CSR) from right before
// its authority is asked to issue; cut off after that, the next issuance of the record takes
// the order up with that key instead of ordering another certificate, and what the order was
// kept with goes once the certificate is stored.
TEST_F(EngineTest, AnIssuanceCutOffAfterItAskedToIssueIsTakenUpWithItsKey) {
  auto conn = std::make_shared<testca::ResumingTestConnector>("test", ca_);
  engine_.Providers["test"] = conn;
  model::IssueRequest r;
  r.job_id = "job-1";
  r.common_name = "a.example.com";
  r.provider = "test";
  r.owner = model::ArtifactOwner{"cert-1", "", "", {}, ""};
  // Makes the connector fail right after the order is kept, which stands for a connection lost
  // once the authority may already have the order.
  conn->SetCutAfterKeep(true);
  auto cut = Issue(r);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "request certificate: connection reset");
  // Read before the second issuance, because the pending order is removed once the certificate is
  // stored. This copy holds the key and CSR that the files are compared with below.
  auto pending = engine_.Artifacts.PendingOrderOf(r.common_name, *r.owner);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->order, "order-1");
  EXPECT_EQ(pending->provider, "test");
  EXPECT_EQ(pending->job_id, "job-1");

  conn->SetCutAfterKeep(false);
  auto taken_up = Issue(r);
  ASSERT_TRUE(taken_up.ok()) << taken_up.error().text();
  EXPECT_EQ(conn->OrdersPlaced(), 1) << "a second order was placed";
  EXPECT_EQ(conn->Resumed(), std::vector<std::string>{"order-1"});
  EXPECT_EQ(conn->ResumedCSRs(), std::vector<std::string>{pending->csr_pem});
  // A certificate for the kept order fits only the key behind its CSR, so the old key must end up
  // beside it and not a newly made one.
  EXPECT_EQ(*base::ReadFile(taken_up->private_key_path), pending->private_key_pem);
  EXPECT_EQ(*base::ReadFile(taken_up->csr_path), pending->csr_pem);
  // Index 2 is the third report, after "validating" and "generating_key". Stage and percent are
  // the same as for a new order; only the message tells the two apart.
  EXPECT_EQ(reports_[2], (Report{"requesting", 35,
                                 "Taking up the order placed before the last issuance was cut "
                                 "off"}));
  EXPECT_EQ(reports_.back().stage, "completed");
  EXPECT_FALSE(engine_.Artifacts.PendingOrderOf(r.common_name, *r.owner).has_value());

  // The next issuance orders anew, and a request without a record keeps nothing.
  auto next = Issue(r);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(conn->OrdersPlaced(), 2);
  EXPECT_EQ(conn->Resumed().size(), 1u);
  r.owner.reset();
  ASSERT_TRUE(Issue(r).ok());
  // Kept() grew to two with the cut-off issuance and the new order after it. The take-up added
  // nothing, and neither does this request without an owner.
  EXPECT_EQ(conn->Kept().size(), 2u);
  auto csr = CSRRequest("b.example.com");
  // Has a record but brings its own CSR, so the engine holds no private key that could be kept
  // with the order.
  csr.owner = model::ArtifactOwner{"cert-2", "", "", {}, ""};
  ASSERT_TRUE(Issue(csr).ok());
  EXPECT_EQ(conn->Kept().size(), 2u) << "an order for a caller's CSR was kept";
}

// A kept order that can give no certificate, or that is not this request's (other names,
// another connector), is dropped and a new one placed; any other failure to take it up fails
// the issuance and keeps the order for the next attempt, since its certificate may still come.
TEST_F(EngineTest, AKeptOrderThatCannotBeTakenUpIsDroppedOnlyWhenNothingCanComeOfIt) {
  // resumed tells whether the connector is asked to take the order up at all, and issued whether
  // the second issuance succeeds. The last two rows are not the kept order's request, so they must
  // be settled without asking.
  struct Row {
    std::string name, resume_outcome, provider;
    std::vector<std::string> sans;
    bool resumed, issued;
  };
  const std::vector<Row> rows = {
      {"the order can give no certificate", "not resumable", "test", {}, true, true},
      {"the authority cannot be reached", "authority unavailable", "test", {}, true, false},
      {"other names", "", "test", {"www.a.example.com"}, false, true},
      {"another connector", "", "plain", {}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = std::make_shared<testca::ResumingTestConnector>("test", ca_);
    engine_.Providers["test"] = conn;
    model::IssueRequest r;
    r.job_id = "job-1";
    r.common_name = "a.example.com";
    r.provider = "test";
    // The row's index gives each row a record of its own, "cert-0" to "cert-3". All rows share the
    // root and the common name, and the second row leaves its order in place, so with one common
    // record the third row would find that order.
    r.owner = model::ArtifactOwner{"cert-" + std::to_string(&row - rows.data()), "", "", {}, ""};
    conn->SetCutAfterKeep(true);
    ASSERT_FALSE(Issue(r).ok());
    conn->SetCutAfterKeep(false);
    conn->SetResumeOutcome(row.resume_outcome);
    // The request is changed only now, after the order was kept for provider "test" and no SANs,
    // so the last two rows differ from what was kept.
    r.provider = row.provider;
    r.sans = row.sans;
    auto res = Issue(r);
    EXPECT_EQ(conn->Resumed().size(), row.resumed ? 1u : 0u);
    const bool kept = engine_.Artifacts.PendingOrderOf(r.common_name, *r.owner).has_value();
    if (row.issued) {
      ASSERT_TRUE(res.ok()) << res.error().text();
      EXPECT_FALSE(kept);
      // In the row that switches connectors the new order goes to plain_, so the count on conn
      // says nothing about it.
      if (row.provider == "test") {
        EXPECT_EQ(conn->OrdersPlaced(), 2);
      }
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(), "request certificate: authority unavailable");
      EXPECT_TRUE(kept);
      // Still the one order from the cut-off issuance: an authority that cannot be reached must
      // not cause a second order.
      EXPECT_EQ(conn->OrdersPlaced(), 1);
    }
  }
}

TEST_F(EngineTest, NoProgressCallbackIsFine) {
  // The callback defaults to an empty function, so the engine has to test it before each report;
  // calling an empty one would throw.
  auto res = engine_.IssueWithProgress({}, CSRRequest("a.example.com"));
  EXPECT_TRUE(res.ok());
}

}  // namespace
}  // namespace tarnwick::engine
