// The vendor hand-off end to end against the real server and a real Pebble: an administrator
// onboards a vendor with one network, the vendor activates its account with the token (refused
// from an address outside the network), signs in, has the server generate its key and CSR,
// submits it, staff approve, the server's own worker issues it through Pebble (whose HTTP-01
// checks the server's challenge route answers), the vendor downloads the certificate and
// confirms its installation, and the network file follows the disable and enable of the vendor,
// which does not bring back the session the disable revoked.
#include <gtest/gtest.h>

#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminKey[] = "Authorization: Bearer kadmin.admin-secret";
constexpr char kJSON[] = "Content-Type: application/json";

std::string SessionCookie(const HTTPAnswer& a) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& c = it->second;
    if (c.rfind("tarnwick_session=", 0) == 0) return "Cookie: " + c.substr(0, c.find(';'));
  }
  return "";
}

class VendorPortalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server trusts Pebble's listener through SSL_CERT_FILE, a copy of Pebble's test CA.
    const std::string ca_copy = dir_ / "pebble-ca.pem";
    fixture_ = std::make_unique<ServerFixture>(
        boost::json::object{}, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
    // Pebble validates names over HTTP-01 on the server's own port: the server's challenge route
    // answers from the challenge file its ACME connector writes.
    auto pebble = e2e::Pebble::Start({.http_port = fixture_->port()});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);
    ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile(pebble_->ca_file()), 0644));

    auto cfg = base::json::Parse(*base::ReadFile(fixture_->ConfigPath()));
    ASSERT_TRUE(cfg.ok());
    boost::json::object& c = cfg->as_object();
    c["poll_seconds"] = 1;
    c["acme_providers"] = boost::json::array{pebble_->Connector()};
    ASSERT_TRUE(
        base::WriteFileInPlace(fixture_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));

    ASSERT_TRUE(WriteIdentityState(*fixture_, AdministratorState("example.test")));
  }

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  std::vector<std::string> headers = {}, const std::string& body = "",
                  const std::string& bind = "127.0.0.1") {
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(fixture_->port(), method, target, headers, body, bind);
  }
  std::string ACL() {
    auto data = base::ReadFile(fixture_->VarLib("vendor-acl.desired"));
    return data ? *data : "<missing>";
  }

  TempDir dir_;
  std::unique_ptr<ServerFixture> fixture_;
  std::unique_ptr<e2e::Pebble> pebble_;
};

TEST_F(VendorPortalE2E, OnboardActivateGenerateSubmitApproveIssueDownloadConfirm) {
  ServerFixture& server = *fixture_;
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  ASSERT_EQ(ACL(), "");

  // 1. Onboarding.
  auto created = Call("POST", "/api/admin/vendors", {kAdminKey},
                      R"({"name":"Acme Installers","email":"tech@acme.test",)"
                      R"("allowed_cidrs":["127.0.0.1"],"allowed_domains":["portal.example.test"],)"
                      R"("provider":"pebble","require_approval":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token = StringMember(AnswerJSON(created), "activation_token");
  const std::string vendor_id = StringMember(AnswerJSON(created), "vendor_id");
  const std::string assignment = StringMember(AnswerJSON(created), "assignment_id");
  EXPECT_EQ(ACL(), "127.0.0.1/32\n");

  // 2. Activation, from outside the network and then from inside it.
  const std::string token_body = R"({"token":")" + token + R"("})";
  auto outside = Call("POST", "/api/vendor/activation-identity", {}, token_body, "127.0.0.5");
  EXPECT_EQ(outside.status, 403) << outside.body;
  EXPECT_EQ(StringMember(AnswerJSON(outside), "code"), "source_ip_denied");
  auto who = Call("POST", "/api/vendor/activation-identity", {}, token_body);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(StringMember(AnswerJSON(who), "email"), "tech@acme.test");
  const std::string password = "a vendor password of some length";
  auto activated = Call(
      "POST", "/api/vendor/activate", {},
      R"({"email":"tech@acme.test","token":")" + token + R"(","password":")" + password + R"("})");
  ASSERT_EQ(activated.status, 200) << activated.body;

  // 3. Sign-in and the portal session.
  auto login = Call("POST", "/api/session/login", {},
                    R"({"email":"tech@acme.test","password":")" + password + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto session = Call("POST", "/api/vendor/session", {SessionCookie(login)});
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.body, "");
  const std::string cookie = SessionCookie(session);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(Call("GET", "/api/vendor/whoami", {cookie}, "", "127.0.0.5").status, 403);

  // 4. Key and CSR from the server.
  auto generated =
      Call("POST", "/api/vendor/generate-csr", {cookie},
           R"({"assignment_id":")" + assignment +
               R"(","common_name":"portal.example.test","sans":["portal.example.test"],)"
               R"("organisation":"","organisational_unit":"","locality":"","province":"",)"
               R"("country":""})");
  ASSERT_EQ(generated.status, 200) << generated.body;
  const std::string csr = StringMember(AnswerJSON(generated), "csr");
  const std::string key_pem = StringMember(AnswerJSON(generated), "private_key");

  // 5. Submission: it waits for approval.
  auto submitted =
      Call("POST", "/api/vendor/requests", {cookie},
           boost::json::serialize(boost::json::object{{"assignment_id", assignment},
                                                      {"certificate_id", ""},
                                                      {"csr", csr},
                                                      {"generate_private_key", true}}));
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const boost::json::value request = AnswerJSON(submitted).at("request");
  const std::string id = StringMember(request, "id");
  EXPECT_EQ(StringMember(request, "status"), "pending_approval");

  // 6. Staff approve; the server's worker issues it through Pebble within a few ticks.
  auto approved = Call("POST", "/api/admin/vendor-requests/" + id + "/approve", {kAdminKey});
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::string status;
  for (int i = 0; i < 120 && status != "succeeded" && status != "failed"; ++i) {
    std::this_thread::sleep_for(1s);
    auto list = AnswerJSON(Call("GET", "/api/vendor/requests", {cookie}));
    status = StringMember(list.at("requests").at(0), "status");
    if (status == "failed") ADD_FAILURE() << boost::json::serialize(list);
  }
  ASSERT_EQ(status, "succeeded") << server.child()->Output();

  // 7. Download: the certificate for the vendor's own key, and the hand-off moves on.
  auto download = Call("GET", "/api/vendor/requests/" + id + "/certificate", {cookie});
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.header("content-type"), "application/x-pem-file");
  EXPECT_EQ(e2e::CertificateNames(download.body), std::vector<std::string>{"portal.example.test"});
  auto block = keymaterial::DecodeFirstPEM(download.body);
  ASSERT_TRUE(block.has_value());
  auto leaf = keymaterial::ParseCertificate(block->Bytes);
  ASSERT_TRUE(leaf.ok());
  auto key_block = keymaterial::DecodeFirstPEM(key_pem);
  ASSERT_TRUE(key_block.has_value());
  auto key = keymaterial::ParsePKCS1PrivateKey(key_block->Bytes);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(keymaterial::RSAPublicKeysEqual(leaf->PublicKey.get(), key->get()));

  auto installed = Call("POST", "/api/vendor/requests/" + id + "/installed", {cookie});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(StringMember(AnswerJSON(installed), "handoff_status"), "installed");
  auto verified = Call("POST", "/api/admin/vendor-requests/" + id + "/verify", {kAdminKey});
  EXPECT_EQ(StringMember(AnswerJSON(verified), "handoff_status"), "verified");

  // 8. The network file follows the vendor being disabled and enabled again.
  ASSERT_EQ(Call("POST", "/api/admin/vendors/" + vendor_id + "/disable", {kAdminKey}).status, 200);
  EXPECT_EQ(ACL(), "");
  EXPECT_EQ(Call("GET", "/api/vendor/requests", {cookie}).status, 401);  // identity disabled
  ASSERT_EQ(Call("POST", "/api/admin/vendors/" + vendor_id + "/enable", {kAdminKey}).status, 200);
  EXPECT_EQ(ACL(), "127.0.0.1/32\n");
  // The disable revoked the session: enabling the vendor again does not revive the old cookie.
  EXPECT_EQ(Call("GET", "/api/vendor/requests", {cookie}).status, 401);
}

}  // namespace
}  // namespace tarnwick::testing
