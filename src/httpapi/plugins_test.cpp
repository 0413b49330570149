// The deployment plugin endpoints, with the real ansible-playbook for the syntax check and the
// plugin test.
#include "src/httpapi/plugins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "src/base/ids.h"
#include "src/deployment/ansible.h"
#include "src/httpapi/api_harness_test.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {
namespace {

namespace fs = std::filesystem;
using testing::APICase;

// A small valid playbook that runs on the local machine without SSH or fact gathering, so a test
// that installs or runs it depends on no other host.
constexpr const char* kPlaybook =
    "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n"
    "    - ansible.builtin.debug:\n        msg: deployed\n";

// Wraps one task in a play for localhost. The task is pasted after "    - " on the same line, so
// it must be one line of YAML, such as "ansible.builtin.debug: {msg: two}"; a second line would
// need its own indentation.
std::string Play(const std::string& task) {
  return "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n    - " + task +
         "\n";
}

// Gives a complete JSON string literal, with its surrounding quotes and with newlines and inner
// quotes escaped. Callers paste it straight after "playbook": and must not add quotes of their
// own.
std::string Quote(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// Gives each test its own plugin, secret and Ansible directories under dir_. No target store is
// set up here: a test that needs targets calls WithTargets first, and RolesAndRefusals relies on
// its absence to get target_inventory_unavailable.
class PluginsTest : public testing::APIHarness {
 protected:
  // The plugin root is set with spaces around it on purpose. The tests look for files under root_
  // without them, so they pass only if the path is trimmed when it is read.
  void SetUp() override {
    APIHarness::SetUp();
    root_ = dir_ / "plugins";
    secrets_ = dir_ / "plugin-secrets";
    ::setenv("TARNWICK_PLUGIN_ROOT", ("  " + root_ + " ").c_str(), 1);
    ::setenv("TARNWICK_PLUGIN_SECRET_ROOT", secrets_.c_str(), 1);
    srv_.AnsibleDir = dir_ / "ansible";
  }
  // The environment belongs to the whole process, so variables left set would point later tests in
  // the same binary at this test's directories.
  void TearDown() override {
    ::unsetenv("TARNWICK_PLUGIN_ROOT");
    ::unsetenv("TARNWICK_PLUGIN_SECRET_ROOT");
  }
  // Opens a target store with a random 32-byte key and saves one target for the caller's
  // organisation and one for another. A failed ASSERT leaves this helper but not the test that
  // called it.
  void WithTargets() {
    ASSERT_TRUE(base::WriteFileInPlace(dir_ / "targets.key", base::RandomBytes(32), 0600));
    targets::StoreOptions options;
    options.ssh_key_path = dir_ / "no-key";
    auto store = targets::Store::Open(dir_ / "targets.json", dir_ / "targets.key", dir_ / "ansible",
                                      options);
    ASSERT_TRUE(store) << store.error().text();
    targets::Target t;
    t.id = "web-01";
    t.organisation_id = kOrg;
    t.name = "Web";
    t.host = "127.0.0.1";
    t.platform = "linux";
    t.username = "deploy";
    ASSERT_TRUE((*store)->Upsert(t, "pw", ""));
    // The second target differs from the first only in its id and organisation, so when a request
    // for it is refused, the organisation is the reason and not some other field.
    t.id = "other-01";
    t.organisation_id = "org-2";
    ASSERT_TRUE((*store)->Upsert(t, "pw", ""));
    srv_.Targets = *store;
  }
  base::http::Response Install(const std::string& body) {
    return Serve("organisation_admin", "POST", "/api/admin/deployment-plugins", body);
  }
  // A file that cannot be read yields a marker text instead of an error, so a comparison fails
  // with a readable message and the test goes on.
  std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : "<missing>";
  }
  std::string root_, secrets_;
};

TEST_F(PluginsTest, RolesAndRefusals) {
  const std::string pb = Quote(kPlaybook);
  const std::string path = "/api/admin/deployment-plugins";
  // The rows follow the order of the checks: no login, wrong role, unreadable body, then a
  // well-formed body whose plugin is refused. In the oversized row the playbook alone has 2097152
  // characters, which equals the limit of 2 << 20, so the JSON around it takes the body over.
  RunTable({
      {"", "GET", path, "", 401, "unauthorized"},
      {"read_only", "GET", path, "", 403, "admin_required"},
      {"operator", "POST", path, R"({"name":"p1"})", 403, "admin_required"},
      {"operator", "POST", path + "/test", R"({"name":"p1","target":"t"})", 403, "admin_required"},
      {"organisation_admin", "GET", path, "", 200, ""},
      {"organisation_admin", "POST", path, "{", 400, "invalid_request"},
      {"organisation_admin", "POST", path, R"({"nme":"p1"})", 400, "invalid_request"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","playbook":")" + std::string(2097152, 'x') + "\"}", 400, "invalid_request"},
      {"organisation_admin", "POST", path,
       R"({"name":"P","platform":"linux","playbook":)" + pb + "}", 400, "plugin_invalid"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","version":"1.0","platform":"linux","playbook":)" + pb + "}", 400,
       "plugin_invalid"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","platform":"mac","playbook":)" + pb + "}", 400, "plugin_invalid"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","platform":"linux","timeout_seconds":5,"playbook":)" + pb + "}", 400,
       "plugin_invalid"},
      {"organisation_admin", "POST", path, R"({"name":"p1","platform":"linux","playbook":"- x"})",
       400, "plugin_invalid"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","platform":"linux","playbook":)" + pb +
           R"(,"secret_names":["token"," token"]})",
       400, "plugin_invalid"},
      {"organisation_admin", "POST", path,
       R"({"name":"p1","platform":"linux","playbook":)" + pb +
           R"(,"secret_names":["token"],"secrets":{"other":"x"}})",
       400, "plugin_invalid"},
      {"organisation_admin", "POST", path + "/test", R"({"name":"p1","target":"t","x":1})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", path + "/test", R"({"name":"p1","target":" "})", 400,
       "plugin_invalid"},
      {"organisation_admin", "POST", path + "/test", R"({"name":"p1","target":"web-01"})", 500,
       "target_inventory_unavailable"},
  });
  // The main playbook is valid here and the test playbook is not. The "test: " prefix tells the
  // caller which of them was refused, and the refusal must leave no plugin directory behind.
  auto r = Install(R"({"name":"p1","platform":"linux","playbook":)" + pb +
                   R"(,"test_playbook":"short"})");
  EXPECT_EQ(Member(r, "message"), "test: playbook content is invalid");
  EXPECT_FALSE(fs::exists(root_ + "/p1"));
}

// Installs a plugin, lists it and updates it, checking both the replies and the files on disk. The
// steps build on each other: the update needs the files and the secret that the first install
// wrote.
TEST_F(PluginsTest, InstallListAndUpdate) {
  // The input is untidy on purpose: " Probe " must become "probe", "LINUX" must become "linux" and
  // " token " must become "token". Version and timeout are left out so that the defaults 1.0.0 and
  // 300 show up, and key2 is declared without a value.
  auto r = Install(R"({"name":" Probe ","platform":"LINUX","playbook":)" + Quote(kPlaybook) +
                   R"(,"test_playbook":)" + Quote(kPlaybook) +
                   R"(,"secret_names":[" token ","key2"],"secrets":{"token":"s3cret"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(
      r.body,
      "{\"name\":\"probe\",\"version\":\"1.0.0\",\"platform\":\"linux\",\"installed\":true}\n");
  // The whole text is compared, so key order, indentation and the final newline count as part of
  // the format. The playbooks are recorded by file name and their contents are stored beside this
  // file.
  EXPECT_EQ(Read(root_ + "/probe/plugin.json"),
            "{\n  \"name\": \"probe\",\n  \"platform\": \"linux\",\n  \"playbook\": "
            "\"deploy.yaml\",\n  \"secret_names\": [\n    \"token\",\n    \"key2\"\n  ],\n  "
            "\"test_playbook\": \"test.yaml\",\n  \"timeout_seconds\": 300,\n  \"version\": "
            "\"1.0.0\"\n}\n");
  // Each secret has a file of its own, named after the secret, and the value is followed by a
  // newline.
  EXPECT_EQ(Read(secrets_ + "/probe/token.secret"), "s3cret\n");
  for (const char* f : {"/probe/plugin.json", "/probe/deploy.yaml", "/probe/test.yaml"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ + f).c_str(), &st), 0) << f;
    // The mask keeps the permission bits and drops the file type, so the test asks for read and
    // write by the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  r = Serve("operator", "GET", "/api/admin/deployment-plugins");
  EXPECT_EQ(r.status, 403);
  r = Serve("organisation_admin", "GET", "/api/admin/deployment-plugins");
  ASSERT_EQ(r.status, 200);
  auto list = Body(r).at("plugins").as_array();
  ASSERT_EQ(list.size(), 1u);
  // The list tells which secrets have a value without showing the value. key2 was declared but
  // never given one, so it does not appear.
  EXPECT_EQ(boost::json::serialize(list[0].at("secret_configured")), R"({"token":true})");
  EXPECT_FALSE(r.body.find("s3cret") != std::string::npos);

  // An update: the earlier version goes to a snapshot, a blanked test playbook goes, and a
  // secret no longer declared is removed.
  r = Install(R"({"name":"probe","version":"1.1.0","platform":"linux","playbook":)" +
              Quote(Play("ansible.builtin.debug: {msg: two}")) + R"(,"test_playbook":" ",)" +
              R"("secret_names":["key2"]})");
  // This request sends no value for key2 and drops token from the declared names, which is what
  // removes token's file. The blank test playbook likewise removes test.yaml from the live plugin.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(fs::exists(root_ + "/probe/test.yaml"));
  EXPECT_FALSE(fs::exists(secrets_ + "/probe/token.secret"));
  std::vector<std::string> snaps;
  for (const auto& e : fs::directory_iterator(root_ + "/probe/versions"))
    snaps.push_back(e.path().filename().string());
  ASSERT_EQ(snaps.size(), 1u);
  // rfind with position 0 tests for a prefix. The snapshot is named after the version it replaced,
  // 1.0.0, and not after the new 1.1.0; the rest of the name is not checked.
  EXPECT_EQ(snaps[0].rfind("1.0.0-", 0), 0u);
  EXPECT_EQ(Read(root_ + "/probe/versions/" + snaps[0] + "/deploy.yaml"), kPlaybook);
  // The snapshot keeps the test playbook even though the update removed it from the live plugin,
  // so the earlier version stays complete.
  EXPECT_EQ(Read(root_ + "/probe/versions/" + snaps[0] + "/test.yaml"), kPlaybook);
}

// A playbook that fails the syntax check must change nothing. An existing plugin keeps its files
// and version, and a new one does not appear.
TEST_F(PluginsTest, RefusedSyntaxNeverGoesLive) {
  ASSERT_EQ(
      Install(R"({"name":"probe","platform":"linux","playbook":)" + Quote(kPlaybook) + "}").status,
      201);
  // A playbook that is not valid Ansible, for an existing plugin and for a new one.
  std::string broken = Quote("- hosts: localhost\n  tasks:\n    - no_such_module_here: {x: 1}\n");
  for (const char* name : {"probe", "fresh"}) {
    SCOPED_TRACE(name);
    auto r = Install(R"({"name":")" + std::string(name) +
                     R"(","version":"2.0.0","platform":"linux","playbook":)" + broken + "}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Member(r, "code"), "plugin_syntax_failed");
    EXPECT_EQ(Member(r, "message").rfind("deploy.yaml: ", 0), 0u) << r.body;
  }
  EXPECT_EQ(Read(root_ + "/probe/deploy.yaml"), kPlaybook);
  EXPECT_NE(Read(root_ + "/probe/plugin.json").find("\"1.0.0\""), std::string::npos);
  // No version was replaced, so no snapshot may exist either.
  EXPECT_FALSE(fs::exists(root_ + "/probe/versions"));
  EXPECT_FALSE(fs::exists(root_ + "/fresh/deploy.yaml"));
  // Entries whose names start with a dot must not remain in the plugin root after a refusal.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Runs real test playbooks through the endpoint, one for each of three endings: passed, failed and
// timed out. The plugins share the same deploy playbook, so the endings come from their test
// playbooks and timeouts.
TEST_F(PluginsTest, TestPlaybookRuns) {
  WithTargets();
  // The secret's value is itself template text that would run a command if Ansible evaluated it.
  // It contains no double quotes, so it can stand in the JSON without Quote.
  auto install = [&](const std::string& name, const std::string& test, int timeout) {
    auto r =
        Install(R"({"name":")" + name + R"(","platform":"linux","timeout_seconds":)" +
                std::to_string(timeout) + R"(,"playbook":)" + Quote(kPlaybook) +
                R"(,"test_playbook":)" + Quote(test) +
                R"(,"secret_names":["token"],"secrets":{"token":"{{ lookup('pipe','id') }}"}})");
    ASSERT_EQ(r.status, 201) << r.body;
  };
  // The message prints the secret, the test mode flag and the target, so one line of output proves
  // that all three variables reached the playbook.
  install("good",
          Play("ansible.builtin.debug: {msg: \"{{ plugin_secrets.token }} "
               "{{ tarnwick_test_mode }} {{ target }}\"}"),
          60);
  install("failing", Play("ansible.builtin.fail: {msg: plugin says no}"), 60);
  // The task sleeps for 60 seconds against a timeout of 10, so the limit ends the run long before
  // the task could finish.
  install("slow", Play("ansible.builtin.command: sleep 60"), 10);
  const std::string path = "/api/admin/deployment-plugins/test";
  // other-01 does exist, but in org-2. The caller gets target_invalid for it, while a missing
  // plugin gets 404.
  RunTable({
      {"organisation_admin", "POST", path, R"({"name":"absent","target":"web-01"})", 404,
       "plugin_not_found"},
      {"organisation_admin", "POST", path, R"({"name":"good","target":"other-01"})", 400,
       "target_invalid"},
  });

  auto r = Serve("organisation_admin", "POST", path, R"({"name":"good","target":"web-01"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "ok"), "true");
  // The secret reached the playbook as it is: its template text was never run.
  EXPECT_NE(Member(r, "output").find("{{ lookup('pipe','id') }} True web-01"), std::string::npos)
      << r.body;

  r = Serve("organisation_admin", "POST", path, R"({"name":"failing","target":"web-01"})");
  // The playbook ran and failed, so the reply is 422 with its output, and not the error reply that
  // an unknown plugin gets.
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(Member(r, "ok"), "false");
  EXPECT_EQ(Member(r, "error"), "exit status 2");
  EXPECT_NE(Member(r, "output").find("plugin says no"), std::string::npos);

  r = Serve("organisation_admin", "POST", path, R"({"name":"slow","target":"web-01"})");
  EXPECT_EQ(r.status, 408) << r.body;
  EXPECT_EQ(Member(r, "code"), "plugin_test_timeout");

  // The inventory and variables files of the runs are gone, and none went elsewhere.
  EXPECT_TRUE(fs::is_empty(dir_ / "ansible/run"));
  for (const auto& e : fs::directory_iterator(dir_ / "ansible"))
    EXPECT_EQ(e.path().filename().string().find("web-01"), std::string::npos) << e.path();
}

// The syntax check must accept plays whose hosts and messages use variables that get their values
// only when the plugin runs. A variable that nobody supplies must still be refused, as the last
// case shows.
TEST_F(PluginsTest, PlaybooksWrittenLikeTheBuiltInOnesPassTheSyntaxCheck) {
  // Plays aimed at "{{ target }}" as a deployment or the plugin test runs them.
  const std::string aimed =
      "- hosts: \"{{ target }}\"\n  gather_facts: false\n  tasks:\n"
      "    - ansible.builtin.debug:\n        msg: \"{{ domain }}\"\n";
  const std::string secret_play =
      "- hosts: \"{{ target }}\"\n  gather_facts: false\n  vars:\n"
      "    token: \"{{ plugin_secrets.token }}\"\n  tasks:\n"
      "    - ansible.builtin.debug: {msg: \"{{ token }} {{ plugin_version }}\"}\n";
  const std::string unknown =
      "- hosts: \"{{ no_such_variable }}\"\n  tasks:\n"
      "    - ansible.builtin.debug: {msg: x}\n";
  // An empty message_prefix means that the message is not checked, which suits the cases that
  // succeed.
  struct Case {
    std::string name, body;
    int status;
    std::string message_prefix;
  } cases[] = {
      {"deploy", R"({"name":"aimed","platform":"linux","playbook":)" + Quote(aimed) + "}", 201, ""},
      {"every kind",
       R"({"name":"aimed-all","platform":"windows","playbook":)" + Quote(aimed) +
           R"(,"test_playbook":)" + Quote(aimed) + R"(,"verify_playbook":)" + Quote(aimed) +
           R"(,"rollback_playbook":)" + Quote(aimed) + "}",
       201, ""},
      {"secrets",
       R"({"name":"aimed-secret","platform":"linux","playbook":)" + Quote(secret_play) +
           R"(,"secret_names":["token"]})",
       201, ""},
      {"unknown variable",
       R"({"name":"aimed-bad","platform":"linux","playbook":)" + Quote(unknown) + "}", 400,
       "deploy.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Install(c.body);
    // EXPECT lets the loop go on after a mismatch, so one bad case does not hide the others, and
    // the trace names the case.
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message_prefix.empty()) {
      EXPECT_EQ(Member(r, "message").rfind(c.message_prefix, 0), 0u) << r.body;
    }
  }
  // The variables files of the checks were removed.
  EXPECT_TRUE(fs::is_empty(dir_ / "ansible/run"));
}

// Joins the two halves: the endpoint installs the plugin and the deployment adapter then runs it
// from the same directory. Verification is made to fail, and the rollback playbook touches a
// marker file so that its run can be seen from outside.
TEST_F(PluginsTest, InstalledPluginDeploysAndAFailedVerificationRollsBack) {
  std::string marker = dir_ / "rolled-back";
  auto r =
      Install(R"({"name":"checked","platform":"linux","timeout_seconds":60,"playbook":)" +
              Quote(kPlaybook) + R"(,"verify_playbook":)" +
              Quote(Play("ansible.builtin.fail: {msg: endpoint not serving}")) +
              R"(,"rollback_playbook":)" +
              Quote(Play("ansible.builtin.file: {path: '" + marker + "', state: touch}")) + "}");
  ASSERT_EQ(r.status, 201) << r.body;

  // The adapter is given the plugin root directly and reads what the endpoint wrote there. Its
  // inventory makes localhost a local connection, so no SSH is needed.
  deployment::Ansible adapter;
  adapter.PluginRoot = root_;
  adapter.WorkDir = dir_ / "ansible";
  adapter.Inventory = dir_.Write("inventory", "localhost ansible_connection=local\n");
  auto key = testca::NewRSAKey(2048);
  control::DeploymentRequest req;
  req.Target = "localhost";
  req.Platform = "linux";
  req.Application = "custom";
  req.Plugin = "checked";
  req.CommonName = "h.example.com";
  // The certificate is issued for the same key that is written as the private key, so the two
  // files form a matching pair.
  req.CertificatePath = dir_.Write("cert.pem", ca_->Issue(key.get(), "h.example.com", {}));
  req.PrivateKeyPath = dir_.Write("key.pem", testca::PrivateKeyPEM(key.get()));
  std::vector<std::string> stages;
  auto st = adapter.Deploy(base::Context::Background(), req,
                           [&](model::Progress p) { stages.push_back(p.stage); });
  // A rollback that works does not turn the deployment into a success. The error still names the
  // verification as the cause, and the text after the prefix is left unchecked.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("plugin verification failed: exit status 2: ", 0), 0u)
      << st.error().text();
  EXPECT_TRUE(fs::exists(marker));
  // Stages are collected in the order they are reported, so the last one shows that nothing was
  // reported after the rollback.
  EXPECT_EQ(stages.back(), "rollback");
}

}  // namespace
}  // namespace tarnwick::httpapi
