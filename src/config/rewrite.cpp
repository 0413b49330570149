/*
 * Changes the configuration file and its secret files together under one lock, and can end the
 * process afterwards. rewriteConfigFile parses the text into a ConfigDocument, lets the caller's
 * change edit the root and collect secrets, checks the encoded result, then writes the secrets and
 * last the document. Until the check has passed nothing on disk is touched; after that
 * restoreSecrets undoes finished secret writes if a later step fails. A save does not restart by
 * itself: scheduleRestart is a separate call.
 */
#include "src/config/rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/process.h"

namespace tarnwick::config {

namespace {

constexpr unsigned kMaxDepth = 64;

std::mutex restart_mu;
std::function<void(int)>& restartExit() {
  // The process's children and their files go first (see base::Shutdown).
  static std::function<void(int)> fn = [](int status) { base::ExitAfterShutdown(status); };
  return fn;
}

}  // namespace

void removeStaleConfigRewrite(const std::string& path) {
  // Without the lock this could delete the temporary file of a rewrite still under way.
  std::lock_guard lock(configFileLock());
  base::RemoveStaleTmp(path);
}

std::mutex& configFileLock() {
  static std::mutex mu;
  return mu;
}

base::Result<ConfigDocument> ConfigDocument::Parse(std::string_view text) {
  auto parsed = base::json::Parse(text, kMaxDepth);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object())
    return base::Error("configuration is not a JSON object", base::ErrorKind::kInvalid);
  ConfigDocument doc;
  doc.root_ = std::move(parsed->as_object());
  // Read from the same text with the same depth limit, so a number such as 1.50 can be written
  // back as 1.50 and not 1.5.
  doc.number_text_ = base::json::CollectNumberTexts(text, kMaxDepth);
  return doc;
}

std::string ConfigDocument::Encode() const {
  std::string out;
  out.reserve(4096);
  base::json::Writer(out, 2).Value(boost::json::value(root_), true, &number_text_);
  out.push_back('\n');
  return out;
}

namespace {

// What a secret file held before a save replaced it.
struct SavedSecret {
  std::string path;
  bool existed = false;
  std::string content;
  mode_t mode = 0600;
};

// Best effort, on the way out of a save that has already failed and answers that failure: a
// secret that cannot be put back is no worse than the failure being reported.
void restoreSecrets(const std::vector<SavedSecret>& saved) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    // Writes the old bytes directly; writeSecretFile would add a second line feed.
    if (it->existed)
      base::Discard(
          base::ReplaceFileAtomic(it->path, it->content, it->mode),
          "the save fails with its own error; putting each file back is the best on that way out");
    else
      base::Discard(
          ::unlink(it->path.c_str()),
          "the save fails with its own error; a file it made is removed as far as it can be");
  }
}

}  // namespace

std::optional<SettingsFailure> rewriteConfigFile(const std::string& path,
                                                 const ConfigChange& change,
                                                 const ConfigCheck& check,
                                                 InvalidFileAnswer invalid) {
  // The mutex is not recursive, so change and check must not call anything that takes it again.
  std::lock_guard lock(configFileLock());
  auto text = base::ReadFile(path, kMaxConfigFileBytes);
  if (!text) return SettingsFailure{500, "configuration_unavailable", text.error().text()};
  auto doc = ConfigDocument::Parse(*text);
  if (!doc) {
    if (invalid == InvalidFileAnswer::kUnavailable)
      return SettingsFailure{500, "configuration_unavailable", doc.error().text()};
    return SettingsFailure{500, "configuration_invalid", "configuration is invalid"};
  }
  PendingSecrets secrets;
  if (auto failure = change(doc->root(), secrets)) return failure;
  // Encoded once: the text that is checked is the text that is written.
  const std::string encoded = doc->Encode();
  if (check) {
    if (auto failure = check(encoded, secrets)) return failure;
  }
  std::vector<SavedSecret> saved;
  for (const auto& [secret_path, value] : secrets) {
    SavedSecret before;
    before.path = secret_path;
    struct stat st {};
    if (::stat(secret_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Read before the write below; old content that cannot be read stops the save, as it could
      // not be put back.
      auto old = base::ReadFile(secret_path, 1u << 20);
      if (!old) {
        restoreSecrets(saved);
        return SettingsFailure{500, "secret_write_failed", old.error().text()};
      }
      before.existed = true;
      before.content = std::move(*old);
      // Drops the file type and keeps the permission bits: 0100640 becomes 0640.
      before.mode = st.st_mode & 07777;
    }
    if (auto st2 = writeSecretFile(secret_path, value); !st2) {
      restoreSecrets(saved);
      return SettingsFailure{500, "secret_write_failed", st2.error().text()};
    }
    saved.push_back(std::move(before));
  }
  // Written last, so the new configuration never points to a secret of this save that is still to
  // be written.
  if (auto st = base::WriteFileTmpRename(path, encoded, 0600); !st) {
    restoreSecrets(saved);
    return SettingsFailure{500, "configuration_write_failed", st.error().text()};
  }
  return std::nullopt;
}

std::optional<SettingsFailure> rewriteConfigFile(
    const std::string& path,
    const std::function<std::optional<SettingsFailure>(boost::json::object&)>& change) {
  return rewriteConfigFile(
      path, [&](boost::json::object& root, PendingSecrets&) { return change(root); });
}

bool secretPresent(const std::string& path) {
  struct stat st {};
  // A file with just a line feed has size 1 and counts as stored, so blank values must be refused
  // before writing, as addSecret does.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

base::Status writeSecretFile(const std::string& path, std::string_view value) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !base::FileExists(dir)) TW_CHECK(base::MakeDirs(dir, 0700));
  std::string data(value);
  data.push_back('\n');
  // Through a temporary file in the same directory and a rename, so a crash leaves either the
  // old secret or the new one, never an empty or half-written file.
  return base::ReplaceFileAtomic(path, data, 0600);
}

void scheduleRestart(std::chrono::milliseconds delay) {
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    // Copied under the lock after the sleep and called without it: a function set during the delay
    // is used, and the lock is free while it runs.
    std::function<void(int)> fn;
    {
      std::lock_guard lock(restart_mu);
      fn = restartExit();
    }
    fn(1);
  }).detach();
}

void setRestartExitForTesting(std::function<void(int status)> exit_fn) {
  std::lock_guard lock(restart_mu);
  restartExit() = std::move(exit_fn);
}

}  // namespace tarnwick::config
