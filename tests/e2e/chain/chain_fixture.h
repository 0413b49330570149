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

  tarnwick::testing::TempDir dir_;
  std::unique_ptr<LinuxTarget> target_;
  std::unique_ptr<e2e::Pebble> pebble_;
  std::unique_ptr<ServerFixture> server_;
};

}  // namespace tarnwick::deploytest
