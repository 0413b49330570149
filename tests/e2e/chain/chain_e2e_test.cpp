// The deployment chain with the real server binary. A staff member adds a Linux target (the
// account the bootstrap commands prepare, reached through Debian's OpenSSH server on loopback),
// a certificate that names it, and asks for its renewal; the server's control loop has Pebble
// issue it over ACME with the HTTP-01 answer from its own challenge route, deploys it with the
// built-in Linux playbook through Ansible, nginx reloads, and the runner's live check connects
// to port 443 of the certificate's name and sees the new certificate served.
//
// Everything runs in a private root with a network namespace of its own, so nginx can listen on
// 127.0.0.1:443 as the live check expects, and the site's name resolves there through /etc/hosts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/config/paths.h"
#include "src/vendor/state.h"
#include "src/vendor/store.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/deploy/deploy_env.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::deploytest {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::Fetch;
using tarnwick::testing::HTTPAnswer;
using tarnwick::testing::AdministratorState;
using tarnwick::testing::AnswerJSON;
using tarnwick::testing::ServerFixture;
using tarnwick::testing::StringMember;
using tarnwick::testing::WriteIdentityState;
namespace paths = config::paths;

constexpr const char* kInside = "TW_CHAIN_E2E_PRIVATE_ROOT";
constexpr const char* kAdminKey = "Authorization: Bearer kadmin.admin-secret";
constexpr const char* kJSON = "Content-Type: application/json";


class DeploymentChain : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<LinuxTarget>(443);
    ASSERT_TRUE(target_->error.empty()) << target_->error;

    // The server trusts Pebble's listener and the roots Pebble issues under.
    const std::string trust = dir_ / "trusted.pem";
    server_ = std::make_unique<ServerFixture>(
        boost::json::object{{"poll_seconds", 1},
                            {"scheduler_seconds", 1},
                            {"deployment", boost::json::object{{"enabled", true}}}},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", trust}});
    auto pebble = e2e::Pebble::Start({.http_port = server_->port(), .reject_nonces = false});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);
    auto root = pebble_->client(10s)->Get(base::Context(), pebble_->management_url() + "/roots/0");
    ASSERT_TRUE(root && root->status == 200);
    ASSERT_TRUE(base::WriteFileInPlace(
        trust, *base::ReadFile(pebble_->ca_file()) + "\n" + root->body, 0644));

    auto cfg = base::json::Parse(*base::ReadFile(server_->ConfigPath()));
    ASSERT_TRUE(cfg.ok());
    cfg->as_object()["acme_providers"] = boost::json::array{
        boost::json::object{{"name", "pebble"},
                            {"directory_url", pebble_->directory_url()},
                            {"email", "ops@deploy.test"},
                            {"account_key_file", "/etc/tarnwick/secrets/pebble-account.key"},
                            {"state_dir", "/var/lib/tarnwick/acme-pebble"},
                            {"challenge_file", "/var/lib/tarnwick/acme-http01.json"}}};
    ASSERT_TRUE(
        base::WriteFileInPlace(server_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));

    // The server's automation key is the one the target's account was prepared with.
    for (const char* p : {paths::kAnsibleKey, paths::kAnsiblePublicKey}) {
      std::string rel = std::string(p).substr(std::string("/etc/tarnwick/").size());
      ASSERT_TRUE(base::WriteFileInPlace(server_->Etc(rel), *base::ReadFile(p), 0600)) << p;
    }

    // The server's own target file, empty, over the one the target's set-up left in this root.
    ASSERT_TRUE(base::WriteFileInPlace(server_->VarLib("targets.json"), "{\"targets\":[]}\n", 0600));

    ASSERT_TRUE(WriteIdentityState(*server_, AdministratorState("deploy.test")));
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  }

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::vector<std::string> headers = {kAdminKey};
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(server_->port(), method, target, headers, body);
  }

  // Waits for the job to end; the job as last listed.
  boost::json::value WaitForJob(const std::string& id) {
    boost::json::value job;
    auto end = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < end) {
      auto list = AnswerJSON(Call("GET", "/api/admin/jobs"));
      if (list.is_object() && list.as_object().contains("jobs"))
        for (const auto& j : list.at("jobs").as_array())
          if (StringMember(j, "id") == id) job = j;
      std::string status = StringMember(job, "status");
      if (status == "succeeded" || status == "failed") break;
      std::this_thread::sleep_for(500ms);
    }
    return job;
  }

  boost::json::value Certificate(const std::string& id) {
    auto list = AnswerJSON(Call("GET", "/api/admin/certificates"));
    if (list.is_object() && list.as_object().contains("certificates"))
      for (const auto& c : list.at("certificates").as_array())
        if (StringMember(c, "id") == id) return c;
    return {};
  }

  tarnwick::testing::TempDir dir_;
  std::unique_ptr<LinuxTarget> target_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::unique_ptr<ServerFixture> server_;
};

TEST_F(DeploymentChain, RenewalIssuesDeploysAndTheLiveCheckSeesIt) {
  const std::string starting = target_->ServedFingerprint();

  auto added = Call("POST", "/api/admin/deployment-targets",
                    R"({"id":")" + std::string(kTargetID) +
                        R"(","name":"Web 01","host":"127.0.0.1","platform":"linux",)"
                        R"("application":"nginx","username":"tarnwick","port":)" +
                        std::to_string(target_->ssh_port) + "}");
  ASSERT_EQ(added.status, 200) << added.body;
  auto created = Call("POST", "/api/admin/certificates",
                      boost::json::serialize(boost::json::object{
                          {"common_name", kSiteName},
                          {"sans", boost::json::array{kSiteName}},
                          {"provider", "pebble"},
                          {"target", kTargetID}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string cert_id = StringMember(AnswerJSON(created), "id");
  EXPECT_EQ(StringMember(AnswerJSON(created), "platform"), "linux");
  EXPECT_EQ(StringMember(AnswerJSON(created), "application"), "nginx");

  auto queued = Call("POST", "/api/admin/certificates/" + cert_id + "/renew");
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto job = WaitForJob(StringMember(AnswerJSON(queued), "id"));
  ASSERT_EQ(StringMember(job, "status"), "succeeded")
      << boost::json::serialize(job) << "\n"
      << server_->child()->Output();

  // The record names the issued file, whose certificate nginx now serves; the live check said so.
  auto cert = Certificate(cert_id);
  EXPECT_EQ(StringMember(cert, "verification_status"), "verified") << boost::json::serialize(cert);
  EXPECT_EQ(StringMember(cert, "verification_message"),
            "Live endpoint is serving the deployed certificate");
  const std::string issued = server_->root() + StringMember(cert, "certificate_path");
  const std::string fingerprint = target_->Fingerprint(issued);
  EXPECT_EQ(target_->ServedFingerprint(), fingerprint);
  EXPECT_NE(fingerprint, starting);
  // The files the playbook installed are the issued certificate and its key.
  EXPECT_EQ(target_->Fingerprint(std::string("/etc/tarnwick/certificates/") + kSiteName + ".pem"),
            fingerprint);
  // No one-host inventory with the target's credential is left in the server's directory.
  for (const auto& e : std::filesystem::directory_iterator(server_->VarLib("ansible")))
    EXPECT_EQ(e.path().filename().string().find(kTargetID), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tarnwick::deploytest

int main(int argc, char** argv) {
  int outer = tarnwick::deploytest::EnterPrivateRoot(argc, argv, tarnwick::deploytest::kInside,
                                                     {.private_network = true});
  if (outer >= 0) return outer;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
