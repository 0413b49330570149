// Rewriting the configuration file from the settings endpoints, and the restart that follows.
//
// Every endpoint that changes the configuration file (identity settings, provider settings,
// the connector switch, notification settings) goes through `rewriteConfigFile`: it holds the
// one process-wide configuration-file lock from reading the file to the rename, so two saves
// never interleave and none works on a copy that another has already replaced. The file is read
// as a generic JSON document and the caller changes it, naming the secret files to write; then
// every check runs on the changed text with those secrets held in memory, and only then are the
// secrets written (each through a temporary file and a rename) and the whole document written
// back. A refusal or a failure at any step leaves every file as it was: secrets already written
// by the save are put back when a later write fails. The document is written as: the members of
// every object in ascending byte order of their keys, two-space indentation, "<" ">" "&" as \u003c
// \u003e \u0026, every number exactly as its source text had it, one newline at the end, to the
// path + ".tmp" with mode 0600 and then renamed over the path.
//
// A successful save answers and then calls `scheduleRestart`: 750 ms later the process ends
// with exit status 1 and the service manager starts it again with the new file.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/config/config.h"
#include "src/config/paths.h"

namespace tarnwick::config {

// The largest configuration file the endpoints read.
inline constexpr size_t kMaxConfigFileBytes = 4u << 20;
// Where the settings endpoints keep the secret files they write.
inline constexpr std::string_view kDefaultSecretsDir = paths::kSecretsDir;

// The lock every rewrite of the configuration file holds from reading to the rename.
std::mutex& configFileLock();
// Removes the path + ".tmp" that a rewrite cut off by a crash left (under the lock above); the
// server's start-up calls it once the file is loaded.
void removeStaleConfigRewrite(const std::string& path);

// A configuration file as a generic document whose numbers keep their source text.
class ConfigDocument {
 public:
  // Errors (kind kInvalid): the text is not JSON, or its value is not an object.
  static base::Result<ConfigDocument> Parse(std::string_view text);

  boost::json::object& root() { return root_; }
  const boost::json::object& root() const { return root_; }

  // The file form: keys in byte order, two-space indentation, Go's string escapes, numbers as
  // they were read (a number put in by the caller is written in its shortest form), newline.
  std::string Encode() const;

 private:
  boost::json::object root_;
  // Source text of every non-integer number read, by the bits of its value.
  base::json::NumberTexts number_text_;
};

// The answer a settings save gives when a step fails.
struct SettingsFailure {
  int status = 500;
  std::string code;
  std::string message;
};

// Changes the top-level object; refusing returns the failure.
using ConfigChange = std::function<std::optional<SettingsFailure>(boost::json::object& root,
                                                                  PendingSecrets& secrets)>;
// Checks the changed document (its file text) with the secrets about to be written.
using ConfigCheck = std::function<std::optional<SettingsFailure>(const std::string& text,
                                                                 const PendingSecrets& secrets)>;

// How a save answers a configuration file that is not JSON or not a JSON object.
enum class InvalidFileAnswer {
  kInvalid,      // 500 "configuration_invalid" "configuration is invalid"
  kUnavailable,  // 500 "configuration_unavailable" with the parser's text
};

// Under the configuration-file lock: reads `path` (failure: 500 "configuration_unavailable"
// with the error's text), parses it (failure: as `invalid` says),
// runs `change` on the top-level object, which adds the secret files to write to `secrets`
// (path -> value; nothing is written yet), then `check` on the new text. Their failure is
// returned and no file changes. Then every secret is written with `writeSecretFile` (500
// "secret_write_failed" with the error's text) and the document (500
// "configuration_write_failed" with the error's text); after a failed write the secrets of this
// save get their earlier content back. Nothing when the file has been replaced.
std::optional<SettingsFailure> rewriteConfigFile(
    const std::string& path, const ConfigChange& change, const ConfigCheck& check = {},
    InvalidFileAnswer invalid = InvalidFileAnswer::kInvalid);
// The same for a change that writes no secret files.
std::optional<SettingsFailure> rewriteConfigFile(
    const std::string& path,
    const std::function<std::optional<SettingsFailure>(boost::json::object&)>& change);

// Whether a secret file is stored: `path` is a regular file that is not empty. A settings save
// that does not carry a secret asks it before it relies on the one stored earlier.
bool secretPresent(const std::string& path);

// Writes one secret file in place: `value` and a line feed, mode 0600 set explicitly also on an
// existing file; the directory is created with mode 0700 when missing.
base::Status writeSecretFile(const std::string& path, std::string_view value);

// Returns at once; a background task sleeps `delay` and then ends the process with status 1.
// Called by a handler after its answer is complete.
void scheduleRestart(std::chrono::milliseconds delay = std::chrono::milliseconds(750));

// Replaces what the restart does after its delay (tests); nothing restores the process exit.
void setRestartExitForTesting(std::function<void(int status)> exit_fn);

}  // namespace tarnwick::config
