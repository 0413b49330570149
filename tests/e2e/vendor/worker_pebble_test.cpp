// The vendor request worker against a real Pebble: a request whose CSR and key were made the way
// the vendor portal makes them is approved by staff, claimed by the worker and issued through
// the engine and the ACME connector with every HTTP-01 round trip real; a request of a vendor
// disabled after approval never reaches the authority.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/ca/acme/client.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "src/handoff/policy.h"
#include "src/handoff/worker.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/testsupport.h"

namespace tarnwick::handoff {
namespace {

using identity::Identity;
using identity::kHandoffIssued;
using identity::kStatusFailed;
using identity::kStatusPendingApproval;
using identity::kStatusSucceeded;
using identity::Organisation;
using identity::RequestRecord;
using identity::State;
using identity::Store;
using namespace std::chrono_literals;

// Staff identity used both to approve requests and to read them back. It leaves `enabled` unset;
// SetUp turns the flag on only in the copy it seeds into the store.
const Identity kOperator{.id = "identity-op", .organisation_id = "org-1", .role = "operator"};

// Gives each test its own responder, authority, store and worker, all keeping their files under
// dir_. A test goes through Submit, Decide, RunOne and Get in that order, since the worker finds
// nothing to claim until a decision is stored.
class VendorWorkerPebbleTest : public ::testing::Test {
 protected:
  // The order of the steps matters: Pebble needs the responder's port, the ACME connector needs
  // Pebble's directory URL, and the worker needs the filled store and engine. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    auto responder = e2e::ChallengeResponder::Start(dir_ / "acme-http01.json");
    ASSERT_TRUE(responder.ok()) << responder.error().text();
    responder_ = std::move(*responder);
    auto pebble = e2e::Pebble::Start({.http_port = responder_->port()});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);

    ca::acme::Config c;
    c.Name = "pebble";
    c.DirectoryURL = pebble_->directory_url();
    c.Email = "ops@example.test";
    c.AccountKeyFile = dir_ / "secrets/pebble-account-key.pem";
    // Nothing in SetUp may create this directory, because the disabled-vendor test takes its
    // absence as proof that the connector did no work.
    c.StateDir = dir_ / "acme-pebble";
    // Has to be the path the responder was started with, as this file is all that the connector
    // and the responder share.
    c.ChallengeFile = dir_ / "acme-http01.json";
    auto acme = ca::acme::New(c, pebble_->client(30s));
    ASSERT_TRUE(acme.ok()) << acme.error().text();

    engine::Engine e;
    // The key "pebble" is also the provider named in the policy below and in the record that
    // Submit stores; change all three together.
    e.Providers = {{"pebble", *acme}};
    e.Artifacts.Root = dir_ / "artifacts";
    e.PollInterval = 100ms;
    // Shorter than the 4 minutes of ctx_, so a stuck order normally ends by the engine's own limit
    // and reports its error before the context expires.
    e.MaximumWait = 3min;

    auto store = Store::OpenStore(dir_ / "vendor-state.json");
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = *store;
    // The records refer to each other by id: the assignment joins org-1 to vendor-1 and the policy
    // hangs on the assignment. Submit and the disabled-vendor test pick entries by index 0, so the
    // vendor's identity, its assignment and its policy must stay first in their lists.
    State s;
    s.organisations = {{.id = "org-1", .name = "Example", .master_domains = {"example.test"}}};
    s.vendors = {{.id = "vendor-1", .name = "Vendor", .enabled = true}};
    s.identities = {{.id = "identity-vendor-1",
                     .vendor_id = "vendor-1",
                     .organisation_id = "org-1",
                     .email = "vendor@example.test",
                     .role = "vendor",
                     .enabled = true},
                    kOperator};
    // The last entry is the copy of kOperator, so a new identity must go before it or this line
    // enables the wrong one.
    s.identities.back().enabled = true;
    s.assignments = {{.id = "assignment-1",
                      .organisation_id = "org-1",
                      .vendor_id = "vendor-1",
                      .allowed_cidrs = {"127.0.0.1/32"},
                      .enabled = true}};
    // "required" is what makes Evaluate ask for approval, which Submit expects. Generated keys
    // must be allowed because Submit evaluates with GeneratePrivateKey set.
    s.policies = {{.id = "policy-1",
                   .assignment_id = "assignment-1",
                   .allowed_domains = {"example.test"},
                   .approval_mode = "required",
                   .allow_generated_private_key = true,
                   .provider = "pebble"}};
    ASSERT_TRUE(store_->Replace(s).ok());
    worker_ = Worker{.Store = store_, .Issuer = std::make_shared<EngineIssuer>(e)};
  }

  // What the portal's key generation hands the vendor: an RSA-4096 key and a CSR that also
  // carries the vendor's e-mail address.
  keymaterial::GeneratedKey PortalKey(const std::string& cn) {
    keymaterial::SubjectInput in;
    in.CommonName = cn;
    in.Email = "vendor@example.test";
    in.Organisation = "Example";
    // The common name is the single DNS name, so the issued certificate can be compared with a
    // list of exactly one name.
    in.SANs = {cn};
    auto gen = keymaterial::GenerateSubject(in);
    EXPECT_TRUE(gen.ok()) << gen.error().text();
    return std::move(*gen);
  }

  // A submission as the submission endpoint stores it: names from the CSR, the policy decided.
  std::string Submit(const std::string& id, const std::string& csr_pem) {
    auto csr = keymaterial::ParseCSR(csr_pem);
    EXPECT_TRUE(csr.ok());
    // The address has to match the one PortalKey puts into the CSR, for the check is made against
    // the vendor's own e-mail.
    EXPECT_FALSE(CSRNameProblem(*csr, "vendor@example.test").has_value());
    auto snap = store_->Snapshot();
    Decision d = Evaluate(base::Time::Now(), snap->assignments[0], snap->policies[0],
                          {.OrganisationID = "org-1",
                           .VendorID = "vendor-1",
                           .AssignmentID = "assignment-1",
                           .SourceIP = "127.0.0.1",
                           .CommonName = csr->CommonName,
                           .SANs = csr->DNSNames,
                           .GeneratePrivateKey = true});
    EXPECT_TRUE(d.allowed && d.requires_approval) << d.code;
    // Stored as pending approval, which keeps the worker away from it until Decide is called. The
    // decision code and the renewal days are taken from the evaluation above.
    RequestRecord r{.id = id,
                    .identity_id = "identity-vendor-1",
                    .organisation_id = "org-1",
                    .vendor_id = "vendor-1",
                    .common_name = csr->CommonName,
                    .sans = csr->DNSNames,
                    .source_ip = "127.0.0.1",
                    .status = std::string(kStatusPendingApproval),
                    .decision_code = d.code,
                    .created_at = base::Time::Now(),
                    .provider = "pebble",
                    .renewal_before_days = d.renewal_before_days,
                    .csr_pem = csr_pem};
    // The audit id derives from the request id, "vreq-1" giving "audit-vreq-1", so distinct
    // requests get distinct audit entries.
    EXPECT_TRUE(store_
                    ->AddRequest(r, {.id = "audit-" + id,
                                     .organisation_id = "org-1",
                                     .type = "vendor.request.submitted",
                                     .at = r.created_at})
                    .ok());
    return id;
  }
  RequestRecord Get(const std::string& id) {
    auto r = store_->RequestFor(kOperator, id);
    EXPECT_TRUE(r.ok());
    // A failed lookup yields an empty record, so the caller's expectations fail one by one instead
    // of dereferencing an error.
    return r ? *r : RequestRecord{};
  }

  // Declared first and therefore destroyed last: the worker, the store, Pebble and the responder
  // are gone before their files are removed.
  testing::TempDir dir_;
  std::unique_ptr<e2e::ChallengeResponder> responder_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::shared_ptr<Store> store_;
  Worker worker_;
  // The clock starts when the fixture is constructed, so the 4 minutes also cover the start of
  // Pebble and the key generation.
  base::Context ctx_ = base::Context().WithTimeout(4min);
};

TEST_F(VendorWorkerPebbleTest, ApprovedRequestIsIssuedForTheVendorsKey) {
  keymaterial::GeneratedKey key = PortalKey("portal.example.test");
  std::string id = Submit("vreq-1", key.CSRPEM);

  // Nothing happens before staff approve.
  EXPECT_FALSE(worker_.RunOne(ctx_).claimed);
  ASSERT_TRUE(store_->Decide(id, true, base::Time::Now(), kOperator).ok());

  // One call claims the request and carries it through to the stored certificate, which is why the
  // record is read below without polling.
  RunOutcome out = worker_.RunOne(ctx_);
  ASSERT_TRUE(out.claimed);
  ASSERT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_GE(responder_->requests(), 1u);  // Pebble validated the name over HTTP-01

  RequestRecord r = Get(id);
  EXPECT_EQ(r.status, kStatusSucceeded);
  EXPECT_EQ(r.progress, 100);
  EXPECT_EQ(r.handoff_status, kHandoffIssued);
  // The CSR is dropped from the record once the certificate exists.
  EXPECT_EQ(r.csr_pem, "");
  EXPECT_FALSE(r.provider_request_id.empty());
  auto pem = base::ReadFile(r.certificate_path);
  ASSERT_TRUE(pem.ok()) << r.certificate_path;
  EXPECT_EQ(e2e::CertificateNames(*pem), std::vector<std::string>{"portal.example.test"});
  // The first PEM block is the leaf; its key and expiry are the ones the vendor's request is
  // about.
  auto block = keymaterial::DecodeFirstPEM(*pem);
  ASSERT_TRUE(block.has_value());
  auto leaf = keymaterial::ParseCertificate(block->Bytes);
  ASSERT_TRUE(leaf.ok());
  // Only the public halves are compared, so the vendor's private key can be passed as it is.
  EXPECT_TRUE(keymaterial::RSAPublicKeysEqual(leaf->PublicKey.get(), key.Key.get()));
  ASSERT_TRUE(r.expires_at.has_value());
  EXPECT_EQ(*r.expires_at, leaf->NotAfter);
  // The server never held the vendor's key: only the certificate is stored.
  EXPECT_FALSE(base::FileExists(dir_ / "artifacts/portal.example.test/private-key.pem"));
}

TEST_F(VendorWorkerPebbleTest, VendorDisabledAfterApprovalNeverReachesTheAuthority) {
  std::string id = Submit("vreq-2", PortalKey("late.example.test").CSRPEM);
  ASSERT_TRUE(store_->Decide(id, true, base::Time::Now(), kOperator).ok());
  // The administrator disables the vendor before the worker's next tick.
  ASSERT_TRUE(store_
                  ->Update([](State& s) {
                    // The approval itself stays in place. Vendor, assignment and identity are
                    // switched off together, so the test does not tell which of the three flags
                    // stops the worker.
                    s.vendors[0].enabled = false;
                    s.assignments[0].enabled = false;
                    s.identities[0].enabled = false;
                    return base::Status();
                  })
                  .ok());

  RunOutcome out = worker_.RunOne(ctx_);
  // The request counts as claimed although it is refused: the worker takes it up and ends it as
  // failed, so it does not stay waiting.
  EXPECT_TRUE(out.claimed);
  RequestRecord r = Get(id);
  EXPECT_EQ(r.status, kStatusFailed);
  EXPECT_EQ(r.error, kVendorDisabledError);
  EXPECT_EQ(responder_->requests(), 0u);  // no order was placed
  // A second sign besides the request count, since an order that broke off before validation would
  // also leave the responder at zero.
  EXPECT_FALSE(base::FileExists(dir_ / "acme-pebble"));
}

}  // namespace
}  // namespace tarnwick::handoff
