// One issuance per REST connector through the issuance engine and the health monitor, against
// the local HTTPS fakes, which the HTTP client trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/ca/digicert/digicert.h"
#include "src/ca/genericrest/genericrest.h"
#include "src/ca/godaddy/godaddy.h"
#include "src/ca/monitor.h"
#include "src/ca/sslstore/sslstore.h"
#include "src/engine/engine.h"
#include "tests/fakes/fake_server.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One connector under test. `api` picks the fake, the branch in Connector and the test's name
// suffix; `name` is the key in the engine and in the health file. The two differ for the generic
// connector.
struct Case {
  std::string api;   // fake folder
  std::string name;  // registry name
  bool revokes;
};

// Runs each test once per connector, with a new fake, certificate folder and health file each
// time.
class RestEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Holding the order back for two polls lets the first test observe the waiting stage and count
    // at least four requests: the order, two status queries and the download.
    auto f = fakes::FakeServer::Start(GetParam().api, {"pending_polls=2"});
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    // The connectors' client trusts the fake's CA the way the tests of the whole server do.
    ::setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
    root_ = fakes::TempDir("tw-rest-e2e");
    // The monitor writes this file and the tests read it back with LoadHealth, so both must use
    // the same path.
    health_ = root_ + "/state/provider-health.json";
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    // TearDown also runs after a failed SetUp, in which case root_ may still be empty.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::shared_ptr<ca::Provider> Connector() {
    // Unlike FakeServer::Client, this one gets no CA file of its own. It depends on the
    // SSL_CERT_FILE that SetUp exports, so connectors may be built only after that.
    auto http = std::make_shared<base::HttpClient>(std::chrono::milliseconds(20'000));
    const std::string& api = GetParam().api;
    // Starts out as an error, so a Case whose `api` matches no branch fails the expectation below
    // and yields a null connector.
    base::Result<std::shared_ptr<ca::Provider>> r = base::Error("unknown fake");
    if (api == "digicert") {
      ca::digicert::Config c;
      // The path prefix shows up again in the revocation path that the first test compares.
      c.APIBase = fake_->url() + "/services/v2";
      c.APIKey = "test-key";
      c.ProductID = "ssl_plus";
      r = ca::digicert::New(c, http);
    } else if (api == "godaddy") {
      ca::godaddy::Config c;
      c.APIBase = fake_->url();
      c.APIKey = "gd-key";
      c.APISecret = "gd-secret";
      c.ProductType = "DV_SSL";
      c.Contact.Email = "pki@example.com";
      r = ca::godaddy::New(c, http);
    } else if (api == "sslstore") {
      ca::sslstore::Config c;
      c.APIBase = fake_->url() + "/rest";
      c.PartnerCode = "partner-1";
      c.AuthToken = "token-1";
      c.ProductCode = "positivessl";
      c.Contact.FirstName = "P";
      c.Contact.LastName = "KI";
      c.Contact.Email = "pki@example.com";
      r = ca::sslstore::New(c, http);
    } else if (api == "genericrest") {
      ca::genericrest::Config c;
      // The one branch that configures the connector's name. It has to equal Case::name, which the
      // first test checks before using it as the provider key.
      c.Name = "corp-ca";
      c.RequestURL = fake_->url() + "/api/orders";
      c.StatusURL = fake_->url() + "/api/orders/{id}";
      c.DownloadURL = fake_->url() + "/api/orders/{id}/certificate";
      c.HealthURL = fake_->url() + "/api/health";
      c.AuthHeader = "X-Api-Token";
      c.AuthValue = "generic-token";
      c.RequestIDField = "data.order.id";
      c.StatusField = "result.state";
      c.CertificateField = "certificate.pem";
      r = ca::genericrest::New(c, http);
    }
    EXPECT_TRUE(r) << r.error().text();
    // ASSERT macros cannot be used in a function that returns a value, so failure is passed on as
    // null for the caller to check.
    return r ? *r : nullptr;
  }

  std::unique_ptr<fakes::FakeServer> fake_;
  std::string root_;
  std::string health_;
};

TEST_P(RestEndToEnd, IssueThroughEngineAndMonitor) {
  const Case& c = GetParam();
  auto inner = Connector();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->Name(), c.name);
  // The engine is given the wrapper and not the bare connector, so that issuing and revoking pass
  // through the monitor and leave their mark in the health file.
  auto monitored = ca::Monitor(inner, health_);

  engine::Engine e;
  e.Providers = {{c.name, monitored}};
  e.Artifacts.Root = root_ + "/certs";
  e.ExternalRequester = "ops@example.com";
  e.PollInterval = 50ms;
  e.MaximumWait = 10min;  // RSA key generation under the sanitizers can be slow

  // No CSR is set, so the engine makes the key itself; that is why a private key file is expected
  // further down. The refusal test takes the other route and brings its own CSR.
  model::IssueRequest req;
  req.job_id = "job-e2e";
  req.common_name = "e2e.example.com";
  req.sans = {"www.e2e.example.com"};
  req.provider = c.name;
  std::vector<std::string> stages;
  auto result = e.IssueWithProgress(base::Context::Background(), req,
                                    [&](model::Progress p) { stages.push_back(p.stage); });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->provider, c.name);
  EXPECT_FALSE(result->provider_request_id.empty());
  EXPECT_FALSE(result->expires_at.IsZero());
  EXPECT_NE(std::find(result->sans.begin(), result->sans.end(), "www.e2e.example.com"),
            result->sans.end());
  std::string cert = ReadAll(result->certificate_path);
  // rfind with position 0 can match only at the very start, so this is a prefix test: nothing may
  // precede the leaf.
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // Searching from offset 10 steps over the marker found at offset 0, so a match can only be a
  // second certificate.
  EXPECT_NE(cert.find("-----BEGIN CERTIFICATE-----", 10), std::string::npos)
      << "the chain follows the leaf";
  EXPECT_TRUE(fs::exists(result->private_key_path));
  EXPECT_NE(std::find(stages.begin(), stages.end(), engine::kStageWaiting), stages.end());

  // The fake saw the order, several status queries and one download.
  auto got = fake_->Requests();
  // A lower bound only, because the number of polls depends on timing.
  EXPECT_GE(got.size(), 4u);

  // The monitor recorded the accepted request; polls and the download wrote nothing more.
  auto health = ca::LoadHealth(health_);
  ASSERT_TRUE(health) << health.error().text();
  ASSERT_EQ(health->count(c.name), 1u);
  const auto& entry = health->at(c.name);
  EXPECT_EQ(entry.Status, "healthy");
  EXPECT_EQ(entry.Message, ca::kMessageRequestAccepted);
  EXPECT_TRUE(entry.LastSuccessfulRequestAt.has_value());
  EXPECT_FALSE(entry.LastFailureAt.has_value());

  // A probe through the monitor is recorded too.
  auto outcome = ca::AsHealthProber(monitored)->Probe(base::Context::Background());
  EXPECT_TRUE(outcome.ok()) << outcome.error.error().text();
  // Replaces the loaded document, so the reference `entry` taken above must not be used from here
  // on; the checks below look the record up again.
  health = ca::LoadHealth(health_);
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->at(c.name).LastTestAt.has_value());
  EXPECT_EQ(health->at(c.name).Status, outcome.result.status);

  // Revocation: DigiCert revokes by certificate id; the others refuse, naming the connector.
  auto rv = e.RevokeCertificate(base::Context::Background(), c.name, result->provider_request_id,
                                cert, "superseded", "replaced");
  if (c.revokes) {
    ASSERT_TRUE(rv) << rv.error().text();
    // The revocation must be the fake's latest request, so no other connector call may come
    // between it and this read. The entry is copied because the returned list is a temporary.
    auto last = fake_->Requests().back();
    EXPECT_EQ(last.method, "PUT");
    EXPECT_EQ(last.path, "/services/v2/certificate/42/revoke");
  } else {
    ASSERT_FALSE(rv);
    // The message must carry the registry name in quotes, "corp-ca" for the generic connector and
    // not its folder name.
    EXPECT_NE(rv.error().text().find("\"" + c.name + "\" does not support certificate revocation"),
              std::string::npos)
        << rv.error().text();
  }
}

TEST_P(RestEndToEnd, RefusedCredentialsAreRecordedAsFailure) {
  const Case& c = GetParam();
  // Every fake refuses once its expected credential changes; The SSL Store does so with HTTP 200.
  fake_->Configure({{"api_key", "rotated"}, {"auth_token", "rotated"}, {"auth_value", "rotated"}});
  // The connector is still built with the original credentials, which the fake has just stopped
  // accepting.
  auto monitored = ca::Monitor(Connector(), health_);
  engine::Engine e;
  e.Providers = {{c.name, monitored}};
  e.Artifacts.Root = root_ + "/certs";
  e.PollInterval = 50ms;
  e.MaximumWait = 10min;
  model::IssueRequest req;
  req.job_id = "job-refused";
  req.common_name = "refused.example.com";
  req.provider = c.name;
  auto csr = fakes::MakeCSR("refused.example.com", {});
  ASSERT_TRUE(csr) << csr.error().text();
  // The CSR has to be one the engine accepts: a refusal by the engine itself would also fail the
  // call, but the authority would not be asked and no failure would be recorded.
  req.csr_pem = csr->csr_pem;
  auto result = e.IssueWithProgress(base::Context::Background(), req);
  ASSERT_FALSE(result);
  auto health = ca::LoadHealth(health_);
  ASSERT_TRUE(health) << health.error().text();
  // at() throws when the monitor recorded nothing for this connector, so a missing entry fails the
  // test too.
  const auto& entry = health->at(c.name);
  EXPECT_EQ(entry.Status, "failed");
  EXPECT_TRUE(entry.LastFailureAt.has_value());
  EXPECT_FALSE(entry.Message.empty());
  // Keeps the stored message bounded at 8392 bytes, whatever the authority answered.
  EXPECT_LE(entry.Message.size(), 8192u + 200u);
}

// The suffix comes from `api` because GoogleTest allows only letters, digits and underscores in
// test names, and "corp-ca" has a hyphen. The values must also be unique, so a second case for the
// same fake needs another naming scheme.
INSTANTIATE_TEST_SUITE_P(Connectors, RestEndToEnd,
                         ::testing::Values(Case{"digicert", "digicert", true},
                                           Case{"godaddy", "godaddy", false},
                                           Case{"sslstore", "sslstore", false},
                                           Case{"genericrest", "corp-ca", false}),
                         [](const auto& info) { return info.param.api; });

}  // namespace
}  // namespace tarnwick
