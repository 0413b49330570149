/*
 * Decides whether a changed configuration would let the server start, and saves it only in that
 * case. The save hands the config rewriter a check; the rewriter calls it with the new text and
 * the secrets still to be written, and the check goes through the loader, the paths, the
 * connectors and the mail service in that order, stopping at the first refusal. An empty optional
 * means accepted, while a value carries the error answer to send.
 */
#include "src/httpapi/settings_save.h"

#include <vector>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/ca/build/providers.h"
#include "src/config/config.h"
#include "src/notify/notify.h"

namespace tarnwick::httpapi {

namespace {

// The loader's "incomplete configuration" says no more; the refusal names the members.
std::string incompleteMembers(const std::string& text) {
  std::vector<std::string> missing;
  auto doc = base::json::Parse(text);
  // A text that does not parse or is not an object leaves this null; the lookups below then yield
  // empty strings.
  const boost::json::object* root = doc && doc->is_object() ? &doc->get_object() : nullptr;
  auto text_of = [](const boost::json::object* o, std::string_view key) -> std::string {
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const auto* portal = root ? root->if_contains("vendor_portal") : nullptr;
  if (text_of(root, "artifact_root").empty()) missing.push_back("artifact_root");
  if (text_of(root, "control_state_path").empty()) missing.push_back("control_state_path");
  if (text_of(portal && portal->is_object() ? &portal->get_object() : nullptr, "state_path")
          .empty())
    missing.push_back("vendor_portal.state_path");
  // With {"artifact_root":"/a"} this gives "control_state_path, vendor_portal.state_path must be
  // set".
  return base::Join(missing, ", ") + " must be set";
}

}  // namespace

std::optional<config::SettingsFailure> startupDryRun(const std::string& text,
                                                     const config::PendingSecrets& secrets,
                                                     std::string_view code) {
  auto refused = [&](std::string reason) {
    return config::SettingsFailure{400, std::string(code),
                                   "the server would not start with these settings: " + reason};
  };
  auto loaded = config::Parse(text, secrets, /*name_secret_files=*/true);
  if (!loaded) {
    std::string reason = loaded.error().text();
    // The match is on the loader's exact wording; were that text to change, the refusal would no
    // longer name the members.
    if (reason == "incomplete configuration") reason += ": " + incompleteMembers(text);
    return refused(reason);
  }
  const config::Config& c = loaded->config;
  // The identity store and the control repository refuse a relative path when they open.
  if (c.vendor_portal.state_path[0] != '/')
    return refused("vendor_portal.state_path: vendor state path must be absolute");
  if (c.control_state_path[0] != '/')
    return refused("control_state_path: repository path must be absolute");
  if (auto built = ca::BuildProviders(*loaded); !built) return refused(built.error().text());
  if (c.notifications.enabled) {
    notify::SecretOverrides read;
    // Mail secrets come through the loaded configuration, not straight from disk, so a secret
    // still waiting to be written is the one checked.
    read.Read = [&](const std::string& path) { return loaded->Secret(path); };
    auto mail = notify::SettingsFromConfig(c.notifications, read);
    if (!mail) return refused("notifications: " + mail.error().text());
    // The service as the start-up builds it: the settings checked, the ledger read.
    if (auto service = notify::New(c.notifications.state_path, *mail); !service)
      return refused("notifications: " + service.error().text());
  }
  return std::nullopt;
}

std::optional<config::SettingsFailure> saveConfiguration(const std::string& path,
                                                         const config::ConfigChange& change,
                                                         std::string_view refusal_code,
                                                         config::InvalidFileAnswer invalid) {
  return config::rewriteConfigFile(
      path, change,
      [&](const std::string& text, const config::PendingSecrets& secrets) {
        // The view refusal_code is captured by reference, so its text must stay alive until
        // rewriteConfigFile returns.
        return startupDryRun(text, secrets, refusal_code);
      },
      invalid);
}

}  // namespace tarnwick::httpapi
