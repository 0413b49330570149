/*
 * Drives the monitor with fake connectors whose results the tests set, then reads the health file
 * back to see what was recorded. The fakes differ in the optional interfaces they implement, which
 * shows how the wrapper behaves when the inner connector lacks probing, revocation or resumption.
 * They share the name "fake", so several wrappers in one test update the same entry. A fake clock
 * makes the timestamps exact, and a file that does not exist is the proof that nothing was
 * recorded.
 */
#include "src/ca/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/files.h"

namespace tarnwick::ca {
namespace {

namespace fs = std::filesystem;

// A connector whose outcomes the test sets; it counts its calls.
class fakeProvider : public Provider {
 public:
  // A default Status is success, so each operation succeeds until a test assigns an error.
  base::Status request_error{}, status_error{}, download_error{};
  int calls = 0;

  base::Result<std::string> Download(const base::Context&, const std::string&) override {
    ++calls;
    if (!download_error) return download_error.error();
    return std::string("PEM");
  }
  std::string Name() const override { return "fake"; }
  base::Result<std::string> Request(const base::Context&, const ca::Request&) override {
    ++calls;
    if (!request_error) return request_error.error();
    return std::string("id-1");
  }
  base::Result<std::string> Status(const base::Context&, const std::string&) override {
    ++calls;
    if (!status_error) return status_error.error();
    return std::string("issued");
  }
};

// Adds probing and revocation but not resumption. It inherits the name "fake", so its records land
// in the same entry as those of the plain fake.
class fullProvider : public fakeProvider, public HealthProber, public Revoker {
 public:
  ProbeOutcome probe{};
  base::Status revoke_error{};
  ProbeOutcome Probe(const base::Context&) override { return probe; }
  base::Status Revoke(const base::Context&, const RevocationRequest&) override {
    return revoke_error;
  }
};

// The only fake that can take orders up. Its result is held whole, so a test can switch between an
// ordinary error, a NotResumable one and a new identifier.
class resumingProvider : public fakeProvider, public Resumer {
 public:
  base::Result<std::string> resume_result = std::string("id-2");
  base::Result<std::string> Resume(const base::Context&, const std::string&,
                                   const ca::Request&) override {
    ++calls;
    return resume_result;
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart. The directory is cleared but not
    // created, so a test can observe the monitor creating it, including the "state" level.
    dir_ = fs::temp_directory_path() /
           ("monitor-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "state" / "provider-health.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  HealthState entry(const std::string& name = "fake") {
    auto m = LoadHealth(path_);
    EXPECT_TRUE(m.ok()) << m.error().text();
    // A connector without an entry yields a blank HealthState, so its fields compare as empty.
    return m->count(name) ? m->at(name) : HealthState{};
  }

  fs::path dir_;
  std::string path_;
  // Time stands still until a test advances it. The last argument is in nanoseconds: 120000000 is
  // 0.12 s, which the file shows as "09.12Z".
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Time::FromCivil(2024, 5, 6, 7, 8, 9, 120000000));
  base::Context ctx_;
};

TEST_F(MonitorTest, FirstRecordingCreatesDirectoryAndFileWithModesAndFormat) {
  auto inner = std::make_shared<fakeProvider>();
  auto m = Monitor(inner, path_, clock_);
  ASSERT_TRUE(m->Request(ctx_, {}).ok());

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Compares the exact bytes: two-space indentation, a closing newline, and no keys for the fields
  // that are still empty, such as the credential status and the failure time.
  EXPECT_EQ(*base::ReadFile(path_),
            "{\n  \"fake\": {\n    \"provider\": \"fake\",\n    \"status\": \"healthy\",\n"
            "    \"message\": \"Last certificate request was accepted by the provider\",\n"
            "    \"last_successful_request_at\": \"2024-05-06T07:08:09.12Z\"\n  }\n}\n");
}

TEST_F(MonitorTest, RequestOutcomesKeepEachOthersFields) {
  auto inner = std::make_shared<fakeProvider>();
  auto m = Monitor(inner, path_, clock_);
  base::Time t1 = clock_->Now();
  ASSERT_TRUE(m->Request(ctx_, {}).ok());

  // The step makes t1 and t2 differ, so the assertions can tell which request set which timestamp.
  clock_->Advance(std::chrono::seconds(5));
  base::Time t2 = clock_->Now();
  inner->request_error = base::Error("create ACME order: boom");
  auto r = m->Request(ctx_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "create ACME order: boom");  // returned unchanged
  HealthState e = entry();
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.Message, "create ACME order: boom");
  // The failure changed status and message but left the time of the earlier success.
  EXPECT_EQ(e.LastSuccessfulRequestAt, t1);
  EXPECT_EQ(e.LastFailureAt, t2);

  clock_->Advance(std::chrono::seconds(5));
  inner->request_error = {};
  ASSERT_TRUE(m->Request(ctx_, {}).ok());
  e = entry();
  EXPECT_EQ(e.Status, "healthy");
  EXPECT_EQ(e.Message, kMessageRequestAccepted);
  // The reverse also holds: the new success keeps the time of the failure.
  EXPECT_EQ(e.LastFailureAt, t2);
  EXPECT_EQ(e.LastSuccessfulRequestAt, clock_->Now());
}

// Taking an order up is a request to the authority and is recorded as one, unless the order is
// simply over (or the stop abandoned it); a connector that cannot take orders up has none to
// take up.
TEST_F(MonitorTest, ResumeIsRecordedAsARequest) {
  // The plain fake is no Resumer, yet the cast of its wrapper succeeds; the refusal comes from the
  // wrapper's Resume.
  auto plain = Monitor(std::make_shared<fakeProvider>(), path_, clock_);
  auto none = AsResumer(plain.get())->Resume(ctx_, "order", {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotResumable(none.error()));
  EXPECT_FALSE(base::FileExists(path_));

  auto inner = std::make_shared<resumingProvider>();
  auto m = Monitor(inner, path_, clock_);
  // An order that is over must leave no record. This has to run before the ordinary error below,
  // since that one creates the file and absence would prove nothing afterwards.
  inner->resume_result = NotResumable("the ACME order is invalid");
  EXPECT_FALSE(AsResumer(m.get())->Resume(ctx_, "order", {}).ok());
  EXPECT_FALSE(base::FileExists(path_));
  // A connection error does speak of the authority's health, so it is recorded as a failed
  // request.
  inner->resume_result = base::Error("read ACME order: connection refused");
  auto failed = AsResumer(m.get())->Resume(ctx_, "order", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "read ACME order: connection refused");
  EXPECT_EQ(entry().Status, "failed");
  inner->resume_result = std::string("id-2");
  auto taken_up = AsResumer(m.get())->Resume(ctx_, "order", {});
  ASSERT_TRUE(taken_up.ok());
  EXPECT_EQ(*taken_up, "id-2");
  EXPECT_EQ(entry().Status, "healthy");
}

TEST_F(MonitorTest, SuccessfulStatusAndDownloadWriteNothingFailuresAreRecorded) {
  auto inner = std::make_shared<fakeProvider>();
  auto m = Monitor(inner, path_, clock_);
  ASSERT_TRUE(m->Status(ctx_, "x").ok());
  ASSERT_TRUE(m->Download(ctx_, "x").ok());
  // Creating the wrapper and two successful calls have left no file behind.
  EXPECT_FALSE(base::FileExists(path_));

  inner->download_error = base::Error("open /x: no such file or directory");
  EXPECT_FALSE(m->Download(ctx_, "x").ok());
  HealthState e = entry();
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.Message, "open /x: no such file or directory");
  EXPECT_EQ(e.LastFailureAt, clock_->Now());
}

TEST_F(MonitorTest, RevocationWithoutRevokerFailsNamingConnectorAndRecordsNothing) {
  auto m = Monitor(std::make_shared<fakeProvider>(), path_, clock_);
  // Two different questions: OffersRevocation reports on the wrapped connector and is false, while
  // AsRevoker on the wrapper still gives something to call.
  EXPECT_FALSE(OffersRevocation(m.get()));
  auto st = AsRevoker(m.get())->Revoke(ctx_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "CA provider \"fake\" does not support certificate revocation");
  EXPECT_FALSE(base::FileExists(path_));

  auto full = std::make_shared<fullProvider>();
  auto m2 = Monitor(full, path_, clock_);
  EXPECT_TRUE(OffersRevocation(m2.get()));
  // With a real revoker inside, the failure is recorded under "fake", where entry() looks by
  // default.
  full->revoke_error = base::Error("revoke ACME certificate: no");
  EXPECT_FALSE(AsRevoker(m2.get())->Revoke(ctx_, {}).ok());
  EXPECT_EQ(entry().Message, "revoke ACME certificate: no");
}

TEST_F(MonitorTest, ProbeOutcomes) {
  // Without a prober: "configured", no error.
  auto m = Monitor(std::make_shared<fakeProvider>(), path_, clock_);
  ProbeOutcome out = AsHealthProber(m.get())->Probe(ctx_);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.result.status, "configured");
  EXPECT_EQ(out.result.credential_status, "unknown");
  HealthState e = entry();
  EXPECT_EQ(e.Status, "configured");
  EXPECT_EQ(e.Message, kMessageNoProbe);
  EXPECT_EQ(e.CredentialStatus, "unknown");
  EXPECT_EQ(e.LastTestAt, clock_->Now());
  // A missing probe counts as no failure, although the test time above was set.
  EXPECT_FALSE(e.LastFailureAt.has_value());

  // A failed probe with an empty message records the error's text.
  auto full = std::make_shared<fullProvider>();
  // This connector reuses the entry that the first wrapper wrote, so the values below replace
  // "configured" and its message.
  full->probe.result = {"failed", "", "unknown", std::nullopt};
  full->probe.error = base::Error("ACME directory is missing required endpoints");
  auto m2 = Monitor(full, path_, clock_);
  out = AsHealthProber(m2.get())->Probe(ctx_);
  EXPECT_FALSE(out.ok());
  e = entry();
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.Message, "ACME directory is missing required endpoints");
  EXPECT_EQ(e.LastFailureAt, clock_->Now());

  // A later reachable probe replaces status, message and credential but keeps the failure time.
  base::Time failed_at = clock_->Now();
  // Moving the clock makes an overwritten failure time visible: it would then be a minute later
  // than failed_at.
  clock_->Advance(std::chrono::minutes(1));
  full->probe = {{"reachable", "fine", "local_account_key", std::nullopt}, {}};
  EXPECT_TRUE(AsHealthProber(m2.get())->Probe(ctx_).ok());
  e = entry();
  EXPECT_EQ(e.Status, "reachable");
  EXPECT_EQ(e.Message, "fine");
  EXPECT_EQ(e.CredentialStatus, "local_account_key");
  EXPECT_EQ(e.LastFailureAt, failed_at);
}

TEST_F(MonitorTest, LoadHealthEdgeFiles) {
  // The fixture leaves the directory out, and the test files are written here directly, not by the
  // monitor.
  fs::create_directories(fs::path(path_).parent_path());
  // The entry count matters only for content that decodes. "[1,2]" is valid JSON but no object,
  // and the number 7 does not fit the string field status. The last case stays on disk and serves
  // the checks after the loop, so a bad file has to remain last.
  struct Case {
    const char* content;
    bool ok;
    size_t entries;
  } cases[] = {{"", true, 0},
               {"null", true, 0},
               {"{\"a\":{\"provider\":\"a\",\"status\":\"healthy\"}}", true, 1},
               {"{not json", false, 0},
               {"[1,2]", false, 0},
               {"{\"a\":{\"status\":7}}", false, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileInPlace(path_, c.content, 0640).ok());
    auto m = LoadHealth(path_);
    EXPECT_EQ(m.ok(), c.ok) << c.content;
    if (m.ok()) {
      EXPECT_EQ(m->size(), c.entries) << c.content;
    }
  }
  // An undecodable file stops recordings (they give up silently) and the operation still works.
  auto m = Monitor(std::make_shared<fakeProvider>(), path_, clock_);
  EXPECT_TRUE(m->Request(ctx_, {}).ok());
  // The recording stopped at the failed load and never reached the write, so the file keeps its
  // content byte for byte.
  EXPECT_EQ(*base::ReadFile(path_), "{\"a\":{\"status\":7}}");
  // Called directly, the same load failure comes back to the caller; only the wrapper discards it.
  EXPECT_FALSE(RecordProbe(path_, "fake", {}, {}).ok());
}

TEST_F(MonitorTest, SaveHealthReplacesOneEntryAndEmptyPathDoesNothing) {
  // With an empty path the call reports success without reading or writing.
  EXPECT_TRUE(SaveHealth("", {"x", "healthy"}).ok());
  ASSERT_TRUE(SaveHealth(path_, {"a", "healthy", "m1"}).ok());
  ASSERT_TRUE(SaveHealth(path_, {"b", "failed"}).ok());
  // The second save for "a" carries no message. The "m1" from the first is expected to be gone
  // below, which shows that the entry is replaced and not merged, while "b" is untouched.
  ASSERT_TRUE(SaveHealth(path_, {"a", "reachable"}).ok());
  auto m = LoadHealth(path_);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a").Status, "reachable");
  EXPECT_EQ(m->at("a").Message, "");
  EXPECT_EQ(m->at("b").Status, "failed");
}

}  // namespace
}  // namespace tarnwick::ca
