// The vendor portal page in a real browser against the real server and a real Pebble: a vendor
// activates its account with the token it was given, signs in, has the server generate its CSR and
// key, saves both, submits, follows the request through approval and issuance, downloads the
// certificate and confirms its installation (tests/e2e/browser/vendor/portal.mjs). Values that
// come from the server are shown as text: a stored request and an approved name carrying markup
// run nothing in the page. A vendor whose policy lists only domains is offered those, and an
// administrator finds no vendor account in the page or its preview.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/identity/password.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/browser/browser_runner.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kActivationToken[] = "vendor-activation-token-for-the-browser-test";
constexpr char kAdminPassword[] = "an administrator password";
// Markup that runs `window.__injected = 1` if the page ever inserts it as HTML.
constexpr char kMarkup[] = "<img src=\"x\" onerror=\"window.__injected=1\">";

identity::State PortalState(base::Time now) {
  identity::State s;
  s.organisations.push_back(
      {.id = "org-1", .name = "Example Ltd", .country = "GB", .master_domains = {"example.test"}});
  const auto stored = identity::newStoredPassword(kAdminPassword);
  identity::Identity admin;
  admin.id = "ident-admin";
  admin.organisation_id = "org-1";
  admin.email = "admin@example.test";
  admin.role = "organisation_admin";
  admin.key_id = "kadmin";
  admin.key_sha256 = identity::HashAPIKey("admin-secret");
  admin.password_salt = stored.salt;
  admin.password_hash = stored.hash;
  admin.enabled = true;
  s.identities.push_back(admin);

  // A vendor as onboarding leaves it: no password yet, an activation token valid for 72 hours.
  s.vendors.push_back({.id = "vendor-1", .name = "Acme Installers", .enabled = true});
  s.assignments.push_back({.id = "assignment-1",
                           .organisation_id = "org-1",
                           .vendor_id = "vendor-1",
                           .allowed_cidrs = {"127.0.0.1/32"},
                           .enabled = true});
  identity::Policy p;
  p.id = "policy-1";
  p.assignment_id = "assignment-1";
  p.allowed_domains = {"portal.example.test"};
  p.allowed_names = {"portal.example.test", std::string(kMarkup) + ".example.test"};
  p.approval_mode = "required";
  p.maximum_requests = 1;  // a second submission is refused by the rate limit
  p.rate_window_seconds = 3600;
  p.allow_generated_private_key = true;
  p.provider = "pebble";
  s.policies.push_back(p);
  identity::Identity v;
  v.id = "ident-vendor";
  v.vendor_id = "vendor-1";
  v.organisation_id = "org-1";
  v.email = "tech@acme.test";
  v.role = "vendor";
  v.enabled = true;
  v.created_at = now;
  v.activation_token_sha256 = identity::HashAPIKey(kActivationToken);
  v.activation_expires_at = now.Add(72h);
  v.must_set_password = true;
  s.identities.push_back(v);

  // A second vendor, already active, whose policy lists domains but no names.
  s.vendors.push_back({.id = "vendor-2", .name = "Beta Services", .enabled = true});
  s.assignments.push_back({.id = "assignment-2",
                           .organisation_id = "org-1",
                           .vendor_id = "vendor-2",
                           .allowed_cidrs = {"127.0.0.1/32"},
                           .enabled = true});
  s.policies.push_back({.id = "policy-2",
                        .assignment_id = "assignment-2",
                        .allowed_domains = {"alpha.example.test", "beta.example.test"},
                        .approval_mode = "automatic",
                        .allow_generated_private_key = true,
                        .provider = "pebble"});
  identity::Identity second = admin;
  second.id = "ident-vendor-2";
  second.vendor_id = "vendor-2";
  second.email = "ops@beta.test";
  second.role = "vendor";
  second.key_id.clear();
  second.key_sha256.clear();
  s.identities.push_back(second);

  // An earlier request of the vendor whose stored texts carry markup.
  identity::RequestRecord r;
  r.id = "vreq-markup";
  r.identity_id = "ident-vendor";
  r.organisation_id = "org-1";
  r.vendor_id = "vendor-1";
  r.common_name = std::string(kMarkup) + ".example.test";
  r.source_ip = "127.0.0.1";
  r.status = "failed";
  r.decision_code = "allowed";
  r.created_at = now.Add(-1h);
  r.provider = "pebble";
  r.stage = "failed";
  r.status_message = std::string("Certificate issuance failed ") + kMarkup;
  r.error = kMarkup;
  s.requests.push_back(r);
  return s;
}

TEST(VendorPortalBrowser, ActivateGenerateSubmitFollowDownloadConfirm) {
  if (auto missing = BrowserMissing(); !missing.empty()) GTEST_FAIL() << missing;
  TempDir dir;
  const std::string ca_copy = dir / "pebble-ca.pem";
  ServerFixture server(boost::json::object{},
                       std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
  // Pebble validates the name over HTTP-01 on the server's own port.
  auto pebble = e2e::Pebble::Start({.http_port = server.port()});
  ASSERT_TRUE(pebble.ok()) << pebble.error().text();
  ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile((*pebble)->ca_file()), 0644));
  auto cfg = base::json::Parse(*base::ReadFile(server.ConfigPath()));
  ASSERT_TRUE(cfg.ok());
  boost::json::object& c = cfg->as_object();
  c["poll_seconds"] = 1;
  c["acme_providers"] = boost::json::array{(*pebble)->Connector()};
  ASSERT_TRUE(base::WriteFileInPlace(server.ConfigPath(), base::json::Serialize(*cfg, 2), 0600));
  ASSERT_TRUE(base::WriteFileInPlace(server.VarLib("identity-state.json"),
                                     identity::EncodeState(PortalState(base::Time::Now())), 0600));
  ASSERT_TRUE(server.Start()) << server.child()->Output();

  const std::string saved = dir / "saved";
  std::filesystem::create_directories(saved);
  auto r = RunScenario("vendor/portal.mjs",
                       {{"TARNWICK_URL", "http://127.0.0.1:" + std::to_string(server.port())},
                        {"TARNWICK_ACTIVATION_TOKEN", kActivationToken},
                        {"TARNWICK_VENDOR_EMAIL", "tech@acme.test"},
                        {"TARNWICK_ADMIN_EMAIL", "admin@example.test"},
                        {"TARNWICK_ADMIN_PASSWORD", kAdminPassword},
                        {"TARNWICK_SECOND_VENDOR_EMAIL", "ops@beta.test"},
                        {"TARNWICK_ADMIN_KEY", "kadmin.admin-secret"},
                        {"TARNWICK_MARKUP", kMarkup},
                        {"TARNWICK_SAVED", saved}},
                       480s);
  ASSERT_EQ(r.status, 0) << r.output << "\nserver output:\n" << server.child()->Output();

  // What the vendor saved from the page: a CSR for its name, the RSA 4096 key of that CSR, and
  // the issued certificate for the same key.
  auto csr_pem = base::ReadFile(saved + "/portal.example.test.csr");
  auto key_pem = base::ReadFile(saved + "/portal.example.test.key");
  auto cert_pem = base::ReadFile(saved + "/portal.example.test.pem");
  ASSERT_TRUE(csr_pem && key_pem && cert_pem);
  auto key_block = keymaterial::DecodeFirstPEM(*key_pem);
  ASSERT_TRUE(key_block.has_value());
  EXPECT_EQ(key_block->Type, "RSA PRIVATE KEY");
  auto key = keymaterial::ParsePKCS1PrivateKey(key_block->Bytes);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 4096);
  auto csr = keymaterial::ParseCSR(*csr_pem);
  ASSERT_TRUE(csr.ok()) << csr.error().text();
  EXPECT_EQ(csr->CommonName, "portal.example.test");
  auto cert_block = keymaterial::DecodeFirstPEM(*cert_pem);
  ASSERT_TRUE(cert_block.has_value());
  auto leaf = keymaterial::ParseCertificate(cert_block->Bytes);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(e2e::CertificateNames(*cert_pem), std::vector<std::string>{"portal.example.test"});
  EXPECT_TRUE(keymaterial::RSAPublicKeysEqual(leaf->PublicKey.get(), key->get()));
}

}  // namespace
}  // namespace tarnwick::testing
