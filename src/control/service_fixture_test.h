// What the control service's tests share: a service on the real JSON-file repository in a
// temporary directory, a fake clock, the issuance engine with the in-process test connector, and
// doubles for the deployer, the CSR preparer, the live check and the notifier.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/control/engine_issuer.h"
#include "src/control/service.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace tarnwick::control::testing {

using namespace std::chrono_literals;

// One RSA key for the CSRs of a whole test binary (the engine issues only for RSA keys).
inline keymaterial::PKeyPtr SmallRSAKey() {
  static const keymaterial::PKeyPtr key = testca::NewRSAKey(2048);
  return key;
}

// The engine with the test connector. Unless `generate_keys` is set, each request carries a CSR
// made here with a small RSA key, so no RSA-4096 key is generated (the engine then stores no key).
class TestIssuer : public Issuer, public CertificateRevoker {
 public:
  explicit TestIssuer(engine::Engine e) : inner_(std::move(e)) { key_ = SmallRSAKey(); }
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    model::IssueRequest r = req;
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
    }
    if (r.csr_pem.empty() && !generate_keys) {
      std::vector<std::string> names{r.common_name};
      names.insert(names.end(), r.sans.begin(), r.sans.end());
      r.csr_pem = testca::MakeCSR(key_.get(), r.common_name, names);
    }
    return inner_.IssueWithProgress(ctx, r, progress);
  }
  base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                 const ca::RevocationRequest& req) override {
    return inner_.RevokeCertificate(ctx, provider, req);
  }
  std::vector<model::IssueRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  bool generate_keys = false;

 private:
  EngineIssuer inner_;
  keymaterial::PKeyPtr key_;
  mutable std::mutex mu_;
  std::vector<model::IssueRequest> requests_;
};

// An issuer that cannot revoke.
class PlainIssuer : public Issuer {
 public:
  base::Result<model::IssueResult> IssueWithProgress(const base::Context&,
                                                     const model::IssueRequest&,
                                                     const model::ProgressFunc&) override {
    return base::Error("not used");
  }
};

class FakeDeployer : public Deployer {
 public:
  base::Status Deploy(const base::Context&, const DeploymentRequest& req,
                      const model::ProgressFunc& progress) override {
    requests.push_back(req);
    if (progress) progress({"deploying", 90, "Applying the nginx deployment adapter"});
    if (during) during();
    if (error) return base::Error(*error, error_kind);
    if (progress)
      progress({"verifying_deployment", 99, "Deployment adapter completed successfully"});
    return {};
  }
  std::optional<std::string> error;
  base::ErrorKind error_kind = base::ErrorKind::kNone;
  std::function<void()> during;  // runs inside Deploy, while the job is running
  std::vector<DeploymentRequest> requests;
};

class FakePreparingDeployer : public FakeDeployer, public CSRPreparer {
 public:
  base::Result<std::string> PrepareCSR(const base::Context&, const DeploymentRequest& req,
                                       const model::ProgressFunc& progress) override {
    prepared.push_back(req);
    if (progress)
      progress({"preparing_csr", 10, "Generating the application key and CSR on the target"});
    if (csr_error) return base::Error(*csr_error);
    auto key = SmallRSAKey();
    std::vector<std::string> names{req.CommonName};
    names.insert(names.end(), req.SANs.begin(), req.SANs.end());
    return testca::MakeCSR(key.get(), req.CommonName, names);
  }
  std::optional<std::string> csr_error;
  std::vector<DeploymentRequest> prepared;
};

class FakeVerifier : public DeploymentVerifier {
 public:
  base::Status Verify(const base::Context&, const DeploymentRequest& req) override {
    requests.push_back(req);
    if (error) return base::Error(*error);
    return {};
  }
  std::optional<std::string> error;
  std::vector<DeploymentRequest> requests;
};

// Sends once per key, like the notification service's ledger.
class FakeNotifier : public Notifier {
 public:
  struct Mail {
    std::string key, subject, body;
  };
  base::Status SendOnce(const std::string& key, const std::string& subject,
                        const std::string& body) override {
    if (!sent_keys.insert(key).second) return {};
    mails.push_back({key, subject, body});
    return {};
  }
  std::set<std::string> sent_keys;
  std::vector<Mail> mails;
};

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ca_) ca_ = testca::TestCA::Create("Control Test CA");
  }

  void SetUp() override {
    auto repo = repository::jsonfile::Repository::Open(dir_ / "control/state.json");
    ASSERT_TRUE(repo.ok()) << repo.error().text();
    repo_ = *repo;
    // Today at noon: the test CA's leaves run from the real time, so the fake clock stays near it.
    clock_ = std::make_shared<base::FakeClock>(base::Time::Now().TruncateToDay().Add(12h));
    connector_ = std::make_shared<testca::RevokingTestConnector>("test", ca_);
    other_ = std::make_shared<testca::RevokingTestConnector>("other", ca_);
    engine::Engine e;
    e.Providers = {{"test", connector_}, {"other", other_}};
    e.Artifacts.Root = dir_ / "artifacts";
    e.PollInterval = 1ms;
    e.MaximumWait = 10min;
    e.Now = clock_;
    issuer_ = std::make_shared<TestIssuer>(e);
    svc_.Repository = repo_;
    svc_.Issuer = issuer_;
    svc_.Revoker = issuer_;
    svc_.Now = clock_;
  }

  base::Time Now() const { return clock_->Now(); }

  // A stored certificate from an input with the usual defaults.
  model::Certificate Make(CreateCertificateInput in) {
    if (in.OwnerID.empty()) in.OwnerID = "org-1";
    if (in.CommonName.empty()) in.CommonName = "www.example.com";
    if (in.Provider.empty()) in.Provider = "test";
    auto c = svc_.CreateCertificate({}, in);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : model::Certificate{};
  }
  model::Certificate Cert(const model::Certificate& c) {
    return *repo_->GetCertificate({}, c.owner_id, c.id);
  }
  model::Job Job(const model::Job& j) { return *repo_->GetJob({}, j.owner_id, j.id); }
  std::vector<model::Job> Jobs(const std::string& owner = "org-1") {
    return *repo_->ListJobs({}, owner);
  }
  std::vector<model::Schedule> Schedules(const std::string& owner = "org-1") {
    return *repo_->ListSchedules({}, owner);
  }
  // The journal as stored, oldest first.
  std::vector<model::Event> Events() {
    auto doc = base::json::Parse(repo_->EncodeState());
    std::vector<model::Event> out;
    for (const auto& v : doc->as_object().at("events").as_array()) {
      model::Event e;
      base::Discard(base::json::Decode(v, e),
                    "the repository wrote these events; a field that did not decode shows in what "
                    "the test compares");
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }
  size_t CountEvents(std::string_view type) {
    auto t = EventTypes();
    return std::count(t.begin(), t.end(), type);
  }
  // Changes a stored certificate directly, as the administration API would.
  void Edit(const model::Certificate& c, const std::function<void(model::Certificate&)>& f) {
    auto r = repo_->UpdateCertificate({}, c.owner_id, c.id, [&](model::Certificate& x) {
      f(x);
      return base::Status{};
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  static inline std::shared_ptr<testca::TestCA> ca_;
  tarnwick::testing::TempDir dir_;
  std::shared_ptr<repository::jsonfile::Repository> repo_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<testca::RevokingTestConnector> connector_, other_;
  std::shared_ptr<TestIssuer> issuer_;
  Service svc_;
};

}  // namespace tarnwick::control::testing
