// The Ansible deployment adapter: takes an issued certificate to the target that the certificate
// names, with a built-in playbook or an installed custom plugin, and makes the key and CSR on
// the target for the applications that keep their key there (PaperCut MF).
//
// `Ansible` is a plain value built once at start-up; it keeps no state between calls. Every file
// it makes on the server is a temporary file (mode 0600, random name, in the run directory below
// its working directory, see runner.h) removed on every way out, except "certificate.pfx" next
// to the certificate of a Windows deployment. Everything handed to Ansible is data: the extra
// variables are YAML whose strings are all tagged !unsafe, so no value is ever rendered as a
// template on the server.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/control/collaborators.h"
#include "src/model/issuance.h"
#include "src/targets/store.h"

namespace tarnwick::deployment {

// What the adapter needs of the deployment-target store.
class TargetAccess {
 public:
  virtual ~TargetAccess() = default;
  // Writes the target's one-host inventory and returns its path; the caller removes the file.
  virtual base::Result<std::string> Inventory(const std::string& target_id) = 0;
  // The target's decrypted application/keystore password (possibly empty).
  virtual base::Result<std::string> ApplicationSecret(const std::string& target_id) = 0;
};

// The deployment-target store as the adapter sees it.
std::shared_ptr<TargetAccess> StoreAccess(std::shared_ptr<targets::Store> store);

// "plugin.json" of an installed custom plugin, read leniently.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string platform;  // "linux" or "windows"
  std::string playbook;
  std::string test_playbook;
  std::string verify_playbook;
  std::string rollback_playbook;
  int64_t timeout_seconds = 0;  // below 1 means 300
  std::vector<std::string> secret_names;
};
TW_JSON(PluginManifest, TW_M(name), TW_M(version), TW_M(platform), TW_M(playbook),
        TW_M(test_playbook), TW_M(verify_playbook), TW_M(rollback_playbook), TW_M(timeout_seconds),
        TW_M(secret_names))

// Extra variables by name; written in ascending key order.
using ExtraVariables = std::map<std::string, boost::json::value>;

// What every deployment hands to its playbook before the application's own variables: "target",
// "domain", "sans" (null without a list), "cert_src", "key_src", "application" and
// "expected_platform" (`platform`, the resolved one).
ExtraVariables DeploymentVariables(const control::DeploymentRequest& req,
                                   const std::string& platform);
// Every variable a deployment of the custom plugin hands to its playbooks, with stand-in values,
// for a check that runs none of their tasks (the syntax check at install time): so a play whose
// hosts are "{{ target }}" passes it. "plugin_secrets" (empty values) and "plugin_version" come
// with declared secrets, as in a deployment.
ExtraVariables PluginSampleVariables(const std::string& plugin, const std::string& platform,
                                     const std::vector<std::string>& secret_names,
                                     const std::string& version);
// The extra-variables file's text: YAML with every string tagged !unsafe, so nothing in it is
// ever rendered as a template.
std::string ExtraVariablesText(const ExtraVariables& vars);

// Where the plugin secrets live: $TARNWICK_PLUGIN_SECRET_ROOT trimmed, else
// "/etc/tarnwick/secrets/plugins".
std::string PluginSecretRoot();
// Where the plugin endpoints install plugins: $TARNWICK_PLUGIN_ROOT trimmed, else
// "/etc/tarnwick/plugins".
std::string InstalledPluginRoot();

// The playbook and platform of an application: a built-in playbook file name, or empty for
// "custom"; false when the application is not known.
struct Application {
  std::string_view playbook;
  std::string_view platform;
};
bool LookupApplication(std::string_view application, Application& out);

// The operating system in the one-line output of the setup module filtered to ansible_system:
// "windows" for "Win32NT", "linux" for any other reported system; an error when the output
// carries no such fact for the target.
base::Result<std::string> ReportedPlatform(std::string_view output, std::string_view target);

// The checked path of a file of a plugin: the plugin directory (root and name joined) and the
// file joined and cleaned must stay inside the plugin directory, and the file must exist.
base::Result<std::string> PluginPath(const std::string& root, const std::string& plugin,
                                     const std::string& file);

// Whether a deployment can use the custom plugin `plugin` installed under `root`: the name is
// one path element, its manifest reads and is valid, and its deploy playbook lies inside the
// plugin directory and exists. The error is the one the deployment would fail with.
base::Status CheckPlugin(const std::string& root, const std::string& plugin);

// The Windows IIS bindings of a certificate: the common name, then the SANs, each trimmed, empty
// ones skipped, each distinct name once in first-seen order.
std::vector<std::string> IISHosts(std::string_view common_name,
                                  const std::vector<std::string>& sans);

// The custom plugins installed under InstalledPluginRoot() (read at each check), as the check of
// a new certificate's plugin where deployment is disabled.
class InstalledPlugins final : public control::PluginChecker {
 public:
  base::Status CheckPlugin(const std::string& plugin) const override;
};

class Ansible final : public control::Deployer,
                      public control::CSRPreparer,
                      public control::PluginChecker {
 public:
  std::string Binary;           // empty means "ansible-playbook"
  std::string Inventory;        // used only without a target store
  std::string PlaybookRoot;     // carried from the configuration, not read
  std::string PluginRoot;       // one directory per custom plugin; empty means the install root
  std::string PFXPasswordFile;  // protects the PFX of Windows applications other than iwmc
  std::shared_ptr<TargetAccess> Targets;
  // Ansible's writable directories go below this (the server uses /var/lib/tarnwick/ansible),
  // and so do the temporary files of each call, in its run directory.
  std::string WorkDir;
  // How long a built-in playbook may run (the deployment or the CSR preparation); zero means
  // 300 seconds. A run cut off fails the call with a message that says so.
  std::chrono::seconds BuiltinTimeout{0};

  base::Status Deploy(const base::Context& ctx, const control::DeploymentRequest& req,
                      const model::ProgressFunc& progress) override;
  // The plugin root in use: PluginRoot, or the install root when it is empty.
  std::string EffectivePluginRoot() const;
  base::Result<std::string> PrepareCSR(const base::Context& ctx,
                                       const control::DeploymentRequest& req,
                                       const model::ProgressFunc& progress) override;
  // Whether a deployment could run the custom plugin `plugin` under the plugin root in use.
  base::Status CheckPlugin(const std::string& plugin) const override;
};

}  // namespace tarnwick::deployment
