// The deployment adapter and the remote CSR preparation. Custom plugins run through the real
// ansible and ansible-playbook against localhost (local connection); the Windows paths, which
// cannot run here, use small stand-ins for the two programs that record what they were given.
#include "src/deployment/ansible.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "tests/support/testsupport.h"
#include "tests/testca/testca.h"

namespace tarnwick::deployment {
namespace {

namespace fs = std::filesystem;
using control::DeploymentRequest;
using tarnwick::testing::TempDir;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A target store stand-in: a one-host inventory with a local connection, and a password.
class FakeTargets : public TargetAccess {
 public:
  // The one password is returned for whatever target id is asked, and an empty one lets a test
  // reach the refusal of a target without a password.
  FakeTargets(std::string dir, std::string password) : dir_(dir), password_(password) {}
  // Writes a host line whose name is the id itself, so a play with hosts "{{ target }}" finds it.
  // The file lands directly in dir_, which Leftovers() does not scan; that check covers just "tmp"
  // and "work/run" below it.
  base::Result<std::string> Inventory(const std::string& id) override {
    std::string path = dir_ + "/inventory-" + id;
    TW_CHECK(base::WriteFileInPlace(path, id + " ansible_connection=local\n", 0600));
    ++inventories;
    return path;
  }
  base::Result<std::string> ApplicationSecret(const std::string&) override { return password_; }
  int inventories = 0;

 private:
  std::string dir_, password_;
};

// Googletest builds a new fixture object for each test, so each gets its own temporary directory,
// certificate pair and adapter. TMPDIR, PATH and the plugin secret root belong to the whole
// process instead, which is why SetUp saves what TearDown has to put back.
class AnsibleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept apart from the value, since an unset TMPDIR and an empty one are different: TearDown
    // removes the variable again when it was not set before.
    had_tmp_ = std::getenv("TMPDIR") != nullptr;
    old_tmp_ = had_tmp_ ? std::getenv("TMPDIR") : "";
    // The value is copied into a string here because the pointer from getenv may no longer be
    // valid once setenv changes the variable.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::mkdir((dir_ / "tmp").c_str(), 0700);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // Only the path is set, the directory is not made here. The temporary files of a call go to
    // "run" below it, one of the two places Leftovers() looks in.
    adapter_.WorkDir = dir_ / "work";
    adapter_.PluginRoot = dir_ / "plugins";
    ::setenv("TARNWICK_PLUGIN_SECRET_ROOT", (dir_ / "secrets").c_str(), 1);
    // Used as long as a test sets no target store. Both names connect locally, so a host that is
    // called Windows still reports the system the tests run on.
    adapter_.Inventory = dir_.Write("inventory",
                                    "localhost ansible_connection=local\n"
                                    "windows-migration-01 ansible_connection=local\n");
    // A certificate and its own key, as the artifact store leaves them.
    auto key = testca::NewRSAKey(2048);
    // The certificate is issued for the key made above, so the pair matches and a deployment gets
    // past the key check; a test of that check swaps just the key.
    auto ca = testca::TestCA::Create();
    // A Windows deployment writes certificate.pfx into this same directory, where the tests look
    // for it.
    cert_ = dir_.Write("artifacts/h.example.com/certificate.pem",
                       ca->Issue(key.get(), "h.example.com", {"h.example.com"}), 0644);
    key_ = dir_.Write("artifacts/h.example.com/private-key.pem", testca::PrivateKeyPEM(key.get()));
  }
  void TearDown() override {
    if (had_tmp_)
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TARNWICK_PLUGIN_SECRET_ROOT");
  }

  // A PaperCut request whose key and CSR are made on the target.
  static DeploymentRequest PaperCut(std::string organisation, std::string country) {
    // Certificate path, key path and SANs stay unset, as there is no certificate yet when a CSR is
    // made. The missing SANs reach the playbook as null.
    DeploymentRequest r;
    r.Target = "pc-01";
    r.Application = "papercut";
    r.CommonName = "pc.example.com";
    r.SubjectOrganisation = std::move(organisation);
    r.SubjectCountry = std::move(country);
    return r;
  }

  DeploymentRequest Request(std::string app, std::string platform = "auto") {
    DeploymentRequest r;
    r.Target = "localhost";
    r.Platform = platform;
    r.Application = app;
    r.CommonName = "h.example.com";
    r.SANs = {"h.example.com", " www.example.com ", ""};
    r.CertificatePath = cert_;
    r.PrivateKeyPath = key_;
    return r;
  }

  // The manifest is written as given, without any check, so a test can install an invalid one.
  // File names are relative to the plugin's directory, and a second call for the same plugin
  // replaces just the files it names.
  void Plugin(const std::string& name, const std::string& manifest,
              const std::vector<std::pair<std::string, std::string>>& files) {
    dir_.Write("plugins/" + name + "/plugin.json", manifest);
    for (const auto& [f, text] : files) dir_.Write("plugins/" + name + "/" + f, text);
  }

  // Stand-ins for ansible (reporting `system`) and ansible-playbook (copying its extra
  // variables and arguments next to it, then exiting with `exit_code`).
  void StandIns(const std::string& system, int exit_code = 0) {
    // The script prints its first argument as the host name, so the output fits whichever target
    // was asked about. That matters because ReportedPlatform refuses a fact that belongs to
    // another host.
    dir_.Write("bin/ansible",
               "#!/bin/sh\necho \"$1 | SUCCESS => {\\\"ansible_facts\\\": {\\\"ansible_system\\\": "
               "\\\"" +
                   system + "\\\"}, \\\"changed\\\": false}\"\n",
               0755);
    // The loop leaves the last argument in $last, and ${last#@} strips the @ from "@file", so the
    // extra variables must stay the last argument. They have to be copied during the run, because
    // the adapter removes its file afterwards. Both copies are overwritten by each run and show
    // the latest one.
    dir_.Write("bin/ansible-playbook",
               "#!/bin/sh\nfor a; do last=$a; done\ncp \"${last#@}\" " + (dir_ / "extra-vars") +
                   "\necho \"$@\" > " + (dir_ / "argv") + "\necho playbook output\nexit " +
                   std::to_string(exit_code) + "\n",
               0755);
    ::setenv("PATH", ((dir_ / "bin") + ":" + old_path_).c_str(), 1);
    adapter_.Binary = dir_ / "bin/ansible-playbook";
  }

  // Our own temporaries left in the run directory, or anywhere in TMPDIR. Ansible's module
  // payloads ("ansible_*") are not ours: a playbook killed at its deadline on a local connection
  // can leave one behind.
  std::vector<std::string> Leftovers() {
    // With an error code, a directory that does not exist gives an empty iteration instead of an
    // exception, so a call refused before "work/run" was made counts as having left nothing.
    std::vector<std::string> out;
    for (const std::string& d : {dir_ / "tmp", dir_ / "work/run"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec))
        if (e.path().filename().string().rfind("ansible_", 0) != 0)
          out.push_back(e.path().string());
    }
    return out;
  }

  // Reports are appended to stages_ and never cleared here, so a test that deploys twice and
  // checks the stages must clear them in between.
  base::Status Deploy(const DeploymentRequest& r) {
    return adapter_.Deploy(base::Context::Background(), r,
                           [this](model::Progress p) { stages_.push_back(p); });
  }

  TempDir dir_;
  Ansible adapter_;
  std::string cert_, key_;
  std::vector<model::Progress> stages_;
  // Whether TMPDIR was set at all before the test; old_tmp_ is restored only if it was.
  bool had_tmp_ = false;
  std::string old_tmp_, old_path_;
};

// With this PATH a start of any program ends in the message of the last table row. A row with
// another message therefore shows that its check comes before the search for the executable.
TEST_F(AnsibleTest, RefusalsBeforeAnyProgramRuns) {
  ::setenv("PATH", "/nonexistent", 1);  // nothing can start
  // The path leads to a playbook that does exist, installed with the next plugin, so the refusal
  // is about leaving the plugin directory and not about an absent file.
  Plugin("up", R"({"platform":"linux","playbook":"../other/deploy.yaml"})", {});
  Plugin("other", R"({"platform":"linux","playbook":"deploy.yaml"})", {{"deploy.yaml", "[]"}});
  // Differs from the valid manifest above just in the capital letter of the platform, which is
  // enough to make it invalid.
  Plugin("bad", R"({"platform":"Linux","playbook":"deploy.yaml"})", {{"deploy.yaml", "[]"}});
  // The expected text is a prefix, as some messages go on with details. The rows also fix how case
  // is treated: a requested platform of WINDOWS is read as windows, whereas the application Nginx
  // is unknown.
  struct Case {
    std::string app, platform, plugin, want;
  } cases[] = {
      {"iis", "linux", "", "application iis requires windows but target was configured as linux"},
      {"nginx", "WINDOWS", "",
       "application nginx requires linux but target was configured as "
       "windows"},
      {"moodle", "auto", "", "moodle embedded adapter is unavailable: "},
      {"launchpad", "auto", "", "launchpad embedded adapter is unavailable: "},
      {"Nginx", "auto", "", "unknown deployment application"},
      {"custom", "auto", "", "invalid custom deployment plugin name"},
      {"custom", "auto", "a/b", "invalid custom deployment plugin name"},
      {"custom", "auto", ".", "invalid custom deployment plugin name"},
      {"custom", "auto", "..", "invalid custom deployment plugin name"},
      {"custom", "auto", "missing", "read plugin manifest: "},
      {"custom", "auto", "bad", "invalid plugin manifest"},
      {"custom", "auto", "up", "plugin playbook escapes its plugin directory"},
      {"nginx", "auto", "", "ansible executable is not installed"},
  };
  for (const auto& c : cases) {
    auto r = Request(c.app, c.platform);
    r.Plugin = c.plugin;
    auto st = Deploy(r);
    ASSERT_FALSE(st.ok()) << c.app << " " << c.plugin;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the expected text.
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u)
        << c.app << " " << c.plugin << ": " << st.error().text();
  }
  // Progress begins only after these checks, so a refused request reports no stage.
  EXPECT_TRUE(stages_.empty());
  EXPECT_TRUE(Leftovers().empty());

  // Has neither a target store nor an inventory. PATH is still without programs, so this message
  // also shows that the inventory is checked before the executable. The null callback must not
  // matter on this way out.
  Ansible none;
  auto st = none.Deploy(base::Context::Background(), Request("nginx"), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Ansible inventory is not configured");
}

TEST(ReportedPlatform, ReadsTheFactNotTheWords) {
  // An empty expected value means that an error is due. The word windows in a host name or a
  // warning must not count: windows-migration-01 with the fact Linux gives linux. FreeBSD gives
  // linux too, since any reported system other than Win32NT does, and a fact for "other" does not
  // answer for "web".
  struct Case {
    std::string output, target, want;
  } cases[] = {
      {"windows-migration-01 | SUCCESS => {\"ansible_facts\": {\"ansible_system\": \"Linux\"}, "
       "\"changed\": false}\n",
       "windows-migration-01", "linux"},
      {"[WARNING]: windows hosts need pywinrm\nweb | SUCCESS => {\"ansible_facts\": "
       "{\"ansible_system\": \"Win32NT\"}}\n",
       "web", "windows"},
      {"[WARNING]: Windows\nweb | SUCCESS => {\"ansible_facts\": {\"ansible_system\": "
       "\"FreeBSD\"}}",
       "web", "linux"},
      {"other | SUCCESS => {\"ansible_facts\": {\"ansible_system\": \"Win32NT\"}}\n", "web", ""},
      {"web | SUCCESS => {\"ansible_facts\": {}}\n", "web", ""},
      {"web | UNREACHABLE! => windows", "web", ""},
  };
  for (const auto& c : cases) {
    auto r = ReportedPlatform(c.output, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.output;
    } else {
      ASSERT_TRUE(r.ok()) << c.output;
      EXPECT_EQ(*r, c.want) << c.output;
    }
  }
}

// Five names go in and two come out: the first SAN repeats the common name, the padded one is
// trimmed, the empty one is skipped, and the last equals the second once that is trimmed.
TEST(IISHosts, CommonNameFirstEachNameOnceTrimmed) {
  EXPECT_EQ(IISHosts("a.example.com", {"a.example.com", " b.example.com ", "", "b.example.com"}),
            (std::vector<std::string>{"a.example.com", "b.example.com"}));
}

TEST_F(AnsibleTest, LinuxHostWhoseIdSaysWindowsPassesTheCheckAndPluginValuesStayData) {
  // A real run on localhost. The secrets carry template text: Ansible must hand them on as they
  // are, neither running the lookup nor failing on the broken expression.
  std::string marker = dir_ / "lookup-ran";
  // The playbook writes the variables it received to seen.json, where the test can read what
  // Ansible made of them. A timeout of 0 is below 1 and so means 300 seconds.
  Plugin("probe", R"({"name":"probe","version":"1.2","platform":"linux","playbook":"deploy.yaml",
                      "secret_names":["token","broken"],"timeout_seconds":0})",
         {{"deploy.yaml",
           "- hosts: \"{{ target }}\"\n  gather_facts: false\n  tasks:\n"
           "    - ansible.builtin.copy:\n"
           "        content: \"{{ {'secrets': plugin_secrets, 'version': plugin_version, "
           "'sans': sans, 'platform': expected_platform} | to_json }}\"\n"
           "        dest: '" +
               (dir_ / "seen.json") + "'\n"}});
  // A secret is read from a file named after it, in a directory named after the plugin. If this
  // text were rendered, the lookup would run touch and create the marker file.
  dir_.Write("secrets/probe/token.secret", "{{ lookup('pipe', 'touch " + marker + "') }}\n");
  // The surrounding blanks and the line end are trimmed, while the unclosed braces stay; as a
  // template they would be a syntax error and fail the play.
  dir_.Write("secrets/probe/broken.secret", "  ab{{cd  \n");
  auto r = Request("custom");
  r.Target = "windows-migration-01";
  r.Plugin = "probe";
  auto st = Deploy(r);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(fs::exists(marker));
  auto seen = base::ReadFile(dir_ / "seen.json");
  ASSERT_TRUE(seen.ok());
  // The comparison is exact, so order counts too: the secrets appear as the manifest declares
  // them, token before broken, and not alphabetically. The SANs arrive untrimmed, with the empty
  // one still there.
  EXPECT_EQ(*seen, "{\"secrets\": {\"token\": \"{{ lookup('pipe', 'touch " + marker +
                       "') }}\", \"broken\": \"ab{{cd\"}, \"version\": \"1.2\", \"sans\": "
                       "[\"h.example.com\", \" www.example.com \", \"\"], \"platform\": "
                       "\"linux\"}");
  // A lower bound, because only the first two reports and the last one are fixed here. Without a
  // verify playbook the last stage stands at 99, whereas a plugin that has one reports it at 98.
  ASSERT_GE(stages_.size(), 3u);
  EXPECT_EQ(stages_.front().stage, "deploying");
  EXPECT_EQ(stages_.front().message, "Applying the custom deployment adapter");
  EXPECT_EQ(stages_[1].stage, "deployment_log");
  EXPECT_EQ(stages_.back().stage, "verifying_deployment");
  EXPECT_EQ(stages_.back().percent, 99);
  EXPECT_TRUE(Leftovers().empty());

  // The same host configured as Windows fails in the operating-system check.
  adapter_.Inventory = dir_.Write("inventory", "localhost ansible_connection=local\n");
  st = Deploy(Request("iis", "windows"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "target operating system is linux, not configured windows");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AnsibleTest, FailedVerificationAndDeployDeadlineRunTheRollback) {
  // Only the rollback playbook touches this file, so its existence proves that the rollback really
  // ran and was not merely announced.
  std::string rolled = dir_ / "rolled-back";
  std::string play_head = "- hosts: \"{{ target }}\"\n  gather_facts: false\n  tasks:\n";
  Plugin("fragile",
         R"({"platform":"linux","playbook":"deploy.yaml","verify_playbook":"verify.yaml",
             "rollback_playbook":"rollback.yaml"})",
         {{"deploy.yaml", play_head + "    - ansible.builtin.debug: {msg: deployed}\n"},
          {"verify.yaml", play_head + "    - ansible.builtin.fail: {msg: not serving}\n"},
          {"rollback.yaml",
           play_head + "    - ansible.builtin.file: {path: '" + rolled + "', state: touch}\n"}});
  auto r = Request("custom");
  r.Plugin = "fragile";
  auto st = Deploy(r);
  ASSERT_FALSE(st.ok());
  // Exit status 2 is how ansible-playbook reports a failed task on a host. The text after it is
  // playbook output, so just the start is compared and the task's own message is looked for
  // separately.
  EXPECT_EQ(st.error().text().rfind("plugin verification failed: exit status 2: ", 0), 0u)
      << st.error().text();
  EXPECT_TRUE(Contains(st.error().text(), "not serving"));
  EXPECT_TRUE(fs::exists(rolled));
  std::vector<std::string> names;
  for (const auto& p : stages_) names.push_back(p.stage + "/" + std::to_string(p.percent));
  // The whole sequence is compared: the deployment succeeds and is logged, the verification fails
  // and is logged, and only then does the rollback start. Another stage or another order fails the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"deploying/90", "deployment_log/95",
                                             "verifying_deployment/98", "verification_log/98",
                                             "rollback/99"}));

  // A deploy playbook that outlives the plugin's time: the rollback still runs on its own time.
  fs::remove(rolled);
  // The stages and the rollback's file both outlast the first deployment; left in place, they
  // would satisfy the checks below even if no second rollback ran.
  stages_.clear();
  // The task sleeps for 60 seconds against a limit of 1, so the deadline always ends it. A
  // rollback under that same expired deadline could not create its file.
  Plugin("slow", R"({"platform":"linux","playbook":"deploy.yaml","rollback_playbook":"rb.yaml",
                     "timeout_seconds":1})",
         {{"deploy.yaml", play_head + "    - ansible.builtin.command: sleep 60\n"},
          {"rb.yaml",
           play_head + "    - ansible.builtin.file: {path: '" + rolled + "', state: touch}\n"}});
  r.Plugin = "slow";
  st = Deploy(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("Ansible deployment failed: deadline exceeded", 0), 0u)
      << st.error().text();
  EXPECT_TRUE(fs::exists(rolled));
  // Whether the deploy log comes first depends on how far the playbook got before its deadline.
  auto rollback = std::find_if(stages_.begin(), stages_.end(),
                               [](const auto& p) { return p.stage == "rollback"; });
  // Must stop the test here, as the next line reads through the iterator and that is invalid at
  // the end of the vector.
  ASSERT_NE(rollback, stages_.end());
  EXPECT_EQ(rollback->message, "Deployment failed; running plugin rollback");

  // A verify playbook outside the plugin directory is refused after the deploy playbook ran.
  Plugin("escape", R"({"platform":"linux","playbook":"deploy.yaml","verify_playbook":"../x"})",
         {{"deploy.yaml", play_head + "    - ansible.builtin.debug: {msg: ok}\n"}});
  r.Plugin = "escape";
  st = Deploy(r);
  ASSERT_FALSE(st.ok());
  // The deploy playbook's refusal says "plugin playbook", this one "plugin file". No file exists
  // at ../x, so the message also shows that leaving the directory is noticed before absence is.
  EXPECT_EQ(st.error().text(), "plugin file escapes its plugin directory");
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST_F(AnsibleTest, WindowsPFXUsesTheTrimmedPasswordOnBothSides) {
  StandIns("Win32NT");
  // Blanks and line ends surround the password and must go, but the dollar sign, the inner space
  // and the quotes must survive. If the PFX and the playbook's variable were treated differently,
  // the target could not open the file.
  adapter_.PFXPasswordFile = dir_.Write("pfx-password", "  s3cr$t \"pw\"\n\n");
  // AUTO in capitals works like auto: the platform comes from the reported Win32NT and becomes
  // windows.
  auto st = Deploy(Request("iis", "AUTO"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string pfx = base::DirName(cert_) + "/certificate.pfx";
  struct stat sb;
  ASSERT_EQ(::stat(pfx.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also holds. The file contains the private key
  // and stays after the call, so only its owner may read it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  base::ProcessOptions o;
  // The arguments form a list and pass through no shell, so the dollar sign and quotes reach
  // openssl unchanged. It fails on a wrong password, which makes its exit status the proof.
  o.argv = {"openssl", "pkcs12", "-in", pfx, "-noout", "-passin", "pass:s3cr$t \"pw\""};
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success()) << r->stdout_text;

  auto vars = base::ReadFile(dir_ / "extra-vars");
  ASSERT_TRUE(vars.ok());
  // These are exact pieces of the YAML text: quotes inside a string are escaped, the dollar sign
  // is not, and each string value carries its tag. The bindings list two hosts, although the
  // request has a common name and three SANs.
  for (const char* want : {"\"pfx_password\": !unsafe \"s3cr$t \\\"pw\\\"\"\n",
                           "\"pfx_src\": !unsafe \"", "\"expected_platform\": !unsafe \"windows\"",
                           "\"iis_bindings\":\n  - \"site\": !unsafe \"Default Web Site\"\n"
                           "    \"host\": !unsafe \"h.example.com\"\n"
                           "  - \"site\": !unsafe \"Default Web Site\"\n"
                           "    \"host\": !unsafe \"www.example.com\"\n"}) {
    EXPECT_TRUE(Contains(*vars, want)) << want << "\n" << *vars;
  }
  EXPECT_FALSE(Contains(*vars, "application_password"));
  EXPECT_TRUE(Leftovers().empty());

  // iwmc protects its PKCS#12 file with the target's application password.
  adapter_.Targets = std::make_shared<FakeTargets>(dir_.path(), "app'pw");
  st = Deploy(Request("iwmc"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The path is the same as before, since the second deployment replaces the first one's PFX; just
  // the password differs.
  o.argv = {"openssl", "pkcs12", "-in", pfx, "-noout", "-passin", "pass:app'pw"};
  r = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success()) << r->stdout_text;

  // papercut keeps its key on the target: no PFX, an empty key path is fine; iis needs the key.
  fs::remove(pfx);
  // The PFX of the iwmc deployment has to be gone first, or the check that papercut makes none
  // would find the old one.
  auto pc = Request("papercut");
  pc.PrivateKeyPath.clear();
  st = Deploy(pc);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(fs::exists(pfx));
  // Without a key path the variable is still handed over, as an empty string, so a playbook that
  // refers to it does not meet an undefined name.
  EXPECT_TRUE(Contains(*base::ReadFile(dir_ / "extra-vars"), "\"key_src\": !unsafe \"\"\n"));
  auto iis = Request("iis");
  iis.PrivateKeyPath.clear();
  st = Deploy(iis);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "private key artifact is required to build the Windows PFX");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AnsibleTest, KeyOfAnotherCertificateIsRefusedBeforeAnyPlaybook) {
  StandIns("Linux");
  // A valid key of the same size, so the only thing wrong is that it does not belong to the
  // certificate.
  auto other = testca::NewRSAKey(2048);
  auto r = Request("nginx");
  r.PrivateKeyPath = dir_.Write("old-key.pem", testca::PrivateKeyPEM(other.get()));
  auto st = Deploy(r);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Contains(st.error().text(), "does not match private key artifact"))
      << st.error().text();
  // The playbook script writes this file on each run, and here it could have been started, so its
  // absence shows that the refusal came first.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_TRUE(stages_.empty());
}

TEST_F(AnsibleTest, FailedPlaybookReportsItsOutputTail) {
  StandIns("Linux", 4);
  auto st = Deploy(Request("nginx"));
  ASSERT_FALSE(st.ok());
  // The message joins the exit status and the output, whose final line end is trimmed away.
  EXPECT_EQ(st.error().text(), "Ansible deployment failed: exit status 4: playbook output");
  auto argv = base::ReadFile(dir_ / "argv");
  ASSERT_TRUE(argv.ok());
  EXPECT_EQ(argv->rfind("-i " + adapter_.Inventory + " ", 0), 0u) << *argv;
  // The file name ends in a random part, so only the directory and the fixed beginning can be
  // compared.
  EXPECT_TRUE(Contains(*argv, " --extra-vars @" + (dir_ / "work/run") + "/tarnwick-extra-vars-"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AnsibleTest, BuiltInPlaybooksRunWithinTheirDeadline) {
  // A command that hangs on the target: the playbook never ends by itself.
  StandIns("Linux");
  // Replaces just the playbook program; the one reporting Linux stays, so the platform check
  // passes. The line printed before the sleep is what the error messages must still quote after
  // the cut.
  dir_.Write("bin/ansible-playbook", "#!/bin/sh\necho waiting for the target\nsleep 120\n", 0755);
  adapter_.BuiltinTimeout = std::chrono::seconds(1);
  auto targets = std::make_shared<FakeTargets>(dir_.path(), "ks pw");
  // The calls are stored as functions and run in the loop, in table order, because the second
  // changes the adapter. The restore after the failed deployment starts the same hanging program,
  // which is why that message names a deadline twice.
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;
  } cases[] = {
      // Cut off after it may have replaced the files: the restore runs, and when it cannot put
      // the previous files back either the failure says that the new ones may be in place.
      {"deployment", [&] { return Deploy(Request("nginx")); },
       "Ansible deployment failed: deadline exceeded: the built-in linux.yaml playbook did not "
       "finish within 1 seconds: waiting for the target; restoring the previous files also "
       "failed: deadline exceeded: waiting for the target; the new certificate files may be in "
       "place on the target, which serves them from its next reload"},
      {"CSR preparation",
       [&]() -> base::Status {
         // Set only now, so that the deployment in the row before runs with the plain inventory;
         // CSR preparation refuses to work without a store.
         adapter_.Targets = targets;
         auto csr =
             adapter_.PrepareCSR(base::Context::Background(), PaperCut("Org", "GB"), nullptr);
         // A returned CSR becomes a success, which the loop then rejects, as each row must end in
         // an error.
         if (csr) return {};
         return std::move(csr).error();
       },
       "remote CSR preparation failed: deadline exceeded: the built-in papercut-phase1.yaml "
       "playbook did not finish within 1 seconds: waiting for the target"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << ::testing::PrintToString(Leftovers());
  }
}

// The script finds csr_dest by matching its exact line in the extra variables, so a change to how
// strings are written there breaks it. It also records the mode of the directory, which no longer
// exists when the call returns.
TEST_F(AnsibleTest, PrepareCSR) {
  StandIns("Linux");
  auto targets = std::make_shared<FakeTargets>(dir_.path(), "ks pw");
  adapter_.Targets = targets;
  // The stand-in playbook writes a request where csr_dest says, and notes that place.
  dir_.Write("bin/ansible-playbook",
             "#!/bin/sh\nfor a; do last=$a; done\nf=${last#@}\ncp \"$f\" " + (dir_ / "extra-vars") +
                 "\ndest=$(sed -n 's/^\"csr_dest\": !unsafe \"\\(.*\\)\"$/\\1/p' \"$f\")\n"
                 "echo \"$dest\" > " +
                 (dir_ / "csr-dest") + "\nstat -c %a \"$(dirname \"$dest\")\" > " +
                 (dir_ / "csr-dir-mode") +
                 "\nprintf -- '-----BEGIN CERTIFICATE REQUEST-----\\nMIIB\\n"
                 "-----END CERTIFICATE REQUEST-----\\n' > \"$dest\"\n",
             0755);
  // The padded country is four characters long but passes as two letters once trimmed. The
  // organisation is trimmed for the check alone: the playbook receives it with its blanks, as the
  // assertion on the variables shows.
  DeploymentRequest r = PaperCut(" Example, Inc. ", " GB ");
  std::vector<model::Progress> seen;
  auto csr = adapter_.PrepareCSR(base::Context::Background(), r,
                                 [&](model::Progress p) { seen.push_back(p); });
  ASSERT_TRUE(csr.ok()) << csr.error().text();
  // The call returns the text of the request, not its path, because the file is removed before it
  // returns.
  EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stage, "preparing_csr");
  EXPECT_EQ(seen[0].percent, 10);
  // The CSR's place lies in a directory of its own, not in the shared temporary directory.
  EXPECT_EQ(*base::ReadFile(dir_ / "csr-dir-mode"), "700\n");
  std::string dest(base::TrimSpace(*base::ReadFile(dir_ / "csr-dest")));
  EXPECT_NE(base::DirName(dest), dir_ / "tmp") << dest;
  auto vars = *base::ReadFile(dir_ / "extra-vars");
  EXPECT_TRUE(Contains(vars, "\"subject_organisation\": !unsafe \" Example, Inc. \"\n")) << vars;
  // The request has no SANs, and the variable is null instead of an empty list.
  EXPECT_TRUE(Contains(vars, "\"sans\": null\n")) << vars;
  EXPECT_TRUE(Contains(vars, "\"application_password\": !unsafe \"ks pw\"\n")) << vars;
  EXPECT_TRUE(Leftovers().empty());

  // Each row spoils one thing in an otherwise complete request: a blank organisation counts as
  // missing, GBR is one letter too long, and the empty password is refused only by the application
  // that needs it. The launchpad row is complete and fails for the application itself.
  struct Case {
    std::string app, org, country, password, want;
  } cases[] = {
      {"iis", "Org", "GB", "pw", "application does not use remote CSR preparation"},
      {"papercut", " ", "GB", "pw", "the organisation CSR profile is incomplete"},
      {"papercut", "Org", "GBR", "pw", "the organisation CSR profile is incomplete"},
      {"papercut", "Org", "GB", "",
       "papercut requires an application/keystore password in deployment target settings"},
      {"launchpad", "Org", "GB", "pw", "launchpad phase 1 adapter is unavailable: "},
  };
  for (const auto& c : cases) {
    // The store holds a single fixed password, so each row needs a new one.
    adapter_.Targets = std::make_shared<FakeTargets>(dir_.path(), c.password);
    r.Application = c.app;
    r.SubjectOrganisation = c.org;
    r.SubjectCountry = c.country;
    auto got = adapter_.PrepareCSR(base::Context::Background(), r, nullptr);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
  }
  // Unlike a deployment, CSR preparation has no plain inventory to fall back on. The profile left
  // by the last row is complete, so only the absent store can be the reason here.
  Ansible without;
  r.Application = "papercut";
  auto got = without.PrepareCSR(base::Context::Background(), r, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Tarnwick target inventory is unavailable");

  // A playbook that fetched nothing.
  StandIns("Linux");
  // The table left another store in place; this one brings back a target with a password, so the
  // call gets as far as the playbook.
  adapter_.Targets = targets;
  r.SubjectOrganisation = "Org";
  r.SubjectCountry = "GB";
  got = adapter_.PrepareCSR(base::Context::Background(), r, nullptr);
  ASSERT_FALSE(got.ok());
  // The program exited with 0 but wrote nothing to csr_dest, so a successful run alone is not
  // taken as proof of a CSR.
  EXPECT_EQ(got.error().text(), "remote CSR preparation did not return a CSR");
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tarnwick::deployment
