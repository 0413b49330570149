// Cost of one nginx deployment through the Ansible adapter next to the same built-in playbook
// run directly with ansible-playbook, against a real target on loopback: sshd with the service
// account and nginx serving TLS, inside a private root. Each round issues a new certificate and
// deploys it both ways, alternating which goes first. It prints the medians of the adapter's
// Deploy, of the operating-system check it runs first (ansible's setup module), of the bare
// playbook run, and what is left for the adapter itself (inventory, temporary files, key check,
// extra variables): Deploy minus the check minus the playbook.
//
// Usage: bench_deploy [rounds]   (default 3; needs root for the private mount namespace)
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/ansible/runner.h"
#include "src/ansible/yaml.h"
#include "src/base/files.h"
#include "src/config/paths.h"
#include "src/deployment/ansible.h"
#include "src/deployment/builtin.h"
#include "tests/e2e/deploy/deploy_env.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace paths = config::paths;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool RunDirect(deploytest::LinuxTarget& env, const artifacts::Written& w,
               const std::string& playbook, const std::string& vars_path) {
  if (!base::WriteFileInPlace(
          vars_path,
          ansible::UnsafeYAML(boost::json::object{{"target", deploytest::kTargetID},
                                                  {"domain", deploytest::kSiteName},
                                                  {"cert_src", w.CertificatePath},
                                                  {"key_src", w.PrivateKeyPath},
                                                  {"application", "nginx"}}),
          0600))
    return false;
  std::string inventory = env.InventoryFile();
  ansible::AnsibleRun run;
  run.argv = {"ansible-playbook", "-i", inventory, playbook, "--extra-vars", "@" + vars_path};
  auto r = ansible::RunAnsible(base::Context::Background(), run, paths::kAnsibleDir);
  ::unlink(inventory.c_str());
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "direct run failed: %s\n",
                 r ? r->output.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

bool RunCheck(deploytest::LinuxTarget& env) {
  std::string inventory = env.InventoryFile();
  ansible::AnsibleRun run;
  run.argv = {"ansible", deploytest::kTargetID,   "-i", inventory, "-m", "setup",
              "-a",      "filter=ansible_system", "-o"};
  auto r = ansible::RunAnsible(base::Context::Background(), run, paths::kAnsibleDir);
  ::unlink(inventory.c_str());
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "check failed: %s\n", r ? r->output.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int outer = deploytest::EnterPrivateRoot(argc, argv, "TW_DEPLOY_BENCH_PRIVATE_ROOT");
  if (outer >= 0) return outer;
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  deploytest::LinuxTarget env;
  if (!env.error.empty()) {
    std::fprintf(stderr, "target: %s\n", env.error.c_str());
    return 1;
  }
  deployment::Ansible adapter;
  adapter.Targets = deployment::StoreAccess(env.store);
  adapter.WorkDir = paths::kAnsibleDir;
  std::string playbook = env.artifacts.Root + "/linux.yaml";
  std::string vars = env.artifacts.Root + "/vars.yaml";
  if (!base::MakeDirs(env.artifacts.Root, 0700) ||
      !base::WriteFileInPlace(playbook, std::string(*deployment::BuiltinPlaybook("linux.yaml")),
                              0600)) {
    std::fprintf(stderr, "cannot write %s\n", playbook.c_str());
    return 1;
  }
  // One warm-up of each, so SSH host keys and Python caches are in place for both.
  auto warm = env.Issue();
  if (!warm) {
    std::fprintf(stderr, "issue: %s\n", warm.error().text().c_str());
    return 1;
  }
  if (!RunDirect(env, *warm, playbook, vars) || !RunCheck(env)) return 1;

  std::vector<double> adapter_ms, direct_ms, check_ms;
  for (int i = 0; i < rounds; ++i) {
    for (int order = 0; order < 2; ++order) {
      bool adapter_turn = (order == 0) == (i % 2 == 0);
      auto w = env.Issue();
      if (!w) return 1;
      auto t0 = Clock::now();
      if (adapter_turn) {
        control::DeploymentRequest r;
        r.Target = deploytest::kTargetID;
        r.Platform = "linux";
        r.Application = "nginx";
        r.CommonName = deploytest::kSiteName;
        r.CertificatePath = w->CertificatePath;
        r.PrivateKeyPath = w->PrivateKeyPath;
        auto st = adapter.Deploy(base::Context::Background(), r, nullptr);
        if (!st) {
          std::fprintf(stderr, "adapter: %s\n", st.error().text().c_str());
          return 1;
        }
        adapter_ms.push_back(Ms(Clock::now() - t0));
      } else {
        if (!RunDirect(env, *w, playbook, vars)) return 1;
        direct_ms.push_back(Ms(Clock::now() - t0));
      }
    }
    auto t0 = Clock::now();
    if (!RunCheck(env)) return 1;
    check_ms.push_back(Ms(Clock::now() - t0));
  }
  double a = Median(adapter_ms), d = Median(direct_ms), c = Median(check_ms);
  std::printf("nginx deployment, %d rounds (median)\n", rounds);
  std::printf("  adapter Deploy                 %9.1f ms\n", a);
  std::printf("  ansible-playbook directly      %9.1f ms\n", d);
  std::printf("  operating-system check alone   %9.1f ms\n", c);
  std::printf("  adapter's own work             %9.1f ms  (Deploy - playbook - check)\n",
              a - d - c);
  return 0;
}
