// What every command of tarnwick-admin shares: failing, the root check, secrets, option parsing in
// its two error modes, printing JSON, running outside programs and systemd units, and acting as
// the service account for files that the server must be able to read and write.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwick-admin/options.h"
#include "src/base/error.h"
#include "src/base/file_tree.h"
#include "src/base/process.h"

namespace tarnwick::admin {

inline constexpr const char* kServiceUnit = "tarnwick.service";
inline constexpr const char* kPathUnit = "tarnwick-vendor-acl.path";
inline constexpr const char* kServiceAccount = "tarnwick";
inline constexpr const char* kDefaultStatePath = "/var/lib/tarnwick/vendor-state.json";

// Writes the message and a newline to standard error and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);
// Ends through fail with `message` unless the effective user is root.
void requireRoot(std::string_view message);

// `n` bytes from the secure random source as unpadded base64url; `secret()` is 32 bytes.
std::string secret(size_t n = 32);

// Option parsing that stops on error: message and usage on standard error, exit status 2; "-h"
// prints the usage and exits with 0.
void parseStopOnError(OptionSet& set, const std::vector<std::string>& args);
// Option parsing that goes on after an error: message and usage on standard error, then the
// command runs with what was read; "-h" prints the usage and the command runs.
void parseContinueOnError(OptionSet& set, const std::vector<std::string>& args);

// One compact JSON line, members in their insertion order (callers insert the members of a map in
// key order), "<", ">" and "&" escaped, to standard output.
void printJSON(const boost::json::value& v);
// Writes the text to standard output / standard error whole.
void out(std::string_view text);
void err(std::string_view text);

// Runs a program found on PATH, without a deadline.
base::Result<base::ProcessResult> run(const std::vector<std::string>& argv,
                                      bool combine_output = true);
// Runs `systemctl` with the arguments; an error when it cannot start or exits non-zero.
base::Status systemctl(const std::vector<std::string>& args);
// Whether `systemctl is-active --quiet UNIT` succeeds.
bool unitActive(const std::string& unit);
// Starts tarnwick.service and then the path unit, each only when its flag is set; failures are
// ignored.
void restartUnitsIfNeeded(bool service, bool path_unit);
// Ends through fail when tarnwick.service is active: the running server keeps the identity state
// in memory and would overwrite the command's change at its next write.
void refuseWhileServiceActive(std::string_view command);

// The trimmed text cut to `n` bytes with "…" appended when it was longer.
std::string cut(std::string_view text, size_t n);

// The service account's ids, when the system knows the account.
using Account = base::FileOwner;
std::optional<Account> serviceAccount();

// While it lives, files are created and checked as the service account (effective user and
// group), so that every file the server must read or replace is the account's from its creation
// on, before any rename puts it in place. Does nothing when the tool does not run as root or the
// account is unknown. `dirs` are created first (as root, mode 0700) and given to the account when
// missing, so that the account can create files in them.
class AsServiceAccount {
 public:
  explicit AsServiceAccount(const std::vector<std::string>& dirs = {});
  ~AsServiceAccount();
  AsServiceAccount(const AsServiceAccount&) = delete;
  AsServiceAccount& operator=(const AsServiceAccount&) = delete;

 private:
  bool switched_ = false;
};

// A text member of vendor_portal read leniently from the configuration file: empty when the file
// cannot be read or decoded or holds no such text.
std::string lenientPortalText(std::string_view member);
// The configured identity state path read leniently from the configuration file; the default when
// the file cannot be read or decoded or names none.
std::string lenientStatePath();

// Commands.
int seedCommand(const std::string& program, const std::vector<std::string>& args);
int setupLink();
int backupCommand(const std::vector<std::string>& args);
int restoreCommand(const std::vector<std::string>& args);
int preflightCommand(const std::vector<std::string>& args);
int recoveryCommand(const std::vector<std::string>& args);
int uiCertCommand(const std::vector<std::string>& args);

}  // namespace tarnwick::admin
