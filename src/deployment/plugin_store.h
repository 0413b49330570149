// The installation's custom deployment plugins as files: one directory per plugin under
// InstalledPluginRoot() ("plugin.json" and its playbooks, earlier versions under "versions/"),
// and its secrets as "<name>.secret" files under PluginSecretRoot()/<plugin>. Both roots are
// read at every call.
//
// An install is staged in a private directory under the plugin root and every playbook is
// syntax-checked there with ansible-playbook; its files are renamed into the plugin's directory
// only once every playbook passed, so a refused install never leaves an unchecked playbook where
// a deployment would run it. The manifest and the secret files are replaced through a temporary
// file and a rename, so a write that fails (a full disk) leaves the earlier file as it was.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/expected.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/targets/store.h"

namespace tarnwick::deployment {

// A plugin install as submitted.
struct PluginInput {
  std::string name;
  std::string version;
  std::string platform;
  int64_t timeout_seconds = 0;
  std::string playbook;
  std::string test_playbook;
  std::string verify_playbook;
  std::string rollback_playbook;
  std::vector<std::string> secret_names;
  std::map<std::string, std::string> secrets;
};
TW_JSON(PluginInput, TW_M(name), TW_M(version), TW_M(platform), TW_M(timeout_seconds),
        TW_M(playbook), TW_M(test_playbook), TW_M(verify_playbook), TW_M(rollback_playbook),
        TW_M(secret_names), TW_M(secrets))

// Why a plugin operation was refused or failed: the error code callers answer with
// ("plugin_invalid", "plugin_write_failed", ...) and its message.
struct PluginError {
  std::string code;
  std::string message;
};
template <class T>
using PluginResult = base::Expected<T, PluginError>;

// What an install put in place.
struct PluginInstalled {
  std::string name;
  std::string version;
  std::string platform;
};

// Every installed plugin's manifest, sorted by name, each with "secret_configured": an object
// naming the declared secrets that have a file.
boost::json::array ListPlugins();

// Checks, syntax-checks and installs a plugin (or a new version of one, keeping a snapshot of the
// earlier one stamped with `now`). `ansible_dir` is Ansible's writable directory.
PluginResult<PluginInstalled> InstallPlugin(const PluginInput& in, const std::string& ansible_dir,
                                            base::Time now);

// How a plugin's test playbook run ended.
struct PluginTestRun {
  enum class Outcome { passed, failed, timed_out, not_run };
  Outcome outcome = Outcome::passed;
  std::string output;  // the tail of the run's output
  std::string error;   // for failed and not_run: why
};

// Runs installed plugin `name`'s test playbook against target `target` of `organisation_id`
// (`targets` may be null: no target inventory).
PluginResult<PluginTestRun> TestPlugin(const std::string& name, const std::string& target,
                                       const std::string& organisation_id, targets::Store* targets,
                                       const std::string& ansible_dir);

}  // namespace tarnwick::deployment
