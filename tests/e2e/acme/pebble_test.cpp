// The ACME connectors against a real Pebble, with every HTTP-01 round trip real: Pebble resolves
// each name to 127.0.0.1 through pebble-challtestsrv and fetches the key authorisation from the
// challenge responder on its httpPort, which reads the connector's challenge file.
#include "tests/e2e/acme/pebble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "src/base/files.h"
#include "src/ca/acme/client.h"
#include "src/ca/letsencrypt/client.h"
#include "src/ca/monitor.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

// A MAC key as Pebble's configuration takes it (base64url).
constexpr char kEABKey[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

// Ties together the three parties of a test: the responder, a Pebble that validates against it,
// and a connector wrapped in a monitor. They meet in two files: the challenge file, written by the
// connector and read by the responder, and the health file, written through the monitor and read
// by health().
class PebbleTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run in parallel apart, and the first remove_all
  // clears what an earlier process with the same id may have left. The directory itself is not
  // created here, which lets a test check that a connector wrote nothing.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("acme-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    challenge_file_ = (dir_ / "lib" / "acme-http01.json").string();
    health_ = (dir_ / "lib" / "provider-health.json").string();
    auto responder = ChallengeResponder::Start(challenge_file_);
    ASSERT_TRUE(responder.ok()) << responder.error().text();
    responder_ = std::move(*responder);
  }
  // Pebble is stopped before the connector's files disappear.
  void TearDown() override {
    pebble_.reset();
    fs::remove_all(dir_);
  }

  // Must run before config() and monitored(), which both use `pebble_`. Any http_port set by the
  // caller is overwritten with the responder's. It returns void because ASSERT_TRUE requires that.
  void StartPebble(PebbleOptions o) {
    o.http_port = responder_->port();
    auto p = Pebble::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().text();
    pebble_ = std::move(*p);
  }

  // The account key and state directory carry the connector's name, so two names in one test
  // register as separate accounts. The challenge file is shared, since the responder reads that
  // one path.
  ca::acme::Config config(const std::string& name) {
    ca::acme::Config c;
    c.Name = name;
    c.DirectoryURL = pebble_->directory_url();
    c.Email = "ops@example.test";
    c.AccountKeyFile = (dir_ / "secrets" / (name + "-account-key.pem")).string();
    c.StateDir = (dir_ / ("acme-" + name)).string();
    c.ChallengeFile = challenge_file_;
    return c;
  }
  std::shared_ptr<ca::Provider> monitored(ca::acme::Config c) {
    auto cl = ca::acme::New(std::move(c), pebble_->client(std::chrono::seconds(30)));
    EXPECT_TRUE(cl.ok()) << cl.error().text();
    return ca::Monitor(*cl, health_);
  }
  // A provider with no entry gives a default HealthState, so a missing record shows up as a failed
  // comparison in the test.
  ca::HealthState health(const std::string& name) {
    auto m = ca::LoadHealth(health_);
    EXPECT_TRUE(m.ok()) << (m ? "" : m.error().text());
    return m && m->count(name) ? m->at(name) : ca::HealthState{};
  }
  // The CSR is made for the cleaned-up list from uniqueNames, while `sans` is passed on as the
  // test wrote it, so the connector has to do its own clean-up.
  ca::Request request(const std::string& cn, std::vector<std::string> sans) {
    auto csr = MakeCSR(cn, ca::acme::uniqueNames(cn, sans));
    EXPECT_TRUE(csr.ok());
    return {*csr, "", cn, sans};
  }

  fs::path dir_;
  std::string challenge_file_, health_;
  std::unique_ptr<ChallengeResponder> responder_;
  std::unique_ptr<Pebble> pebble_;
  // gtest builds a new fixture for each test, so no test uses up another's time.
  base::Context ctx_ = base::Context().WithTimeout(std::chrono::minutes(3));
};

TEST_F(PebbleTest, IssuesTwoNameCertificateThenRevokesAndProbes) {
  StartPebble({});  // Pebble's default nonce rejection stays on
  auto acme = monitored(config("corp_acme"));
  // The common name is repeated among the SANs and the other name has capitals, so three entries
  // have to come down to two lower-case names, as the certificate check below expects.
  auto id =
      acme->Request(ctx_, request("www.example.test", {"API.example.test", "www.example.test"}));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_GE(responder_->requests(), 2u);  // both names were validated over HTTP-01
  // The answers are taken out again once the order is through, leaving an empty JSON object.
  EXPECT_EQ(*base::ReadFile(challenge_file_), "{}\n");

  ca::HealthState h = health("corp_acme");
  EXPECT_EQ(h.Status, "healthy");
  EXPECT_EQ(h.Message, ca::kMessageRequestAccepted);
  EXPECT_TRUE(h.LastSuccessfulRequestAt.has_value());

  EXPECT_EQ(*acme->Status(ctx_, *id), "issued");
  auto chain = acme->Download(ctx_, *id);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(CertificateNames(*chain),
            (std::vector<std::string>{"api.example.test", "www.example.test"}));
  EXPECT_GE(std::count(chain->begin(), chain->end(), '\n'), 10);
  // Looks for a second certificate beginning after the first one ends. Without any end marker the
  // inner search gives npos, and the outer one then finds nothing either.
  EXPECT_NE(chain->find("BEGIN CERTIFICATE", chain->find("END CERTIFICATE")), std::string::npos)
      << "the chain holds the intermediate too";

  ASSERT_TRUE(ca::OffersRevocation(acme.get()));
  auto st = ca::AsRevoker(acme.get())->Revoke(ctx_, {*id, *chain, "key_compromise", "test"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto status = pebble_->CertStatus(*chain);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->first, "Revoked");
  // 1 is the X.509 reason code for keyCompromise, so the connector's "key_compromise" was
  // translated and reached the authority.
  EXPECT_EQ(status->second, 1);
  EXPECT_EQ(health("corp_acme").Status, "healthy");  // a successful revocation records nothing

  // Revoking it again is refused by the authority and recorded as a failure.
  auto again = ca::AsRevoker(acme.get())->Revoke(ctx_, {*id, *chain, "superseded", ""});
  ASSERT_FALSE(again.ok());
  // rfind with position 0 tests for a prefix; the HTTP status that follows it is left open.
  EXPECT_EQ(again.error().text().rfind("revoke ACME certificate: ACME server returned HTTP ", 0),
            0u)
      << again.error().text();
  h = health("corp_acme");
  EXPECT_EQ(h.Status, "failed");
  EXPECT_EQ(h.Message, again.error().text());
  // A failure changes the status but keeps the time of the earlier success.
  EXPECT_TRUE(h.LastSuccessfulRequestAt.has_value());

  // A probe that succeeds moves the status from "failed" to "reachable", not back to "healthy",
  // and the time of the last failure stays on record.
  ca::ProbeOutcome probe = ca::AsHealthProber(acme.get())->Probe(ctx_);
  EXPECT_TRUE(probe.ok());
  h = health("corp_acme");
  EXPECT_EQ(h.Status, "reachable");
  EXPECT_EQ(h.CredentialStatus, "local_account_key");
  EXPECT_TRUE(h.LastTestAt.has_value());
  EXPECT_TRUE(h.LastFailureAt.has_value());
}

// At 100 percent reuse, Pebble hands the second order the authorization that the first one made
// valid. That needs the same account and the same name, so both requests go through one connector.
TEST_F(PebbleTest, AlreadyValidAuthorizationIsNotAnsweredAgain) {
  StartPebble({.reject_nonces = false, .authz_reuse = 100});
  auto acme = monitored(config("reuse"));
  ASSERT_TRUE(acme->Request(ctx_, request("reuse.example.test", {})).ok());
  size_t fetched = responder_->requests();
  // Without this check the comparison below would also pass if the responder had never been asked,
  // as 0 equals 0.
  ASSERT_GE(fetched, 1u);
  auto second = acme->Request(ctx_, request("reuse.example.test", {}));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(responder_->requests(), fetched);  // nothing to validate: the authorization was valid
  EXPECT_EQ(health("reuse").Status, "healthy");
}

// One Pebble serves all the cases, and the differing connector names give each its own account
// key. "eab_wrong" has the right key id with another MAC key, so it differs from "eab_good" in the
// MAC key alone, apart from its name.
TEST_F(PebbleTest, ExternalAccountBinding) {
  StartPebble({.eab_required = true, .eab_keys = {{"kid-1", kEABKey}}});
  struct Case {
    std::string name, kid, hmac;
    bool ok;
  } cases[] = {
      {"eab_none", "", "", false},
      {"eab_wrong", "kid-1", "c2VjcmV0LW5vdC10aGUtcmlnaHQtb25l", false},
      {"eab_good", "kid-1", kEABKey, true},
  };
  for (const auto& c : cases) {
    ca::acme::Config cfg = config(c.name);
    cfg.EABKID = c.kid;
    cfg.EABHMAC = c.hmac;
    auto acme = monitored(cfg);
    std::string host = c.name;
    // Underscores are not valid in host names, so "eab_good" becomes "eab-good.example.test".
    std::replace(host.begin(), host.end(), '_', '-');
    auto id = acme->Request(ctx_, request(host + ".example.test", {}));
    ca::HealthState h = health(c.name);
    if (c.ok) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().text();
      EXPECT_EQ(h.Status, "healthy");
      ASSERT_TRUE(acme->Download(ctx_, *id).ok());
    } else {
      ASSERT_FALSE(id.ok()) << c.name;
      // The prefix shows that the refusal came at account registration, before any order was
      // placed.
      EXPECT_EQ(id.error().text().rfind("register ACME account: ACME server returned HTTP ", 0), 0u)
          << id.error().text();
      EXPECT_EQ(h.Status, "failed");
      EXPECT_EQ(h.Message, id.error().text());
      EXPECT_TRUE(h.LastFailureAt.has_value());
    }
  }
}

// The refusal has to come from the connector itself, so the test looks for side effects: no
// challenge file, no key directory, no fetch. The monitor still records the failure, although the
// authority was not asked to issue anything.
TEST_F(PebbleTest, WildcardIsRefusedBeforeAnyOrder) {
  StartPebble({.reject_nonces = false});
  auto acme = monitored(config("wild"));
  auto r = acme->Request(ctx_, request("example.test", {"*.example.test"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "HTTP-01 does not support wildcard identifiers; use DNS-01 for wildcards");
  EXPECT_FALSE(fs::exists(challenge_file_));
  EXPECT_FALSE(fs::exists(dir_ / "secrets"));  // not even the account key was made
  EXPECT_EQ(responder_->requests(), 0u);
  ca::HealthState h = health("wild");
  EXPECT_EQ(h.Status, "failed");
  EXPECT_EQ(h.Message, r.error().text());
}

// This connector's configuration is given no name here; "letsencrypt" comes from the connector
// itself and is also the key of its health entry. Its directory URL is pointed at Pebble, so
// nothing is ordered from the public service.
TEST_F(PebbleTest, LetsEncryptConnectorIssuesAndRevokes) {
  StartPebble({});
  ca::letsencrypt::Config cfg;
  cfg.DirectoryURL = pebble_->directory_url();
  cfg.Email = "ops@example.test";
  cfg.AccountKeyFile = (dir_ / "secrets" / "letsencrypt-account-key.pem").string();
  cfg.StateDir = (dir_ / "acme").string();
  cfg.ChallengeFile = challenge_file_;
  auto le = ca::letsencrypt::New(cfg, pebble_->client(std::chrono::seconds(30)));
  ASSERT_TRUE(le.ok()) << le.error().text();
  auto m = ca::Monitor(*le, health_);
  EXPECT_EQ(m->Name(), "letsencrypt");
  auto id = m->Request(ctx_, request("console.example.test", {}));
  ASSERT_TRUE(id.ok()) << id.error().text();
  auto chain = m->Download(ctx_, *id);
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(
      ca::AsRevoker(m.get())->Revoke(ctx_, {*id, *chain, "cessation_of_operation", ""}).ok());
  auto status = pebble_->CertStatus(*chain);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->first, "Revoked");
  // 5 is the X.509 reason code for cessationOfOperation. Together with the 1 checked in the first
  // test, it shows that the reason is mapped and not a fixed value.
  EXPECT_EQ(status->second, 5);
  EXPECT_EQ(health("letsencrypt").Status, "healthy");
}

}  // namespace
}  // namespace tarnwick::e2e
