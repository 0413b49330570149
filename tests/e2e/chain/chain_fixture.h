// The fixture of the end-to-end tests of the deployment chain with the real server binary: a
// Linux target (the account the bootstrap commands prepare, reached through Debian's OpenSSH
// server on loopback, with nginx serving the site on 127.0.0.1:443), Pebble as the server's ACME
// authority, and the server started with an administrator's API key. For a program that runs
// inside a private root with a network namespace of its own (see EnterPrivateRoot), so nginx can
// listen on port 443 as the live check expects, and the site's name resolves there through
// /etc/hosts.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/config/paths.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/e2e/deploy/deploy_env.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::deploytest {

using namespace std::chrono_literals;
using tarnwick::testing::AdministratorState;
using tarnwick::testing::AnswerJSON;
using tarnwick::testing::Fetch;
using tarnwick::testing::HTTPAnswer;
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
    cfg->as_object()["acme_providers"] = boost::json::array{pebble_->Connector("ops@deploy.test")};
    ASSERT_TRUE(
        base::WriteFileInPlace(server_->ConfigPath(), base::json::Serialize(*cfg, 2), 0600));

    // The server's automation key is the one the target's account was prepared with.
    for (const char* p : {paths::kAnsibleKey, paths::kAnsiblePublicKey}) {
      std::string rel = std::string(p).substr(std::string("/etc/tarnwick/").size());
      ASSERT_TRUE(base::WriteFileInPlace(server_->Etc(rel), *base::ReadFile(p), 0600)) << p;
    }

    // The server's own target file, empty, over the one the target's set-up left in this root.
    ASSERT_TRUE(
        base::WriteFileInPlace(server_->VarLib("targets.json"), "{\"targets\":[]}\n", 0600));

    ASSERT_TRUE(WriteIdentityState(*server_, AdministratorState("deploy.test")));
    ASSERT_TRUE(server_->Start()) << server_->child()->Output();
  }

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::vector<std::string> headers = {kAdminKey};
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(server_->port(), method, target, headers, body);
  }

  // The Linux target on the prepared account, for `application`: by default the one at
  // 127.0.0.1, else `id` at `host` with sshd on `ssh_port`.
  HTTPAnswer AddTarget(const std::string& application, const std::string& id = kTargetID,
                       const std::string& host = "127.0.0.1", int ssh_port = 0) {
    return Call("POST", "/api/admin/deployment-targets",
                boost::json::serialize(
                    boost::json::object{{"id", id},
                                        {"name", id == kTargetID ? std::string("Web 01") : id},
                                        {"host", host},
                                        {"platform", "linux"},
                                        {"application", application},
                                        {"username", "tarnwick"},
                                        {"port", ssh_port ? ssh_port : target_->ssh_port}}));
  }

  // The site's certificate through Pebble on that target, with `extra` members.
  HTTPAnswer CreateCertificate(const boost::json::object& extra) {
    boost::json::object body{{"common_name", kSiteName},
                             {"sans", boost::json::array{kSiteName}},
                             {"provider", "pebble"},
                             {"target", kTargetID}};
    for (const auto& kv : extra) body[kv.key()] = kv.value();
    return Call("POST", "/api/admin/certificates", boost::json::serialize(body));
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

  // The file of the certificate that the record `id` holds now, as this process sees it.
  std::string CertificateFile(const std::string& id) {
    return server_->root() + StringMember(Certificate(id), "certificate_path");
  }

  // Asks for the renewal of the record `id` and waits for its job to end; the job as last listed
  // (null when the renewal was not queued).
  boost::json::value Renew(const std::string& id) {
    auto queued = Call("POST", "/api/admin/certificates/" + id + "/renew");
    EXPECT_EQ(queued.status, 202) << queued.body;
    if (queued.status != 202) return {};
    return WaitForJob(StringMember(AnswerJSON(queued), "id"));
  }

  // Pebble's status of a served or stored certificate ("Valid", "Revoked").
  std::string PebbleStatus(const std::string& pem) {
    auto status = pebble_->CertStatus(pem);
    return status ? status->first : "unknown: " + status.error().text();
  }

  // The record `id`, whose present certificate the target serves, renewed while nginx's
  // configuration test fails (a directive it does not know, taken out again once the job has
  // ended): the playbook puts the previous files back and the job fails in its deployment, so the
  // target still serves the certificate from before the renewal. A revocation then revokes that one
  // at Pebble as well as the renewal's undeployed one.
  void ExpectARevocationAfterARolledBackRenewalRevokesTheServedCertificate(const std::string& id) {
    const std::string served_pem = *base::ReadFile(CertificateFile(id));
    const std::string served = target_->Fingerprint(CertificateFile(id));
    ASSERT_EQ(target_->ServedFingerprint(), served);

    const std::string conf = "/etc/nginx/nginx.conf";
    const std::string conf_text = *base::ReadFile(conf);
    std::string broken = conf_text;
    broken.insert(broken.find("http {") + 6, "\n  no_such_directive on;");
    ASSERT_TRUE(base::WriteFileInPlace(conf, broken, 0644));
    auto renewal = Renew(id);
    ASSERT_TRUE(base::WriteFileInPlace(conf, conf_text, 0644));
    ASSERT_EQ(StringMember(renewal, "status"), "failed") << boost::json::serialize(renewal);
    EXPECT_EQ(StringMember(renewal, "stage"), "deployment_failed");
    const std::string undeployed_pem = *base::ReadFile(CertificateFile(id));
    ASSERT_NE(undeployed_pem, served_pem);
    EXPECT_EQ(target_->ServedFingerprint(), served);
    EXPECT_EQ(PebbleStatus(served_pem), "Valid");

    auto revoked = Call("POST", "/api/admin/certificates/" + id + "/revoke",
                        R"({"reason":"key_compromise","message":"host compromised"})");
    ASSERT_EQ(revoked.status, 200) << revoked.body << "\n" << server_->child()->Output();
    EXPECT_EQ(StringMember(AnswerJSON(revoked), "status"), "revoked");
    EXPECT_EQ(PebbleStatus(served_pem), "Revoked");  // served by the target
    EXPECT_EQ(PebbleStatus(undeployed_pem), "Revoked");
  }

  // Installs the deployment plugin "hold": it installs the certificate as the built-in playbook
  // does, but first touches `deploying` and waits for `go`, so that its job stays in its
  // deployment until the test lets it go on.
  void InstallHoldingPlugin(const std::string& deploying, const std::string& go) {
    const std::string play =
        "- hosts: \"{{ target }}\"\n  gather_facts: false\n  become: true\n  tasks:\n"
        "    - ansible.builtin.file: {path: '" +
        deploying +
        "', state: touch}\n"
        "    - ansible.builtin.wait_for: {path: '" +
        go +
        "', timeout: 300}\n"
        "    - ansible.builtin.copy: {src: '{{ cert_src }}', dest: "
        "'/etc/tarnwick/certificates/{{ domain }}.pem', mode: '0644'}\n"
        "    - ansible.builtin.copy: {src: '{{ key_src }}', dest: "
        "'/etc/tarnwick/certificates/{{ domain }}.key', mode: '0600'}\n"
        "    - ansible.builtin.service: {name: nginx, state: reloaded}\n";
    auto installed = Call("POST", "/api/admin/deployment-plugins",
                          boost::json::serialize(boost::json::object{
                              {"name", "hold"}, {"platform", "linux"}, {"playbook", play}}));
    ASSERT_EQ(installed.status, 201) << installed.body;
  }

  // A renewal held in its deployment: the plugin "hold" installed over `deploying` and `go`, the
  // target for the application "custom", the site's record deployed with the plugin there, and
  // its renewal asked for and waited for until the plugin has touched `deploying`. The record's
  // and the job's ids.
  struct HeldRenewal {
    std::string certificate_id, job_id;
  };
  void HoldARenewalInItsDeployment(const std::string& deploying, const std::string& go,
                                   HeldRenewal& held) {
    ASSERT_NO_FATAL_FAILURE(InstallHoldingPlugin(deploying, go));
    auto added = AddTarget("custom");
    ASSERT_EQ(added.status, 200) << added.body;
    auto created = CreateCertificate({{"application", "custom"}, {"deployment_plugin", "hold"}});
    ASSERT_EQ(created.status, 201) << created.body;
    held.certificate_id = StringMember(AnswerJSON(created), "id");
    auto queued = Call("POST", "/api/admin/certificates/" + held.certificate_id + "/renew");
    ASSERT_EQ(queued.status, 202) << queued.body;
    held.job_id = StringMember(AnswerJSON(queued), "id");
    auto end = std::chrono::steady_clock::now() + 5min;
    while (!base::FileExists(deploying) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(base::FileExists(deploying)) << server_->child()->Output();
  }

  tarnwick::testing::TempDir dir_;
  std::unique_ptr<LinuxTarget> target_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::unique_ptr<ServerFixture> server_;
};

}  // namespace tarnwick::deploytest
