/*
 * Drives the deployment target endpoints in-process and checks status, error code, message and
 * body. SetUp opens a new target store in the temporary directory, hands it to the server and puts
 * a stub program in place of the real tool, so no host is contacted. Requests go through Serve, or
 * through RunTable for rows of expected answers; both act on the same server, so a target saved by
 * one call is there for the next. The files in the temporary directory steer the answers:
 * rewriting "status" or "id_ed25519.pub" between two calls changes the second one without
 * reopening the store.
 */
#include <filesystem>

#include "src/base/ids.h"
#include "src/httpapi/api_harness_test.h"
#include "src/httpapi/targets.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi::testing {
namespace {

class TargetsAPI : public APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    // "ansible" is a stub whose exit status is the content of the file "status".
    dir_.Write("bin/ansible",
               "#!/bin/sh\necho 'Connection refused'\nexit $(cat " + dir_ / "status" + ")\n", 0755);
    // The stub reads this file at every run, so a test switches the outcome of the next check by
    // writing another number.
    dir_.Write("status", "0");
    targets::StoreOptions o;
    // No test creates this file, so a target saved without a password has nothing to authenticate
    // with; SaveListAndTest relies on that for "app1".
    o.ssh_key_path = dir_ / "no-automation-key";
    // One joined text: for a directory /tmp/x it gives "/tmp/x/bin:/usr/bin:/bin". The stub's
    // directory stands first so that it wins over an installed program, and the system directories
    // must stay because the stub calls cat.
    o.search_path = dir_ / "bin:/usr/bin:/bin";
    // The key file is written while the arguments are evaluated, so it exists with its 32 random
    // bytes before Open runs.
    auto store =
        targets::Store::Open(dir_ / "targets.json",
                             dir_.Write("targets.key", base::RandomBytes(32)), dir_ / "ansible", o);
    ASSERT_TRUE(store) << store.error().text();
    // The fixture keeps its own handle beside the server's, so a test can look into the store
    // without going through an endpoint.
    store_ = *store;
    srv_.Targets = store_;
    srv_.AnsiblePublicKeyPath = dir_ / "id_ed25519.pub";
    // The blanks and empty lines around the key are deliberate: LinuxBootstrapCommands expects the
    // key without them.
    dir_.Write("id_ed25519.pub", "  ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAITEST tarnwick\n\n");
  }
  std::shared_ptr<targets::Store> store_;
};

constexpr const char* kTargets = "/api/admin/deployment-targets";
constexpr const char* kTest = "/api/admin/deployment-targets/test";
constexpr const char* kBootstrap = "/api/admin/deployment-targets/linux-bootstrap";
// A complete target with a password, so its check can run although the automation key file is
// absent.
constexpr const char* kLinux =
    R"({"id":"web01","name":"Web","host":"127.0.0.1","platform":"linux","username":"deploy","password":"pw"})";

// A row holds the caller's role (empty for nobody signed in), method, path, body, expected status
// and expected error code (empty on success). The order of the rows matters: the check of "web01"
// near the end answers 200 only because the organisation_admin row before it saved that target.
TEST_F(TargetsAPI, RolesAndRefusals) {
  // With the 24 bytes around the name the body is 65560 bytes long; it is refused with the same
  // code as a malformed one.
  const std::string big = R"({"id":"web01","name":")" + std::string(65536, 'x') + R"("})";
  RunTable({
      {"", "GET", kTargets, "", 401, "unauthorized"},
      {"vendor", "GET", kTargets, "", 403, "staff_required"},
      {"vendor", "POST", kTargets, kLinux, 403, "staff_required"},
      {"read_only", "GET", kTargets, "", 200, ""},
      {"read_only", "POST", kTargets, kLinux, 403, "operator_required"},
      {"read_only", "POST", kTest, R"({"id":"web01"})", 403, "operator_required"},
      {"read_only", "GET", kBootstrap, "", 403, "operator_required"},
      {"vendor", "GET", kBootstrap, "", 403, "operator_required"},
      {"operator", "POST", kTargets, "{not json", 400, "target_invalid"},
      {"operator", "POST", kTargets, "[]", 400, "target_invalid"},
      {"operator", "POST", kTargets, R"({"id":"web01","extra":1})", 400, "target_invalid"},
      {"operator", "POST", kTargets, R"({"id":"web01","port":"22"})", 400, "target_invalid"},
      {"operator", "POST", kTargets, big, 400, "target_invalid"},
      // A body is one JSON value: nothing may follow it.
      {"operator", "POST", kTargets, std::string(kLinux) + "garbage", 400, "target_invalid"},
      {"operator", "POST", kTest, R"({"id":"web01"}x)", 400, "target_invalid"},
      // The user name is a stored text: no C1 control.
      {"operator", "POST", kTargets,
       R"({"id":"web02","host":"h.example","platform":"linux","username":"a\u009bb"})", 400,
       "target_invalid"},
      {"operator", "POST", kTargets,
       R"({"id":"w1","host":"h.example","platform":"windows","username":"a"})", 400,
       "target_invalid"},
      {"operator", "POST", kTargets,
       R"({"id":"{{lookup('pipe','id')}}","host":"h.example","platform":"linux","username":"a"})",
       400, "target_invalid"},
      {"operator", "POST", kTargets,
       R"({"id":"a","host":"-oProxyCommand=id","platform":"linux","username":"a"})", 400,
       "target_invalid"},
      // Stored names hold no control character and at most 200 characters.
      {"operator", "POST", kTargets,
       R"({"id":"web02","name":"a\u0000b","host":"h.example","platform":"linux","username":"a"})",
       400, "target_invalid"},
      {"operator", "POST", kTargets,
       R"({"id":"web02","name":")" + std::string(201, 'n') +
           R"(","host":"h.example","platform":"linux","username":"a"})",
       400, "target_invalid"},
      {"organisation_admin", "POST", kTargets, kLinux, 200, ""},
      {"operator", "POST", kTest, "", 400, "target_invalid"},
      {"operator", "POST", kTest, R"({"id":"  "})", 400, "target_invalid"},
      {"operator", "POST", kTest, R"({"id":"web01","x":1})", 400, "target_invalid"},
      {"operator", "POST", kTest, R"({"id":")" + std::string(8200, 'a') + R"("})", 400,
       "target_invalid"},
      {"operator", "POST", kTest, R"({"id":"nope"})", 404, "target_not_found"},
      {"operator", "POST", kTest, R"({"id":"web01"})", 200, ""},
      {"operator", "GET", kBootstrap, "", 200, ""},
      {"operator", "GET", std::string(kBootstrap) + "?user=Tarnwick", "", 400, "user_invalid"},
      {"operator", "GET", std::string(kBootstrap) + "?user=" + std::string(33, 'a'), "", 400,
       "user_invalid"},
      {"operator", "GET", std::string(kBootstrap) + "?user=root", "", 400, "user_invalid"},
      {"operator", "GET", std::string(kBootstrap) + "?user=a%3Bid", "", 400, "user_invalid"},
  });
  // Many refusals share the code "target_invalid", so the message is what tells the caller the
  // reason. An unknown member gets the general text, while a Windows target without a credential
  // and a check without an id each get their own.
  auto bad = Serve("operator", "POST", kTargets, R"({"id":"web01","extra":1})");
  EXPECT_EQ(Member(bad, "message"), "invalid target request");
  auto windows = Serve("operator", "POST", kTargets,
                       R"({"id":"w1","host":"h.example","platform":"windows","username":"a"})");
  EXPECT_EQ(Member(windows, "message"),
            "connection credential is required for a new Windows target");
  auto empty = Serve("operator", "POST", kTest, R"({"id":""})");
  EXPECT_EQ(Member(empty, "message"), "target id is required");
  auto missing = Serve("operator", "POST", kTest, R"({"id":"nope"})");
  EXPECT_EQ(Member(missing, "message"),
            "deployment target is not registered for this organisation");
  auto root = Serve("operator", "GET", std::string(kBootstrap) + "?user=root");
  EXPECT_EQ(Member(root, "message"), "Linux service account must not be root");
}

// Drops only the server's handle to the store. The callers here have the role each route asks for,
// so the 503 comes from the absent store and not from a role refusal.
TEST_F(TargetsAPI, WithoutTargetStore) {
  srv_.Targets = nullptr;
  RunTable({
      {"read_only", "GET", kTargets, "", 503, "targets_unavailable"},
      {"operator", "POST", kTargets, kLinux, 503, "targets_unavailable"},
      {"operator", "POST", kTest, R"({"id":"web01"})", 503, "targets_unavailable"},
      {"operator", "GET", kBootstrap, "", 200, ""},  // needs no store
  });
}

// The steps build on each other: two targets are saved, listed and then checked, and the second
// check of "web01" reports the status left by the first.
TEST_F(TargetsAPI, SaveListAndTest) {
  EXPECT_EQ(Serve("read_only", "GET", kTargets).body, "{\"targets\":[]}\n");

  // The body's organisation is ignored; the id is answered as sent but stored in lower case.
  auto saved = Serve("operator", "POST", kTargets,
                     R"({"id":" Web01 ","organisation_id":"org-2","name":"b","host":"127.0.0.1",)"
                     R"("platform":"Linux","username":"deploy","password":"pw",)"
                     R"("health_status":"healthy","credential":"forged"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"saved\":true,\"id\":\"Web01\"}\n");
  ASSERT_EQ(
      Serve(
          "operator", "POST", kTargets,
          R"({"id":"app1","name":"a","host":"app.example.com","platform":"linux","username":"u"})")
          .status,
      200);
  // "org-2" is the organisation the body asked for. Asking the store directly shows that nothing
  // was filed there, which the list for the caller's own organisation could not show.
  EXPECT_FALSE(store_->Get("org-2", "web01"));

  auto list = Serve("read_only", "GET", kTargets);
  ASSERT_EQ(list.status, 200);
  auto targets = Body(list).at("targets").as_array();
  ASSERT_EQ(targets.size(), 2u);
  // "app1" was saved second, but its name "a" sorts before the name "b" of "web01".
  EXPECT_EQ(targets[0].at("id"), "app1");  // sorted by name
  EXPECT_EQ(targets[1].at("id"), "web01");
  // Derived from what was saved: "web01" came with a password and "app1" without one. The password
  // itself is not needed to tell the two apart.
  EXPECT_EQ(targets[1].at("credential_configured"), true);
  EXPECT_EQ(targets[0].at("credential_configured"), false);
  // No check has run yet, so the "healthy" sent in the save body must not appear as if it were a
  // result.
  EXPECT_FALSE(targets[1].as_object().contains("health_status"));
  // Searching the raw text finds the word at any depth, not just as a member of one target.
  EXPECT_EQ(list.body.find("organisation_id"), std::string::npos);
  EXPECT_EQ(list.body.find("forged"), std::string::npos);

  // The test takes the stored id exactly.
  EXPECT_EQ(Serve("operator", "POST", kTest, R"({"id":"Web01"})").status, 404);
  // Blanks around the id are trimmed but its case is kept: " web01 " is found, while "Web01" just
  // above is not.
  auto ok = Serve("operator", "POST", kTest, R"({"id":" web01 "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Member(ok, "ok"), "true");
  auto health = Body(ok).at("health").as_object();
  EXPECT_EQ(health.at("id"), "web01");
  EXPECT_EQ(health.at("status"), "healthy");
  EXPECT_EQ(health.at("message"), "Management channel authenticated");
  // The first check has no predecessor, so the member is left out instead of being sent empty.
  EXPECT_FALSE(health.contains("previous_status"));

  dir_.Write("status", "2");
  auto failed = Serve("operator", "POST", kTest, R"({"id":"web01"})");
  // A failed check is still an answered request: the status stays 200 and "ok" carries the
  // outcome.
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(Member(failed, "ok"), "false");
  health = Body(failed).at("health").as_object();
  EXPECT_EQ(health.at("status"), "failed");
  EXPECT_EQ(health.at("message"), "Target unreachable");
  // The result of the earlier check was kept with the target, so this one can name the status it
  // replaces.
  EXPECT_EQ(health.at("previous_status"), "healthy");

  // A Linux target with neither key nor password: 200, not ok, an empty health record.
  auto none = Serve("operator", "POST", kTest, R"({"id":"app1"})");
  ASSERT_EQ(none.status, 200);
  // The record keeps its zero values, which is why the time is printed as the year 1. The
  // comparison is exact, down to member order and the final newline.
  EXPECT_EQ(none.body,
            "{\"ok\":false,\"health\":{\"id\":\"\",\"status\":\"\",\"message\":\"\","
            "\"checked_at\":\"0001-01-01T00:00:00Z\",\"latency_ms\":0}}\n");
}

// Covers the default user, a named user, and a public key file that is blank or gone.
TEST_F(TargetsAPI, LinuxBootstrapCommands) {
  auto r = Serve("operator", "GET", kBootstrap);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "username"), "tarnwick");
  EXPECT_EQ(Member(r, "public_key"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAITEST tarnwick");
  // This is not the ssh_key_path given to the store in SetUp, so the answer does not follow that
  // option.
  EXPECT_EQ(Member(r, "ssh_key_path"), "/etc/tarnwick/secrets/ansible/id_ed25519");
  std::string cmd = Member(r, "commands");
  // The script is one single-quoted argument of sh -c; set -eu ends it at a failing command or an
  // unset variable.
  EXPECT_TRUE(cmd.starts_with("sudo sh -c '\nset -eu\nUSER_NAME=tarnwick\n")) << cmd;
  // The key has to fill a line of its own, directly before the KEY line that closes the block.
  EXPECT_NE(cmd.find("\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAITEST tarnwick\nKEY\n"),
            std::string::npos);

  // The value decodes to " svc_deploy " and is trimmed; of two "user" parameters the first counts.
  auto named = Serve("organisation_admin", "GET",
                     std::string(kBootstrap) + "?user=%20svc_deploy%20&user=other");
  EXPECT_EQ(Member(named, "username"), "svc_deploy");

  // The key file is read again for each request, and one with nothing but white space counts as
  // having no key, just like the missing file below.
  dir_.Write("id_ed25519.pub", " \n\t\n");
  RunTable({{"operator", "GET", kBootstrap, "", 503, "ssh_key_unavailable"}});
  std::filesystem::remove(dir_ / "id_ed25519.pub");
  RunTable({{"operator", "GET", kBootstrap, "", 503, "ssh_key_unavailable"}});
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
