// Deployment to a real Linux target: the adapter runs the built-in Linux playbook through real
// Ansible over Debian's OpenSSH server on loopback, nginx reloads, and the live check sees the
// new certificate served. A configuration that nginx refuses (a key that is not the
// certificate's), or a reload that fails after the configuration test passed, leaves the
// previous files in place and nginx serving the old certificate. The built-in deadline covers
// the operating-system check, so an SSH session that hangs after authentication ends the
// deployment; a playbook cut off at the deadline after it replaced the files has them put back,
// and nginx serves the previous certificate again. No run leaves Ansible's temporary
// directories behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/ansible/runner.h"
#include "src/ansible/yaml.h"
#include "src/base/files.h"
#include "src/config/paths.h"
#include "src/deployment/ansible.h"
#include "src/deployment/builtin.h"
#include "src/verification/live.h"
#include "tests/e2e/deploy/deploy_env.h"

namespace tarnwick::deploytest {
namespace {

using namespace std::chrono_literals;
namespace paths = config::paths;

constexpr const char* kInside = "TW_DEPLOY_E2E_PRIVATE_ROOT";
const std::string kSitePEM = std::string("/etc/tarnwick/certificates/") + kSiteName + ".pem";
const std::string kSiteKey = std::string("/etc/tarnwick/certificates/") + kSiteName + ".key";

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

class DeployE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new LinuxTarget(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(env_->error.empty()) << env_->error; }

  deployment::Ansible Adapter() {
    deployment::Ansible a;
    a.Targets = deployment::StoreAccess(env_->store);
    a.WorkDir = paths::kAnsibleDir;
    return a;
  }
  control::DeploymentRequest Request(const artifacts::Written& w) {
    control::DeploymentRequest r;
    r.Target = kTargetID;
    r.Platform = "linux";
    r.Application = "nginx";
    r.CommonName = kSiteName;
    r.SANs = {kSiteName};
    r.CertificatePath = w.CertificatePath;
    r.PrivateKeyPath = w.PrivateKeyPath;
    return r;
  }
  base::Status LiveCheck(const control::DeploymentRequest& r) {
    verification::Live live;
    live.Port = env_->https_port;
    live.Attempts = 5;
    live.Delay = 1s;
    return live.Verify(base::Context::Background(), r);
  }

  static inline LinuxTarget* env_ = nullptr;
};

TEST_F(DeployE2E, NewCertificateIsServedAfterTheDeployment) {
  auto issued = env_->Issue();
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  auto req = Request(*issued);
  EXPECT_FALSE(LiveCheck(req).ok());  // still the starting certificate

  std::vector<model::Progress> stages;
  auto st = Adapter().Deploy(base::Context::Background(), req,
                             [&](model::Progress p) { stages.push_back(p); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front().stage, "deploying");
  EXPECT_EQ(stages.front().message, "Applying the nginx deployment adapter");
  EXPECT_EQ(stages.back().stage, "verifying_deployment");
  EXPECT_EQ(stages.back().message, "Deployment adapter completed successfully");

  EXPECT_EQ(Read(kSitePEM), Read(issued->CertificatePath));
  EXPECT_EQ(Read(kSiteKey), Read(issued->PrivateKeyPath));
  auto live = LiveCheck(req);
  EXPECT_TRUE(live.ok()) << live.error().text();
  EXPECT_EQ(env_->WaitServed(env_->Fingerprint(issued->CertificatePath)),
            env_->Fingerprint(issued->CertificatePath));
  // The one-host inventory the adapter asked for is gone.
  for (const auto& e : std::filesystem::directory_iterator(paths::kAnsibleDir)) {
    EXPECT_EQ(e.path().filename().string().find(kTargetID), std::string::npos) << e.path();
  }
}

TEST_F(DeployE2E, OnlyTheNewestBackupCopiesAreKept) {
  // Backup copies beside the installed files, "<file>.<pid>.<date>@<time>~", of each kind.
  auto backups = [](const std::string& installed) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/etc/tarnwick/certificates")) {
      std::string p = e.path().string();
      if (p.starts_with(installed + ".") && p.ends_with("~")) out.push_back(p);
    }
    return out;
  };
  std::string previous;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    previous = Read(kSitePEM);
    auto issued = env_->Issue();
    ASSERT_TRUE(issued.ok()) << issued.error().text();
    auto st = Adapter().Deploy(base::Context::Background(), Request(*issued), nullptr);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(Read(kSitePEM), Read(issued->CertificatePath));
    EXPECT_LE(backups(kSitePEM).size(), 3u);
    EXPECT_LE(backups(kSiteKey).size(), 3u);
  }
  EXPECT_EQ(backups(kSitePEM).size(), 3u);
  EXPECT_EQ(backups(kSiteKey).size(), 3u);
  // The newest backup, the certificate the last deployment replaced, is among those kept.
  bool kept = false;
  for (const auto& b : backups(kSitePEM)) kept = kept || Read(b) == previous;
  EXPECT_TRUE(kept);
  // Each run's files went with it.
  EXPECT_TRUE(std::filesystem::is_empty(paths::kAnsibleRunDir));
}

TEST_F(DeployE2E, KeyOfAnotherCertificateLeavesTheOldOneServed) {
  std::string served = env_->ServedFingerprint();
  std::string pem_before = Read(kSitePEM), key_before = Read(kSiteKey);
  // An issuance's certificate kept aside, then a later issuance with its own key.
  auto issued = env_->Issue();
  ASSERT_TRUE(issued.ok());
  std::string cert = Read(issued->CertificatePath);
  auto other = env_->Issue();
  ASSERT_TRUE(other.ok());
  std::string stale = env_->artifacts.Root + "/stale-certificate.pem";
  ASSERT_TRUE(base::WriteFileInPlace(stale, cert, 0644));
  auto req = Request(*other);
  req.CertificatePath = stale;

  // The adapter refuses the pair before anything runs.
  auto st = Adapter().Deploy(base::Context::Background(), req, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("does not match private key artifact"), std::string::npos)
      << st.error().text();

  // The Linux playbook run directly on the same pair: nginx refuses the configuration, the
  // previous files come back and nginx goes on serving the old certificate.
  auto data = deployment::BuiltinPlaybook("linux.yaml");
  ASSERT_TRUE(data);
  std::string playbook = env_->artifacts.Root + "/linux.yaml";
  ASSERT_TRUE(base::WriteFileInPlace(playbook, std::string(*data), 0600));
  std::string vars = env_->artifacts.Root + "/vars.yaml";
  ASSERT_TRUE(base::WriteFileInPlace(
      vars,
      ansible::UnsafeYAML(boost::json::object{{"target", kTargetID},
                                              {"domain", kSiteName},
                                              {"cert_src", stale},
                                              {"key_src", other->PrivateKeyPath},
                                              {"application", "nginx"}}),
      0600));
  std::string inventory = env_->InventoryFile();
  ASSERT_FALSE(inventory.empty());
  ansible::AnsibleRun run;
  run.argv = {"ansible-playbook", "-i", inventory, playbook, "--extra-vars", "@" + vars};
  auto out =
      ansible::RunAnsible(base::Context::Background().WithTimeout(5min), run, paths::kAnsibleDir);
  ::unlink(inventory.c_str());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->exit_code, 0) << out->output;
  EXPECT_NE(out->output.find("the previous certificate files were restored"), std::string::npos)
      << out->output;
  EXPECT_EQ(Read(kSitePEM), pem_before);
  EXPECT_EQ(Read(kSiteKey), key_before);
  EXPECT_EQ(env_->ServedFingerprint(), served);

  // The target is left with a configuration that still loads: the next deployment works.
  auto st2 = Adapter().Deploy(base::Context::Background(), Request(*other), nullptr);
  ASSERT_TRUE(st2.ok()) << st2.error().text();
  EXPECT_EQ(env_->WaitServed(env_->Fingerprint(other->CertificatePath)),
            env_->Fingerprint(other->CertificatePath));
}

// The account's authorized key takes a forced command that never ends: the SSH session is
// authenticated and then hangs, as a wedged host does. Put back on destruction.
class HangingSessions {
 public:
  HangingSessions() {
    const passwd* pw = ::getpwnam("tarnwick");
    if (!pw) return;
    path_ = std::string(pw->pw_dir) + "/.ssh/authorized_keys";
    auto keys = base::ReadFile(path_);
    if (!keys) return;
    original_ = *keys;
    std::string forced;
    size_t pos = 0;
    while (pos < original_.size()) {
      size_t end = original_.find('\n', pos);
      if (end == std::string::npos) end = original_.size();
      std::string line = original_.substr(pos, end - pos);
      if (!line.empty() && line[0] != '#') line = "command=\"sleep 120\" " + line;
      forced += line + "\n";
      pos = end + 1;
    }
    struct stat st {};
    ::stat(path_.c_str(), &st);
    ok_ = base::WriteFileInPlace(path_, forced, st.st_mode & 0777).ok();
  }
  ~HangingSessions() {
    if (ok_)
      base::Discard(base::WriteFileInPlace(path_, original_, 0600),
                    "the keys are put back on the way out; a destructor has no one to tell");
  }
  bool ok() const { return ok_; }

 private:
  std::string path_, original_;
  bool ok_ = false;
};

TEST_F(DeployE2E, TheDeadlineCoversTheOperatingSystemCheck) {
  auto issued = env_->Issue();
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  const std::string pem_before = Read(kSitePEM);
  base::Status st;
  {
    HangingSessions hang;
    ASSERT_TRUE(hang.ok());
    auto adapter = Adapter();
    adapter.BuiltinTimeout = 15s;
    // The caller's own bound is far beyond the adapter's: the adapter's deadline ends the check.
    st = adapter.Deploy(base::Context::Background().WithTimeout(3min), Request(*issued), nullptr);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("target preflight failed: deadline exceeded"), std::string::npos)
      << st.error().text();
  EXPECT_NE(st.error().text().find("did not answer within the deployment's 15 seconds"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(Read(kSitePEM), pem_before);
}

TEST_F(DeployE2E, APlaybookCutAtItsDeadlineHasThePreviousFilesPutBack) {
  // A first deployment, so the target serves a certificate of ours with known files. How long it
  // took on this machine, now, sets the deadline of the one that is cut below.
  auto first = env_->Issue();
  ASSERT_TRUE(first.ok()) << first.error().text();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Adapter().Deploy(base::Context::Background(), Request(*first), nullptr).ok());
  const auto took =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(env_->WaitServed(env_->Fingerprint(first->CertificatePath)),
            env_->Fingerprint(first->CertificatePath));
  const std::string pem_before = Read(kSitePEM), key_before = Read(kSiteKey);
  const std::string served = env_->ServedFingerprint();

  // nginx's configuration test hangs once, the first time it runs: in this private mount
  // namespace /usr/sbin/nginx is a script that, while a flag is there, takes the flag away and
  // hangs until the test releases it (the cut run leaves it behind on the target), and runs the
  // real program otherwise, so the restore's own test goes through.
  const std::string real = "/var/tmp/nginx.real", flag = "/etc/nginx/hang-once",
                    release = "/etc/nginx/hang-released";
  ::unlink(release.c_str());
  ASSERT_TRUE(base::WriteFileInPlace(real, Read("/usr/sbin/nginx"), 0755));
  const std::string script = env_->artifacts.Root + "/nginx-hangs-once";
  ASSERT_TRUE(base::WriteFileInPlace(
      script,
      fmt::format("#!/bin/sh\n"
                  "if [ \"$1\" = -t ] && rm {0} 2>/dev/null; then\n"
                  "  n=0\n"
                  "  while [ ! -e {1} ] && [ $n -lt 3600 ]; do sleep 1; n=$((n + 1)); done\n"
                  "fi\n"
                  "exec {2} \"$@\"\n",
                  flag, release, real),
      0755));
  ASSERT_TRUE(base::WriteFileInPlace(flag, "", 0644));
  ASSERT_EQ(::mount(script.c_str(), "/usr/sbin/nginx", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string release;
    ~Unmount() {
      base::Discard(base::WriteFileInPlace(release, "", 0644),
                    "releases the hanging check on the way out; the mount is undone either way");
      ::umount2("/usr/sbin/nginx", MNT_DETACH);
    }
  } unmount{release};

  auto second = env_->Issue();
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto adapter = Adapter();
  // The deadline has to fall while the configuration test hangs, late in the playbook: twice
  // what a whole deployment took just now leaves the run the time to get there however busy the
  // machine is, and the hang outlasts any deadline.
  adapter.BuiltinTimeout = std::max<std::chrono::seconds>(90s, 2 * took);
  std::vector<model::Progress> stages;
  auto st = adapter.Deploy(base::Context::Background(), Request(*second),
                           [&](model::Progress p) { stages.push_back(p); });
  EXPECT_FALSE(base::FileExists(flag)) << "the configuration test never ran";
  ASSERT_TRUE(base::WriteFileInPlace(release, "", 0644));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("deadline exceeded"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("the previous certificate files were restored"),
            std::string::npos)
      << st.error().text();
  EXPECT_FALSE(st.error().is(base::ErrorKind::kConflict));
  bool restoring = false;
  for (const auto& p : stages) restoring = restoring || p.stage == "rollback";
  EXPECT_TRUE(restoring);
  EXPECT_EQ(Read(kSitePEM), pem_before);
  EXPECT_EQ(Read(kSiteKey), key_before);
  EXPECT_EQ(env_->ServedFingerprint(), served);
  EXPECT_FALSE(
      base::FileExists(std::string("/etc/tarnwick/certificates/.restore/") + kSiteName + ".pem"));

  // The target is whole: the next deployment goes through.
  auto st2 = Adapter().Deploy(base::Context::Background(), Request(*second), nullptr);
  ASSERT_TRUE(st2.ok()) << st2.error().text();
  EXPECT_EQ(env_->WaitServed(env_->Fingerprint(second->CertificatePath)),
            env_->Fingerprint(second->CertificatePath));
}

// Each run of Ansible (the operating-system check and the playbook of every deployment) takes
// its temporary directories with it, also a run cut off at its deadline, which Ansible never
// gets to clean up after: after a few deployments, some cut off, none is left anywhere below the
// server's Ansible directory.
TEST_F(DeployE2E, NoRunLeavesAnsiblesTemporaryDirectoriesBehind) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto issued = env_->Issue();
    ASSERT_TRUE(issued.ok()) << issued.error().text();
    auto adapter = Adapter();
    // Every other run is cut off a few seconds in, once Ansible has started.
    const bool cut = i % 2 == 1;
    if (cut) adapter.BuiltinTimeout = 4s;
    auto st = adapter.Deploy(base::Context::Background(), Request(*issued), nullptr);
    if (cut) {
      ASSERT_FALSE(st.ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.error().text();
    }
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths::kAnsibleDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ansible-local-") || name.starts_with("ansible-tmp-"))
      left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(std::filesystem::is_empty(paths::kAnsibleRunDir));
}

// nginx accepts the new configuration but its reload fails (the pid file the service's reload
// signals names no process): the playbook puts the previous files back as after a failed
// configuration test, nginx goes on serving the previous certificate, and the next deployment
// goes through once reloads work again.
TEST_F(DeployE2E, AFailedReloadAfterAPassingConfigurationTestHasThePreviousFilesPutBack) {
  auto first = env_->Issue();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto deployed = Adapter().Deploy(base::Context::Background(), Request(*first), nullptr);
  ASSERT_TRUE(deployed.ok()) << deployed.error().text();
  ASSERT_EQ(env_->WaitServed(env_->Fingerprint(first->CertificatePath)),
            env_->Fingerprint(first->CertificatePath));
  const std::string pem_before = Read(kSitePEM), key_before = Read(kSiteKey);
  const std::string served = env_->ServedFingerprint();

  const std::string pid_file = "/run/nginx.pid";
  const std::string pid = Read(pid_file);
  ASSERT_TRUE(base::WriteFileInPlace(pid_file, "4194000\n", 0644));
  struct PutBack {
    std::string path, pid;
    ~PutBack() {
      base::Discard(base::WriteFileInPlace(path, pid, 0644),
                    "the pid file is put back on the way out; a destructor has no one to tell");
    }
  } put_back{pid_file, pid};

  auto second = env_->Issue();
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto st = Adapter().Deploy(base::Context::Background(), Request(*second), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("Web server reload failed; the previous certificate files "
                                   "were restored."),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(Read(kSitePEM), pem_before);
  EXPECT_EQ(Read(kSiteKey), key_before);
  EXPECT_EQ(env_->ServedFingerprint(), served);
  for (const char* kept : {".pem", ".key", ".pem.none", ".key.none"})
    EXPECT_FALSE(
        base::FileExists(std::string("/etc/tarnwick/certificates/.restore/") + kSiteName + kept))
        << kept;

  ASSERT_TRUE(base::WriteFileInPlace(pid_file, pid, 0644));
  auto again = Adapter().Deploy(base::Context::Background(), Request(*second), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(env_->WaitServed(env_->Fingerprint(second->CertificatePath)),
            env_->Fingerprint(second->CertificatePath));
}

}  // namespace
}  // namespace tarnwick::deploytest

int main(int argc, char** argv) {
  int outer = tarnwick::deploytest::EnterPrivateRoot(argc, argv, tarnwick::deploytest::kInside);
  if (outer >= 0) return outer;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
