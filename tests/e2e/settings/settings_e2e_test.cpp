// The provider settings save of the real server: a refused save leaves every file as it was and
// the server running; a good save answers, ends the process for the restart, and the restarted
// server builds the new ACME connector from the new file and its new EAB secret, probes it and
// issues through it at a Pebble that requires external account binding. The connector switch
// then restarts into a server that lists the connector as disabled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "tests/e2e/acme/pebble.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAdmin[] = "Authorization: Bearer kadmin.admin-secret";
constexpr char kJSON[] = "Content-Type: application/json";
constexpr char kEABKey[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";


class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ca_copy = dir_ / "pebble-ca.pem";
    server_ = std::make_unique<ServerFixture>(
        boost::json::object{{"poll_seconds", 1}, {"scheduler_seconds", 1}},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_copy}});
    // Pebble validates HTTP-01 on the server's own port, where its challenge route answers.
    auto pebble = e2e::Pebble::Start(
        {.http_port = server_->port(), .eab_required = true, .eab_keys = {{"kid-1", kEABKey}}});
    ASSERT_TRUE(pebble.ok()) << pebble.error().text();
    pebble_ = std::move(*pebble);
    ASSERT_TRUE(base::WriteFileInPlace(ca_copy, *base::ReadFile(pebble_->ca_file()), 0644));
    ASSERT_TRUE(WriteIdentityState(*server_, AdministratorState("example.test")));
  }

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::vector<std::string> headers = {kAdmin};
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(server_->port(), method, target, headers, body);
  }
  std::string Settings(const std::string& credential) {
    return R"({"provider":"Generic_ACME","provider_settings":{"name":"Pebble CA",)"
           R"("directory_url":")" +
           pebble_->directory_url() +
           R"(","email":"ops@example.test","eab_kid":"kid-1"},"credential":")" + credential +
           R"("})";
  }
  // The configuration and every file under the secrets directory, with their bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(server_->Etc("")))
      if (e.is_regular_file()) out[e.path().string()] = *base::ReadFile(e.path().string());
    return out;
  }
  // The job's status once it has ended ("<none>" if it did not within the wait).
  std::string WaitForJob(const std::string& job_id) {
    for (int i = 0; i < 600; ++i) {
      auto jobs = AnswerJSON(Call("GET", "/api/admin/jobs"));
      if (jobs.is_object() && jobs.as_object().contains("jobs"))
        for (const auto& j : jobs.at("jobs").as_array())
          if (j.at("id") == job_id.c_str() && j.at("status") != "queued" &&
              j.at("status") != "running")
            return std::string(j.at("status").as_string()) + " " +
                   base::json::Serialize(j.as_object().contains("error") ? j.at("error")
                                                                         : boost::json::value());
      std::this_thread::sleep_for(200ms);
    }
    return "<none>";
  }

  TempDir dir_;
  std::unique_ptr<ServerFixture> server_;
  std::unique_ptr<e2e::Pebble> pebble_;
};

TEST_F(SettingsE2E, SaveRestartsIntoTheNewConnectorAndSecret) {
  ServerFixture& server = *server_;
  ASSERT_TRUE(server.Start()) << server.child()->Output();

  // Refused saves: a credential of white space only (the branch's own refusal), and a member
  // that the start-up's strict decoding would refuse (refused as every restarting save does).
  const auto before = Files();
  for (const auto& [body, code] :
       {std::pair{Settings(" \\t "), "provider_invalid"},
        std::pair{std::string(R"({"provider":"digicert","provider_settings":)"
                              R"({"product_id":"p","colour":"red"},"credential":"k"})"),
                  "configuration_refused"}}) {
    auto r = Call("POST", "/api/admin/settings", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(AnswerJSON(r).at("code"), code) << r.body;
  }
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Fetch(server.port(), "GET", "/healthz").status, 200);

  auto r = Call("POST", "/api/admin/settings", Settings(kEABKey));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"restarting\":true,\"saved\":true}\n");
  EXPECT_EQ(server.child()->Wait(20s), 1);  // the restart ends the process
  const std::string eab_file = server.Etc("secrets/acme-pebble-ca-eab-hmac");
  EXPECT_EQ(*base::ReadFile(eab_file), std::string(kEABKey) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(eab_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The restarted server has the connector, shown without its secret file.
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  auto settings = AnswerJSON(Call("GET", "/api/admin/settings"));
  EXPECT_EQ(settings.at("provider"), "generic_acme");
  EXPECT_EQ(settings.at("provider_settings").at("eab_kid"), "kid-1");
  EXPECT_FALSE(settings.at("provider_settings").as_object().contains("eab_hmac_file"));
  auto list = AnswerJSON(Call("GET", "/api/admin/connectors"));
  ASSERT_EQ(list.at("connectors").as_array().size(), 1u) << list;
  EXPECT_EQ(list.at("connectors").at(0).at("name"), "Pebble CA");
  EXPECT_EQ(list.at("connectors").at(0).at("status"), "not_tested");

  // The probe reaches Pebble's directory.
  r = Call("POST", "/api/admin/connectors/test", R"({"name":" Pebble CA "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(AnswerJSON(r).at("status"), "reachable");
  list = AnswerJSON(Call("GET", "/api/admin/connectors"));
  EXPECT_EQ(list.at("connectors").at(0).at("status"), "reachable");
  EXPECT_TRUE(list.at("connectors").at(0).at("last_test_at").is_string());

  // Pebble demands external account binding: issuance works only with the saved EAB secret.
  r = Call("POST", "/api/admin/certificates",
           R"({"common_name":"web.example.test","provider":"Pebble CA"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id(AnswerJSON(r).at("id").as_string());
  r = Call("POST", "/api/admin/certificates/" + id + "/renew", "{}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(WaitForJob(std::string(AnswerJSON(r).at("id").as_string())), "succeeded null")
      << server.child()->Output();

  // Switching the connector off restarts into a server that lists it as disabled.
  r = Call("POST", "/api/admin/connectors/enabled", R"({"name":"Pebble CA","enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"saved\":true,\"restarting\":true,\"enabled\":false}\n");
  EXPECT_EQ(server.child()->Wait(20s), 1);
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  list = AnswerJSON(Call("GET", "/api/admin/connectors"));
  EXPECT_EQ(list.at("connectors").at(0).at("enabled"), false);
}

}  // namespace
}  // namespace tarnwick::testing
