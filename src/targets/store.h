// The deployment target store: every organisation's Linux and Windows hosts that certificates are
// deployed to through Ansible, kept in one JSON file, with the two passwords of each target
// encrypted by AES-256-GCM under a 32-byte key of a key file of its own.
//
// Every operation rereads the whole file under the store's lock and, when it changes something,
// writes the whole file back (".tmp" and rename) before it lets go of the lock; nothing is cached
// between calls, so a second process on the same files (the administration tool) is always seen.
// No operation holds the lock while Ansible runs. Targets are never deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/targets/health.h"
#include "src/verification/live.h"

namespace tarnwick::targets {

// The stored record.
struct Target {
  std::string id;
  std::string organisation_id;
  std::string name;
  std::string host;
  std::string platform;
  std::string application;
  int64_t port = 0;
  std::string username;
  std::string transport;
  std::string credential;              // the connection password, encrypted
  std::string application_credential;  // the application or keystore password, encrypted
  std::string health_status;
  std::string health_message;
  base::Time last_health_check;
  base::Time last_health_success;
  base::Time last_health_failure;
  int64_t last_health_latency_ms = 0;
};
TW_JSON(Target, TW_M(id), TW_M(organisation_id), TW_M(name), TW_M(host), TW_M(platform),
        TW_M(application), TW_M(port), TW_M(username), TW_MO(transport), TW_MO(credential),
        TW_MO(application_credential), TW_MO(health_status), TW_MO(health_message),
        TW_M(last_health_check), TW_M(last_health_success), TW_M(last_health_failure),
        TW_MO(last_health_latency_ms));

// A target as a caller saves it: every member of the stored record and the two passwords. The
// store takes neither the encrypted values nor the health fields from it, and derives the
// transport.
struct TargetInput : Target {
  std::string password;
  std::string application_password;
};
TW_JSON(TargetInput, TW_M(id), TW_M(organisation_id), TW_M(name), TW_M(host), TW_M(platform),
        TW_M(application), TW_M(port), TW_M(username), TW_M(transport), TW_M(credential),
        TW_M(application_credential), TW_M(health_status), TW_M(health_message),
        TW_M(last_health_check), TW_M(last_health_success), TW_M(last_health_failure),
        TW_M(last_health_latency_ms), TW_M(password), TW_M(application_password));

// The view of a target that leaves the store: no organisation, no encrypted value.
struct PublicTarget {
  std::string id;
  std::string name;
  std::string host;
  std::string platform;
  std::string application;
  int64_t port = 0;
  std::string username;
  std::string transport;
  bool credential_configured = false;
  bool application_credential_configured = false;
  std::string health_status;
  std::string health_message;
  base::Time last_health_check;
  base::Time last_health_success;
  base::Time last_health_failure;
  int64_t last_health_latency_ms = 0;
};
TW_JSON(PublicTarget, TW_M(id), TW_M(name), TW_M(host), TW_M(platform), TW_M(application),
        TW_M(port), TW_M(username), TW_MO(transport), TW_M(credential_configured),
        TW_M(application_credential_configured), TW_MO(health_status), TW_MO(health_message),
        TW_M(last_health_check), TW_M(last_health_success), TW_M(last_health_failure),
        TW_MO(last_health_latency_ms));

// The outcome of one management-channel check. An empty result (empty id) stands for a check
// that did not get as far as recording an outcome.
struct HealthResult {
  std::string id;
  std::string status;  // "healthy" or "failed"
  std::string message;
  base::Time checked_at;
  int64_t latency_ms = 0;
  std::string previous_status;
};
TW_JSON(HealthResult, TW_M(id), TW_M(status), TW_M(message), TW_M(checked_at), TW_M(latency_ms),
        TW_MO(previous_status));

// A check's result together with its error: the failure message after a failed check, or the
// reason it ended before running (then with an empty result).
struct HealthCheck {
  HealthResult result;
  base::Status status;
};

inline constexpr const char* kHealthy = "healthy";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kHealthyMessage = "Management channel authenticated";
inline constexpr const char* kAuthenticationFailed = "Authentication failed";
inline constexpr const char* kConnectionTimedOut = "Connection timed out";
inline constexpr const char* kTargetUnreachable = "Target unreachable";
inline constexpr const char* kCheckFailed = "Management-channel check failed";
inline constexpr std::chrono::seconds kDefaultCheckTimeout{15};

// Where the store looks for the pieces an inventory names, and its clock. The defaults are the
// installation's fixed paths; tests point them elsewhere.
struct StoreOptions {
  // The SSH automation private key; while it exists, Linux targets are reached with it.
  std::string ssh_key_path;  // empty: config::paths::kAnsibleKey
  // The SSH known-hosts file named in the SSH options.
  std::string known_hosts_path;  // empty: the inventory directory's "known_hosts"
  // Ansible's working directory for HOME and its temporary files.
  std::string ansible_dir;  // empty: the inventory directory
  // The search path for "ansible"; empty: this process's own.
  std::string search_path;
  std::shared_ptr<const base::Clock> clock;  // null: the system clock
};

class Store final : public TargetHealthChecker, public verification::TargetHosts {
 public:
  // Reads the 32-byte key file, creates the directories (0700) and, when missing, the empty
  // target file (0600).
  static base::Result<std::shared_ptr<Store>> Open(const std::string& path,
                                                   const std::string& key_path,
                                                   const std::string& inventory_dir,
                                                   StoreOptions options = {});

  // The organisation's targets, sorted by name.
  base::Result<std::vector<PublicTarget>> List(const std::string& organisation_id);
  // One target of the organisation, by exact id.
  base::Result<PublicTarget> Get(const std::string& organisation_id, const std::string& id);
  // Adds or changes a target (the caller has set its organisation). Passwords that are empty
  // keep the stored ones; health fields and encrypted values never come from `target`.
  base::Status Upsert(Target target, const std::string& password,
                      const std::string& application_password);
  // The decrypted application password of a target, empty when none is stored.
  base::Result<std::string> ApplicationSecret(const std::string& id);

  // Writes a one-host inventory file for the target into the run directory below the inventory
  // directory (ansible::RunDirectory) and returns its path; the caller removes it after the
  // run.
  base::Result<std::string> Inventory(const std::string& id);
  // Records the outcome of one check in the target's health fields.
  base::Result<HealthResult> RecordHealth(const std::string& id, const std::string& status,
                                          const std::string& message, int64_t latency_ms,
                                          base::Time at);
  // Runs Ansible's ping module against the target (at most `timeout`, 15 s when zero or less;
  // independent of any caller) and records the outcome.
  HealthCheck CheckHealth(const std::string& id, std::chrono::nanoseconds timeout);
  // Checks every target (or those `filter` admits), one after another in file order, and returns
  // the results that were recorded.
  std::vector<HealthResult> CheckAllHealthWhere(
      std::chrono::nanoseconds timeout, const std::function<bool(const Target&)>& filter = {});

  // TargetHealthChecker: every target, each within `per_check`; stops early once `ctx` is done.
  std::vector<TargetHealthResult> CheckAllHealth(const base::Context& ctx,
                                                 std::chrono::nanoseconds per_check) override;
  // verification::TargetHosts: the stored host of a target id.
  base::Result<std::string> TargetHost(const base::Context& ctx,
                                       const std::string& target_id) override;

  const std::string& path() const { return path_; }
  const std::string& inventory_dir() const { return inventory_dir_; }

  Store(std::string path, std::string inventory_dir, std::string key, StoreOptions options);

 private:
  base::Status ensure();
  base::Result<std::vector<Target>> load() const;
  base::Status save(const std::vector<Target>& targets) const;
  base::Result<std::string> encrypt(std::string_view password) const;
  base::Result<std::string> decrypt(std::string_view value) const;
  base::Result<std::vector<Target>> allTargets();
  bool sshKeyExists() const;

  std::mutex mu_;
  std::string path_;
  std::string inventory_dir_;
  std::string key_;
  StoreOptions options_;
};

// Whether a target id has the form every Ansible host name and file name it reaches can take as
// plain text: 1 to 63 lower-case letters, digits, ".", "_" or "-", starting with a letter or digit,
// and none of the names Ansible gives a meaning of its own (ReservedTargetID).
bool ValidTargetID(std::string_view id);
// "all" and "ungrouped" (Ansible's built-in groups) and "localhost" (its implicit local host): a
// host of that name in an inventory is never the one a run reaches.
bool ReservedTargetID(std::string_view id);
// Whether a host is an IP address or a DNS host name (letters, digits and inner hyphens in labels
// of at most 63 characters, at most 253 in all, the last label not all digits).
bool ValidTargetHost(std::string_view host);

// Sorts an Ansible failure's output into one of the four failure messages.
std::string classifyHealthError(std::string_view output);

// The one-host inventory text of a target, with its decrypted connection password, as
// `Inventory` writes it: a comment line, then YAML whose every string is tagged !unsafe.
// `use_key` chooses the SSH key connection for a non-Windows target.
std::string InventoryText(const Target& target, const std::string& password, bool use_key,
                          const std::string& key_path, const std::string& known_hosts_path);

}  // namespace tarnwick::targets
